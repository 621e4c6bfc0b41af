// Peer state sync: one edge hands its learned and configured state to
// another over the peer links, and takes in what other edges hand over.
//
// Six kinds of state travel, one message type each: detection baselines
// ("sync_baselines"), source reputations ("sync_reputation"), learned
// attack patterns ("sync_patterns"), operators' rules ("sync_rules"), IP
// labels ("sync_labels") and protected prefixes ("sync_protected"). A
// "sync_request" is answered with every kind this node holds, sent to the
// asking edge by name; an answer that cannot reach the asker yet (its
// status, and with it its name, has not arrived) goes out when its status
// arrives. RequestInitialSync asks an edge once per run; Wrap, the head of
// the peer handler chain, calls it when an edge reports its status.
//
// Who calls: HandleMessage runs on the reading task of the peer connection
// that carried the message; calls of different connections overlap. The
// coordinator's own lock guards only the chunk reassembly and the set of
// edges asked; it is never held while sending, decoding or importing. The
// trackers and stores lock themselves.
//
// Everything received is outside input. Nothing is done while the enabled
// predicate says no (no answer, no import). State is imported only as the
// answer to a request: a data message from an edge this node did not ask
// within kAnswerWindow, or one that did not come by the link the request
// went out on (Message::Link), is refused, counted (Unsolicited) and
// logged. Every record is validated
// before it reaches a tracker or store: finite, non-negative values within
// their ranges, no time after now, known enumerations, bounded texts, and
// no more records than kMaxSyncRecords per kind (counting what the store
// holds). A synced protected prefix never widens what may be blocked: it
// is taken only when it lies inside one of this node's own network
// prefixes (a node without any takes none), and none shorter than
// kMinSyncedPrefixV4 (kMinSyncedPrefixV6) or touching a loopback,
// link-local, multicast or unspecified range. The rule holds whoever sent
// the payload and keeps no state, so it is the same in every run. Refused
// records and payloads are logged and counted, never thrown to the caller.
//
// Payloads: one encoded JSON text of at most kSyncChunkSize bytes travels
// as the message's sync_data. A longer one is split into pieces whose JSON
// string form is at most kSyncChunkSize bytes, each sent as a JSON string
// with sync_chunk 1..T and sync_total T; the receiver joins them in order
// per (origin, type), within kMaxSyncPayload bytes per payload and
// kMaxPendingBytes over all unfinished ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "detection/state_exchange.h"
#include "log/logger.h"
#include "netutil/cidr.h"
#include "peer/message.h"

namespace torvane::storage {
class RuleStorer;
class ProtectedStorer;
class IPLabelStorer;
}  // namespace torvane::storage

namespace torvane::peer {

inline constexpr size_t kSyncChunkSize = 3145728;       // 3 MiB of encoded payload per message
inline constexpr size_t kMaxSyncPayload = 64u << 20;    // one joined payload
inline constexpr size_t kMaxPendingBytes = 128u << 20;  // all unfinished payloads together
inline constexpr size_t kMaxPendingPayloads = 16;       // unfinished (origin, type) pairs
inline constexpr int64_t kMaxSyncChunks = 64;
inline constexpr int64_t kMaxSyncRecords = 50000;  // rules, labels, protected prefixes each
inline constexpr size_t kMaxSyncText = 4096;       // one text member of a record
inline constexpr size_t kMaxSyncID = 128;
inline constexpr size_t kMaxAskedEdges = 4096;
inline constexpr base::Duration kPendingTimeout = std::chrono::minutes(2);
// A data message is imported only from an edge this node sent a
// "sync_request" to within this span.
inline constexpr base::Duration kAnswerWindow = std::chrono::minutes(2);
inline constexpr int kMinSyncedPrefixV4 = 16;
inline constexpr int kMinSyncedPrefixV6 = 48;

// This node's own network prefixes (those configured and those stored),
// read once per payload; may throw base::Error when they cannot be read.
using OwnNetworkFunc = std::function<std::vector<netutil::Prefix>()>;

// The state the coordinator exchanges; each may be absent (null). The
// three trackers are present only on a node with detection; the
// coordinator reaches them only through detection's StateExchange.
struct SyncSources {
  detection::BaselineTracker* Baselines = nullptr;
  detection::ReputationTracker* Reputation = nullptr;
  detection::PatternMatcher* Patterns = nullptr;
  storage::RuleStorer* Rules = nullptr;
  storage::ProtectedStorer* Protected = nullptr;
  storage::IPLabelStorer* Labels = nullptr;
  // Null: the node has no own network, and no protected prefix is taken.
  OwnNetworkFunc OwnNetwork;
};

// Sends one message to the edge of that name (the peer manager's
// SendToPeerByName, which stamps origin and time) and returns the link it
// went out on (Message::Link of what that peer sends back). Throws
// base::Error when the edge is unknown or not linked.
using SendToPeerByNameFunc = std::function<std::string(const std::string& edgeName, Message m)>;
// Whether sync may run now (read from the live configuration per message).
using SyncEnabledFunc = std::function<bool()>;

// Monotonic counts since the coordinator was built.
struct SyncCounters {
  uint64_t RequestsAnswered = 0;  // answers sent whole
  uint64_t MessagesSent = 0;
  uint64_t SendFailures = 0;     // an answer or request that could not be sent
  uint64_t RecordsImported = 0;  // added or replaced, all kinds
  uint64_t RecordsRefused = 0;   // invalid, in the future, or over a cap
  uint64_t PayloadsRefused = 0;  // undecodable, oversize, or chunks out of order
  uint64_t IgnoredDisabled = 0;  // sync messages received while sync is off
  uint64_t Unsolicited = 0;      // data messages from an edge not asked lately
  uint64_t ScopeRefused = 0;     // protected prefixes outside the own network (also in RecordsRefused)
};

// The sync_data of each message that carries one encoded payload (ASCII
// JSON text): the text itself when it is at most kSyncChunkSize bytes,
// otherwise its pieces in order, each as a JSON string of at most
// kSyncChunkSize bytes.
std::vector<std::string> SyncDataChunks(const std::string& text);

class SyncCoordinator {
 public:
  SyncCoordinator(SendToPeerByNameFunc send, SyncSources sources, logging::Logger logger,
                  base::Clock& clock = base::SystemClock::Instance(), SyncEnabledFunc enabled = nullptr);
  SyncCoordinator(const SyncCoordinator&) = delete;
  SyncCoordinator& operator=(const SyncCoordinator&) = delete;

