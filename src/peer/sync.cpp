/*
 * Answers a peer's request for state, asks peers for theirs, and imports what comes back. Outgoing
 * state goes from a tracker or store to JSON text, is cut into chunks and sent until the first
 * failed send. Incoming data passes the enabled, source and solicitation checks before it is
 * reassembled, parsed and handed to the importer of its kind. Importers check each record against
 * a time taken once per payload, then against what is stored locally. The pending chunks and the
 * asked and owed edges share one mutex, which is released before any send, parse or import; the
 * counters are atomics outside it.
 */
#include "peer/sync.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "base/error.h"
#include "models/protection.h"
#include "models/rule.h"
#include "netutil/cidr.h"
#include "records/checks.h"
#include "redis/records.h"
#include "storage/interfaces.h"
#include "storage/rules_db.h"

namespace torvane::peer {

namespace {

using base::Json;

using records::kMaxStoredUnsigned;

logging::Field peerField(const Message& m) { return logging::String("peer", redis::LogText(m.Origin)); }

// Bytes that a character of ASCII JSON text takes inside a JSON string.
size_t escapedSize(char c) {
  // These two characters gain a backslash, so a text made only of quotes doubles in size when it
  // is wrapped as a JSON string.
  if (c == '"' || c == '\\') return 2;
  if (static_cast<unsigned char>(c) < 0x20) return 6;
  return 1;
}

std::string jsonTypeError(const Json& j, std::string_view expected) { return base::FieldTypeError("", expected, j); }

// ---- validation of imported records -------------------------------------

bool boundedText(const std::string& s) { return s.size() <= kMaxSyncText; }

bool validID(const std::string& id) {
  // The length is in bytes, not characters. Bytes from 0x80 up pass the test below, so UTF-8 IDs
  // are accepted, while control bytes and DEL are not.
  if (id.empty() || id.size() > kMaxSyncID) return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A time equal to now passes. This bound matters most for rules, where the newer UpdatedAt wins: a
// time far in the future would beat every later local edit.
bool notAfter(base::Time t, base::Time now) { return t <= now; }
// An absent time passes, because there is nothing to compare.
bool notAfter(const std::optional<base::Time>& t, base::Time now) { return !t || *t <= now; }

// A synced record passes the checks of the roads an operator writes it on
// (records/checks.h), and then those of a record the sender only relays.
bool validRule(const models::Rule& r, base::Time now) {
  // The size test comes first, so that the field checks below never work on an address text longer
  // than kMaxSyncText.
  for (const std::string* s : {&r.SourceIP, &r.SourceCIDR, &r.DestIP, &r.DestCIDR}) {
    if (!boundedText(*s)) return false;
  }
  // RuleFieldsError yields a value when something is wrong, hence the negation. The totals are
  // also held to the largest unsigned value the store takes, since a peer's number need not fit
  // it.
  return validID(r.ID) && !r.Name.empty() && !records::RuleFieldsError(r) && r.TotalMatches >= 0 &&
         r.TotalPackets <= kMaxStoredUnsigned && r.TotalOctets <= kMaxStoredUnsigned && notAfter(r.CreatedAt, now) &&
         notAfter(r.UpdatedAt, now) && notAfter(r.LastMatchAt, now);
}

bool addressOrPrefix(const std::string& text) {
  // A label may name a single address or a range, so either form is enough; a protected record
  // must parse as a prefix.
  return netutil::Addr::Parse(text).has_value() || netutil::Prefix::Parse(text).has_value();
}

bool validLabel(const models::IPLabel& l, base::Time now) {
  // Lengths are settled before addressOrPrefix parses the text, so keep this line ahead of the
  // return.
  if (!boundedText(l.IPPrefix) || records::LabelLengthsError(l)) return false;
  return validID(l.ID) && !l.Name.empty() && addressOrPrefix(l.IPPrefix) && notAfter(l.CreatedAt, now) &&
         notAfter(l.UpdatedAt, now);
}

bool validProtected(const models::ProtectedPrefix& p, base::Time now) {
  if (!boundedText(p.Prefix) || records::ProtectedLengthsError(p)) return false;
  return validID(p.ID) && records::ValidProtectionMode(p.ProtectionMode) &&
         netutil::Prefix::Parse(p.Prefix).has_value() && notAfter(p.CreatedAt, now) && notAfter(p.UpdatedAt, now);
}

}  // namespace

std::vector<std::string> SyncDataChunks(const std::string& text) {
  // A text that fits travels as it is, without quotes around it. Only the pieces of a longer text
  // are JSON strings, and assemble tells the two apart by the chunk numbers.
  if (text.size() <= kSyncChunkSize) return {text};
  // Pieces whose JSON string form stays within the chunk size, so that a
  // frame never passes the frame limit whatever the text holds.
  std::vector<std::string> out;
  // start is the first character not yet emitted, and cost is the encoded size of the piece being
  // built, quotes included. For plain characters a piece holds 3145728 - 2 = 3145726 of them, so a
  // text of 3145729 bytes becomes pieces of 3145726 and 3 characters.
  size_t start = 0;
  size_t cost = 2;  // the quotes
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t c = escapedSize(text[i]);
    // The test runs before the character is added, so the character that would overflow opens the
    // next piece. An escape is therefore counted whole in one piece and never split between two.
    if (cost + c > kSyncChunkSize) {
      out.push_back(base::Dump(Json(text.substr(start, i - start))));
      start = i;
      cost = 2;
    }
    cost += c;
  }
  // The loop emits a piece only when another character is waiting, so the remainder here holds at
  // least one character.
  out.push_back(base::Dump(Json(text.substr(start))));
  return out;
}

// The stores in sources are plain pointers and the clock is a reference. The coordinator owns none
// of them, so they must outlive it.
SyncCoordinator::SyncCoordinator(SendToPeerByNameFunc send, SyncSources sources, logging::Logger logger,
                                 base::Clock& clock, SyncEnabledFunc enabled)
    : send_(std::move(send)),
      src_(sources),
      state_(detection::NewStateExchange(sources.Baselines, sources.Reputation, sources.Patterns)),
      logger_(logger.Component("sync")),
      clock_(clock),
      enabled_(std::move(enabled)) {}

bool SyncCoordinator::IsSyncType(std::string_view t) {
  return t == kTypeSyncRequest || t == kTypeSyncRules || t == kTypeSyncLabels || t == kTypeSyncProtected ||
         t == kTypeSyncBaselines || t == kTypeSyncPatterns || t == kTypeSyncReputation;
}

// Without a predicate sync is on. The predicate is called anew each time, so a configuration
// change takes effect at the next message.
bool SyncCoordinator::enabled() const { return !enabled_ || enabled_(); }

// Each counter is loaded on its own, so a snapshot taken while messages are handled may show one
// counter already raised and a related one not yet.
SyncCounters SyncCoordinator::Counters() const {
  SyncCounters c;
  c.RequestsAnswered = requestsAnswered_.load();
  c.MessagesSent = messagesSent_.load();
  c.SendFailures = sendFailures_.load();
  c.RecordsImported = recordsImported_.load();
  c.RecordsRefused = recordsRefused_.load();
  c.PayloadsRefused = payloadsRefused_.load();
  c.IgnoredDisabled = ignoredDisabled_.load();
  c.Unsolicited = unsolicited_.load();
  c.ScopeRefused = scopeRefused_.load();
  return c;
}

void SyncCoordinator::refused(const Message& m, int64_t n) {
  // Importers call this for every payload, also with a count of zero; returning here keeps
  // payloads without refusals out of the log.
  if (n <= 0) return;
  recordsRefused_ += static_cast<uint64_t>(n);
  logger_.Warn("Refused sync records from peer",
               {peerField(m), logging::String("type", m.Type), logging::Int("refused", n)});
}

void SyncCoordinator::HandleMessage(const Message& m) {
  // This gate is also what lets the last else below stand for protected prefixes without a test. A
  // new sync type added to IsSyncType needs its own branch, or it would be imported as protected
  // prefixes.
  if (!IsSyncType(m.Type)) return;
  if (!enabled()) {
    ++ignoredDisabled_;
    logger_.Debug("Sync message ignored: sync is disabled",
                  {peerField(m), logging::String("type", redis::LogText(m.Type))});
    return;
  }
  if (m.Type == kTypeSyncRequest) {
    logger_.Info("Sync request received", {peerField(m)});
    answerOrOwe(m.Origin);
    return;
  }

  using Import = void (SyncCoordinator::*)(const Message&, const Json&);
  // The branches only choose the importer, its error text and whether this node has a place for
  // the kind. The checks that follow are then shared by all data types.
  Import import = nullptr;
  const char* failure = nullptr;
  bool present = false;
  if (m.Type == kTypeSyncBaselines) {
    import = &SyncCoordinator::importBaselines, failure = "Failed to unmarshal baseline sync data";
    present = state_->Holds(detection::StateKind::Baselines);
  } else if (m.Type == kTypeSyncReputation) {
    import = &SyncCoordinator::importReputation, failure = "Failed to unmarshal reputation sync data";
    present = state_->Holds(detection::StateKind::Reputation);
  } else if (m.Type == kTypeSyncPatterns) {
    import = &SyncCoordinator::importPatterns, failure = "Failed to unmarshal pattern sync data";
    present = state_->Holds(detection::StateKind::Patterns);
  } else if (m.Type == kTypeSyncRules) {
    import = &SyncCoordinator::importRules, failure = "Failed to unmarshal sync rules";
    present = src_.Rules != nullptr;
  } else if (m.Type == kTypeSyncLabels) {
    import = &SyncCoordinator::importLabels, failure = "Failed to unmarshal sync labels";
    present = src_.Labels != nullptr;
  } else {
    import = &SyncCoordinator::importProtected, failure = "Failed to unmarshal sync protected IPs";
    present = src_.Protected != nullptr;
  }
  // Data for a kind this node does not hold is dropped here without being counted, as is a message
  // with no data.
  if (!present || m.SyncData.empty()) return;
  // This comes before assemble, so that chunks from an edge that was not asked never take up a
  // pending slot or pending bytes.
  if (!solicited(m)) {
    ++unsolicited_;
    logger_.Warn("Refused sync data: not an answer to a request of this edge",
                 {peerField(m), logging::String("type", m.Type), logging::Int("chunk", m.SyncChunk)});
    return;
  }

  std::optional<std::string> payload = assemble(m);
  // No payload means either that more chunks are to come or that assemble refused this one and has
  // already counted and logged it.
  if (!payload) return;
  Json j;
  try {
    j = base::Parse(*payload);
  } catch (const std::exception& e) {
    ++payloadsRefused_;
    logger_.Error(failure, {peerField(m), logging::Err(e)});
    return;
  }
  // The text can be tens of megabytes and the parsed value no longer needs it, so it is released
  // before the import starts.
  payload.reset();
  try {
    (this->*import)(m, j);
  } catch (const std::exception& e) {
    // Only a shape error reaches here: every store call is guarded.
    ++payloadsRefused_;
    logger_.Error(failure, {peerField(m), logging::Err(e)});
  }
}

// ---- answering ----------------------------------------------------------

bool SyncCoordinator::answerRequest(const std::string& edge) {
  // When a send fails the whole answer is given up, and a later attempt starts again from the
  // first kind. The asker copes with repeats: a new chunk 1 replaces an unfinished payload, labels
  // and prefixes it holds are kept, and rules that are not newer are skipped.
  const std::pair<detection::StateKind, std::string_view> kinds[] = {
      {detection::StateKind::Baselines, kTypeSyncBaselines},
      {detection::StateKind::Reputation, kTypeSyncReputation},
      {detection::StateKind::Patterns, kTypeSyncPatterns},
  };
  for (const auto& [kind, type] : kinds) {
    const auto value = state_->Export(kind);
    // A kind without an exported value is skipped; only a failed send ends the answer.
    if (value && !chunkAndSend(*value, type, edge)) return false;
  }

  // A store that cannot be listed is left out of the answer.
  auto sendList = [&](auto listFn, std::string_view type, const char* what) {
    // False from this lambda means that the link failed. A listing error returns true, so that one
    // broken store does not hold back the kinds after it.
    Json arr = Json::array();
    try {
      for (const auto& rec : listFn()) arr.push_back(rec.ToJson());
    } catch (const std::exception& e) {
      logger_.Debug("Failed to list records for sync", {logging::String("kind", what), logging::Err(e)});
      return true;
    }
    return arr.empty() || chunkAndSend(arr, type, edge);
  };
  if (src_.Rules && !sendList([&] { return src_.Rules->List(); }, kTypeSyncRules, "rules")) return false;
  if (src_.Labels && !sendList([&] { return src_.Labels->List(); }, kTypeSyncLabels, "labels")) return false;
  if (src_.Protected && !sendList([&] { return src_.Protected->List(); }, kTypeSyncProtected, "protected")) {
    return false;
  }
  // A node with nothing to hand over also reaches this line, and its empty answer counts as
  // answered.
  ++requestsAnswered_;
  return true;
}

void SyncCoordinator::answerOrOwe(const std::string& edge) {
  if (answerRequest(edge)) return;
  // Usually the asker's own status has not reached this node yet, so it
  // cannot be reached by name: the answer goes out when it has.
  base::MutexLock lk(&mu_);
  // The set holds an edge once however often it asks, so it gets one late answer. At the cap a
  // further edge is not remembered and has to ask again.
  if (owed_.size() < kMaxAskedEdges) owed_.insert(edge);
}

bool SyncCoordinator::chunkAndSend(const Json& value, std::string_view type, const std::string& edge) {
  std::string text;
  try {
    // ASCII only, so that the text can be cut anywhere.
    text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal sync data", {logging::Err(e)});
    return true;  // nothing of this kind can go
  }
  // This returns true, as does the marshal failure above: false would put the asker among the owed
  // edges, and a resend would meet the same limit. A text at the limit made only of two-byte
  // escapes needs 43 pieces, which stays under the receiver's kMaxSyncChunks of 64.
  if (text.size() > kMaxSyncPayload) {
    logger_.Warn("Sync payload too large to send",
                 {logging::String("type", type), logging::Int("bytes", static_cast<int64_t>(text.size()))});
    return true;
  }
  const std::vector<std::string> chunks = SyncDataChunks(text);
  text.clear();
  const auto total = static_cast<int64_t>(chunks.size());
  for (int64_t k = 0; k < total; ++k) {
    Message c;
    c.Type = std::string(type);
    c.SyncData = chunks[static_cast<size_t>(k)];
    // Chunk numbers start at 1. A payload that was not split goes out as 1 of 1, which assemble
    // takes as the whole value.
    c.SyncChunk = k + 1;
    c.SyncTotal = total;
    if (!sendOne(edge, std::move(c))) return false;  // the link is gone: the rest would be lost too
  }
  return true;
}

bool SyncCoordinator::sendOne(const std::string& edge, Message m, std::string* via) {
  // The type is copied first because m is moved into the send call, and the failure log still
  // needs it.
  const std::string type = m.Type;
  try {
    std::string link = send_(edge, std::move(m));
    // via is written only after a successful send, so on failure the caller's string is unchanged.
    if (via != nullptr) *via = std::move(link);
  } catch (const std::exception& e) {
    ++sendFailures_;
    logger_.Debug("Failed to send sync message",
                  {logging::String("peer", redis::LogText(edge)), logging::String("type", type), logging::Err(e)});
    return false;
  }
  ++messagesSent_;
  return true;
}

bool SyncCoordinator::RequestInitialSync(const std::string& edgeName) {
  if (edgeName.empty() || !enabled()) return false;
  {
    base::MutexLock lk(&mu_);
    // At the cap no new edge is asked. Entries are not removed, so the cap bounds the distinct
    // edges asked during the whole run.
    if (asked_.contains(edgeName) || asked_.size() >= kMaxAskedEdges) return false;
  }
  Message m;
  m.Type = std::string(kTypeSyncRequest);
  std::string via;
  if (!sendOne(edgeName, std::move(m), &via)) return false;
  base::MutexLock lk(&mu_);
  // The edge is recorded only now that the send has succeeded, which is what leaves a failed
  // request open for the next status. The time and link stored beside it are what solicited
  // compares answers with.
  asked_.insert(edgeName);
  askedAt_[edgeName] = clock_.SteadyNow();
  askedVia_[edgeName] = std::move(via);
  logger_.Info("Sync requested from peer", {logging::String("peer", redis::LogText(edgeName))});
  return true;
}

std::function<void(const Message&)> SyncCoordinator::Wrap(std::function<void(const Message&)> next) {
  return [this, next = std::move(next)](const Message& m) {
    if (IsSyncType(m.Type)) {
      HandleMessage(m);
      return;
    }
    // A status without an origin names no edge to ask or answer, so it is only passed on.
    if (m.Type == kTypeEdgeStatus && !m.Origin.empty() && enabled()) {
      bool owed = false;
      {
        base::MutexLock lk(&mu_);
        // The debt is taken out under the lock and paid after it is released, since answerOrOwe
        // takes the same lock. If the answer fails again, answerOrOwe puts the edge back.
        owed = owed_.erase(m.Origin) != 0;
      }
      if (owed) answerOrOwe(m.Origin);
      RequestInitialSync(m.Origin);
    }
    if (next) next(m);
  };
}

bool SyncCoordinator::solicited(const Message& m) {
  base::MutexLock lk(&mu_);
  auto it = askedAt_.find(m.Origin);
  // The window runs from the request and is tested for each message, so for each chunk too. With
  // two minutes, a chunk arriving after 119 seconds passes and one after 121 seconds is refused,
  // even if earlier chunks of its payload were taken.
  if (it == askedAt_.end() || clock_.SteadyNow() - it->second > kAnswerWindow) return false;
  // The answer must come from the peer the request went to: a name alone
  // is what any process on a peer's host can claim.
  auto via = askedVia_.find(m.Origin);
  return (via == askedVia_.end() ? std::string() : via->second) == m.Link;
}

std::vector<netutil::Prefix> SyncCoordinator::ownNetwork() const {
  // An empty list makes scopeRefusal turn down every prefix, so a node that does not know its own
  // network imports none.
  if (!src_.OwnNetwork) return {};
  try {
    return src_.OwnNetwork();
  } catch (const std::exception& e) {
    logger_.Warn("Failed to read the own network prefixes - synced protected prefixes refused", {logging::Err(e)});
    return {};
  }
}

std::optional<std::string> SyncCoordinator::scopeRefusal(const std::string& text,
                                                         const std::vector<netutil::Prefix>& own) {
  // What an operator could not add either: a default route, host bits set,
  // or a range that no route may name.
  std::string canonical;
  try {
    // CanonicalNetwork reports a refusal by throwing; its message becomes the reason that is
    // logged. The checks below then work on the canonical text, not on what the peer wrote.
    canonical = netutil::CanonicalNetwork(text, netutil::NetworkUse::Protected);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const auto p = netutil::Prefix::Parse(canonical);
  if (!p) return std::string("not a prefix");
  const int shortest = p->Is4() ? kMinSyncedPrefixV4 : kMinSyncedPrefixV6;
  // Fewer bits mean a wider range: an IPv4 /15 is refused here, while a /16 goes on to the
  // ownership check.
  if (p->Bits() < shortest) return "shorter than /" + std::to_string(shortest);
  // A protected prefix lets blocks through for all of its addresses, so a
  // peer may name only addresses this network already owns: whatever it
  // says, it cannot add to what may be blackholed here.
  if (std::none_of(own.begin(), own.end(), [&](const netutil::Prefix& n) { return n.Covers(*p); })) {
    return std::string("outside the own network prefixes");
  }
  return std::nullopt;
}

// ---- chunk reassembly ---------------------------------------------------

void SyncCoordinator::dropStalePendingLocked(base::SteadyTime now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.touched > kPendingTimeout) {
      // pendingBytes_ must equal the sum of the data sizes in pending_, so the size is taken off
      // before the entry is erased. Otherwise the shared budget would shrink for good.
      pendingBytes_ -= it->second.data.size();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> SyncCoordinator::assemble(const Message& m) {
  // Numbers of zero, as in a message that carries none, also mean a whole payload. It is returned
  // as it came and touches no pending state.
  if (m.SyncTotal <= 1 && m.SyncChunk <= 1) return m.SyncData;  // the whole payload

  const char* reason = nullptr;
  std::string piece;
  // Range checks and the decoding of the piece are done before the lock is taken, so a large chunk
  // does not hold up other connections.
  if (m.SyncChunk < 1 || m.SyncTotal < 1 || m.SyncChunk > m.SyncTotal || m.SyncTotal > kMaxSyncChunks) {
    reason = "chunk numbers out of range";
  } else if (auto v = base::TryParse(m.SyncData); !v || !v->is_string()) {
    reason = "chunk is not a JSON string";
  } else {
    piece = v->get<std::string>();
  }

  std::optional<std::string> whole;
  if (!reason) {
    base::MutexLock lk(&mu_);
    const auto now = clock_.SteadyNow();
    // Stale payloads are cleared only here, when a chunk arrives, so an abandoned one keeps its
    // slot until some peer sends its next chunk.
    dropStalePendingLocked(now);
    const auto key = std::make_pair(m.Origin, m.Type);
    auto it = pending_.find(key);
    // Forgets the unfinished payload of this origin and type, if there is one, and resets the
    // iterator so that the erased entry is not used again.
    auto drop = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      if (it == pending_.end()) return;
      pendingBytes_ -= it->second.data.size();
      pending_.erase(it);
      it = pending_.end();
    };
    if (m.SyncChunk == 1) {
      // The first chunk starts over. Dropping the old entry before the count is tested lets a peer
      // restart its own payload even when all slots are taken.
      drop();
      if (pending_.size() >= kMaxPendingPayloads) {
        reason = "too many unfinished payloads";
      } else {
        // The expected number is set to 1, the chunk in hand; the common code below appends it and
        // moves the number on to 2.
        it = pending_.emplace(key, Pending{{}, 1, m.SyncTotal, now}).first;
      }
    } else if (it == pending_.end() || it->second.next != m.SyncChunk || it->second.total != m.SyncTotal) {
      drop();
      reason = "chunk out of order";
    }
    if (!reason) {
      // Both limits are tested before the piece is appended, so neither the payload nor the total
      // of all pending data ever passes its cap.
      if (it->second.data.size() + piece.size() > kMaxSyncPayload || pendingBytes_ + piece.size() > kMaxPendingBytes) {
        drop();
        reason = "payload too large";
      } else {
        it->second.data += piece;
        pendingBytes_ += piece.size();
        it->second.next++;
        it->second.touched = now;
        if (m.SyncChunk == m.SyncTotal) {
          // The size must be read before the string is moved out, because a moved-from string no
          // longer tells its old length.
          pendingBytes_ -= it->second.data.size();
          whole = std::move(it->second.data);
          pending_.erase(it);
        }
      }
    }
  }
  if (reason) {
    ++payloadsRefused_;
    logger_.Warn("Refused sync chunk",
                 {peerField(m), logging::String("type", redis::LogText(m.Type)), logging::Int("chunk", m.SyncChunk),
                  logging::Int("total", m.SyncTotal), logging::String("reason", reason)});
    return std::nullopt;
  }
  // Still empty after an accepted chunk that was not the last one; that case is not counted as a
  // refusal.
  return whole;
}

// ---- imports ------------------------------------------------------------

detection::ImportCounts SyncCoordinator::importState(const Message& m, detection::StateKind kind, const Json& j) {
  // The exchange checks the values itself and reports how many it took and refused; this method
  // only carries those numbers into the counters and the log.
  const detection::ImportCounts n = state_->Import(kind, j);
  recordsImported_ += static_cast<uint64_t>(n.Imported);
  refused(m, n.Refused);
  return n;
}

void SyncCoordinator::importBaselines(const Message& m, const Json& j) {
  const auto n = importState(m, detection::StateKind::Baselines, j);
  logger_.Info("Imported baselines from peer",
               {peerField(m), logging::Int("imported", n.Imported), logging::Int("chunk", m.SyncChunk),
                logging::Int("total", m.SyncTotal)});
}

void SyncCoordinator::importReputation(const Message& m, const Json& j) {
  const auto n = importState(m, detection::StateKind::Reputation, j);
  logger_.Info("Imported reputation data from peer", {peerField(m), logging::Int("imported", n.Imported)});
}

void SyncCoordinator::importPatterns(const Message& m, const Json& j) {
  const auto n = importState(m, detection::StateKind::Patterns, j);
  logger_.Info("Imported pattern signatures from peer", {peerField(m), logging::Int("imported", n.Imported)});
}

void SyncCoordinator::importRules(const Message& m, const Json& j) {
  // The exception is caught in HandleMessage, which counts the payload as refused.
  if (!j.is_array()) throw base::Error(jsonTypeError(j, "a list of rules"));
  const base::Time now = clock_.Now();
  int64_t held = 0;
  try {
    held = static_cast<int64_t>(src_.Rules->List().size());
  } catch (const std::exception& e) {
    logger_.Debug("Failed to count rules for sync", {logging::Err(e)});
  }
  int64_t imported = 0, bad = 0;
  for (const auto& v : j) {
    if (!v.is_object()) {
      ++bad;
      continue;
    }
    const models::Rule r = models::Rule::FromJson(v);
    if (!validRule(r, now)) {
      ++bad;
      continue;
    }
    std::optional<models::Rule> local;
    try {
      // The local copy decides between update, save and skip. When the lookup fails that choice
      // cannot be made, so the rule is left alone and not counted as refused.
      local = src_.Rules->Get(r.ID);
    } catch (const std::exception& e) {
      logger_.Debug("Failed to look up rule for sync", {logging::String("id", r.ID), logging::Err(e)});
      continue;
    }
    // Only a strictly newer rule replaces the local one. With equal times the local rule stays, so
    // two edges holding the same version do not keep rewriting each other's.
    if (local && !(r.UpdatedAt > local->UpdatedAt)) continue;
    // The cap applies to new rules only; an update adds no record and passes even when the store
    // is full. With 49999 held, one new rule is saved and the next is refused.
    if (!local && held >= kMaxSyncRecords) {
      ++bad;
      continue;
    }
    const bool ok =
        logging::CarryOn(logger_, logging::Level::Debug, "Failed to save synced rule",
                         [&] { local ? src_.Rules->Update(r) : src_.Rules->Save(r); }, {logging::String("id", r.ID)});
    // A failed save counts neither as imported nor as refused, and the loop goes on with the next
    // rule.
    if (!ok) continue;
    ++imported;
    if (!local) ++held;
  }
  recordsImported_ += static_cast<uint64_t>(imported);
  refused(m, bad);
  logger_.Info("Imported rules from peer", {peerField(m), logging::Int("imported", imported),
                                            logging::Int("total", static_cast<int64_t>(j.size()))});
}

void SyncCoordinator::importLabels(const Message& m, const Json& j) {
  if (!j.is_array()) throw base::Error(jsonTypeError(j, "a list of labels"));
  const base::Time now = clock_.Now();
  int64_t held = 0;
  try {
    held = static_cast<int64_t>(src_.Labels->List().size());
  } catch (const std::exception& e) {
    logger_.Debug("Failed to count labels for sync", {logging::Err(e)});
  }
  int64_t imported = 0, bad = 0;
  for (const auto& v : j) {
    if (!v.is_object()) {
      ++bad;
      continue;
    }
    const models::IPLabel l = models::IPLabel::FromJson(v);
    if (!validLabel(l, now)) {
      ++bad;
      continue;
    }
    // A label held locally is never overwritten; a failed lookup skips it.
    std::optional<models::IPLabel> local;
    try {
      local = src_.Labels->Get(l.ID);
    } catch (const std::exception& e) {
      logger_.Debug("Failed to look up label for sync", {logging::String("id", l.ID), logging::Err(e)});
      continue;
    }
    // Unlike rules, labels are not compared by UpdatedAt: even a newer label from a peer leaves
    // the local one as it is.
    if (local) continue;
    if (held >= kMaxSyncRecords) {
      ++bad;
      continue;
    }
    if (!logging::CarryOn(logger_, logging::Level::Debug, "Failed to save synced label", [&] { src_.Labels->Save(l); },
                          {logging::String("id", l.ID)})) {
      continue;
    }
    ++imported;
    ++held;
  }
  recordsImported_ += static_cast<uint64_t>(imported);
  refused(m, bad);
  logger_.Info("Imported labels from peer", {peerField(m), logging::Int("imported", imported)});
}

void SyncCoordinator::importProtected(const Message& m, const Json& j) {
  if (!j.is_array()) throw base::Error(jsonTypeError(j, "a list of protected prefixes"));
  const base::Time now = clock_.Now();
  int64_t held = 0;
  try {
    held = src_.Protected->Count();
  } catch (const std::exception& e) {
    logger_.Debug("Failed to count protected prefixes for sync", {logging::Err(e)});
  }
  // outside is a part of bad. If three prefixes fail the scope check and one is malformed,
  // ScopeRefused rises by 3 and RecordsRefused by 4.
  int64_t imported = 0, bad = 0, outside = 0;
  std::string firstOutside, firstReason;
  // Read once, before the loop, so every record of the payload is judged against the same own
  // network.
  const std::vector<netutil::Prefix> own = ownNetwork();
  for (const auto& v : j) {
    if (!v.is_object()) {
      ++bad;
      continue;
    }
    const models::ProtectedPrefix p = models::ProtectedPrefix::FromJson(v);
    if (!validProtected(p, now)) {
      ++bad;
      continue;
    }
    // A prefix held locally is kept; a failed lookup still saves.
    std::optional<models::ProtectedPrefix> local;
    logging::CarryOn(logger_, logging::Level::Debug, "Failed to look up protected prefix for sync",
                     [&] { local = src_.Protected->Get(p.ID); }, {logging::String("id", p.ID)});
    // A prefix already held is skipped before the cap and scope checks, so a repeated sync does
    // not report it as refused.
    if (local) continue;
    if (held >= kMaxSyncRecords) {
      ++bad;
      continue;
    }
    if (auto why = scopeRefusal(p.Prefix, own)) {
      ++bad;
      // Only the first refused prefix and its reason are kept, as the sample for the single
      // warning after the loop.
      if (outside++ == 0) {
        firstOutside = p.Prefix;
        firstReason = std::move(*why);
      }
      continue;
    }
    if (!logging::CarryOn(logger_, logging::Level::Debug, "Failed to save synced protected prefix",
                          [&] { src_.Protected->Save(p); }, {logging::String("id", p.ID)})) {
      continue;
    }
    ++imported;
    ++held;
  }
  recordsImported_ += static_cast<uint64_t>(imported);
  if (outside > 0) {
    // One line per payload, however many it carried.
    scopeRefused_ += static_cast<uint64_t>(outside);
    logger_.Warn("Refused synced protected prefix: it would widen the protected scope",
                 {peerField(m), logging::Int("refused", outside),
                  logging::String("prefix", redis::LogText(firstOutside, 64)), logging::String("reason", firstReason)});
  }
  refused(m, bad);
  logger_.Info("Imported protected IPs from peer", {peerField(m), logging::Int("imported", imported)});
}

}  // namespace torvane::peer