  // True for the seven types HandleMessage consumes.
  static bool IsSyncType(std::string_view type);

  // "sync_request" is answered; the six data types are imported; any other
  // type is ignored. Returns when the answer is sent or the import done.
  void HandleMessage(const Message& m) ABSL_LOCKS_EXCLUDED(mu_);

  // Sends a "sync_request" to the named edge unless one already went out
  // to it in this run. Returns true when a request was sent now; a failed
  // send is counted and tried again on the next call.
  bool RequestInitialSync(const std::string& edgeName) ABSL_LOCKS_EXCLUDED(mu_);

  // The head of the peer handler chain: the seven sync types come here
  // and go no further; an "edge_status" makes this node ask its sender
  // (RequestInitialSync), and answer it when an earlier answer could not
  // reach it, and goes on to `next` like every other message.
  // The coordinator must outlive the handler.
  std::function<void(const Message&)> Wrap(std::function<void(const Message&)> next);

  SyncCounters Counters() const;

 private:
  friend struct SyncTestAccess;

  struct Pending {
    std::string data;  // joined pieces so far
    int64_t next = 0;  // the chunk number expected next
    int64_t total = 0;
    base::SteadyTime touched{};
  };

  bool enabled() const;
  // False when a message could not be sent (the rest is not tried).
  bool answerRequest(const std::string& edge);
  // Answers, or keeps the edge among those owed an answer, which is sent
  // when that edge's next status arrives.
  void answerOrOwe(const std::string& edge) ABSL_LOCKS_EXCLUDED(mu_);
  bool chunkAndSend(const base::Json& value, std::string_view type, const std::string& edge);
  // False when the send failed (counted).
  bool sendOne(const std::string& edge, Message m, std::string* via = nullptr);
  // The whole payload of a data message once it is complete: the value
  // itself, or the joined chunks. Empty while chunks are missing or when
  // the message was refused.
  std::optional<std::string> assemble(const Message& m) ABSL_LOCKS_EXCLUDED(mu_);
  void dropStalePendingLocked(base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether this node asked the message's origin for its state within
  // kAnswerWindow, over the link the message came by.
  bool solicited(const Message& m) ABSL_LOCKS_EXCLUDED(mu_);
  // Why a protected prefix may not be imported (it would widen what may be
  // blocked) given the own network prefixes; nullopt when it may.
  static std::optional<std::string> scopeRefusal(const std::string& prefix, const std::vector<netutil::Prefix>& own);
  // The own network prefixes; none when there is no source or it fails.
  std::vector<netutil::Prefix> ownNetwork() const;

  void importBaselines(const Message& m, const base::Json& j);
  void importReputation(const Message& m, const base::Json& j);
  void importPatterns(const Message& m, const base::Json& j);
  // Hands a value of detection state to the exchange and counts the result.
  detection::ImportCounts importState(const Message& m, detection::StateKind kind, const base::Json& j);
  void importRules(const Message& m, const base::Json& j);
  void importLabels(const Message& m, const base::Json& j);
  void importProtected(const Message& m, const base::Json& j);
  // Counts and logs records of one payload that were refused.
  void refused(const Message& m, int64_t n);

  SendToPeerByNameFunc send_;
  SyncSources src_;  // the stores; the trackers are reached through state_
  std::unique_ptr<detection::StateExchange> state_;
  logging::Logger logger_;
  base::Clock& clock_;
  SyncEnabledFunc enabled_;

  base::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Pending> pending_ ABSL_GUARDED_BY(mu_);  // (origin, type)
  size_t pendingBytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::set<std::string> asked_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, base::SteadyTime> askedAt_ ABSL_GUARDED_BY(mu_);  // when each request went out
  std::map<std::string, std::string> askedVia_ ABSL_GUARDED_BY(mu_);      // the link it went out on
  std::set<std::string> owed_ ABSL_GUARDED_BY(mu_);

  std::atomic<uint64_t> requestsAnswered_{0};
  std::atomic<uint64_t> messagesSent_{0};
  std::atomic<uint64_t> sendFailures_{0};
  std::atomic<uint64_t> recordsImported_{0};
  std::atomic<uint64_t> recordsRefused_{0};
  std::atomic<uint64_t> payloadsRefused_{0};
  std::atomic<uint64_t> ignoredDisabled_{0};
  std::atomic<uint64_t> unsolicited_{0};
  std::atomic<uint64_t> scopeRefused_{0};
};

}  // namespace torvane::peer
