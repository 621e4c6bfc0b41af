#include "mitigation/engine.h"

#include <algorithm>
#include <unordered_set>

#include "base/encoding.h"
#include "base/error.h"
#include "base/periodic.h"
#include "base/time.h"
#include "netutil/cidr.h"

#include <fmt/format.h>

namespace torvane::mitigation {

namespace {

// Removal reason of a restored record that could not be put back on the
// routers.
constexpr char kReasonRestoreFailed[] = "restore-failed";
// Removal reason of a stored active record that another record of the same
// target replaced at restore.
constexpr char kReasonSuperseded[] = "superseded";

}  // namespace

const char* RouteStateText(RouteState state) {
  switch (state) {
    case RouteState::Announced:
      return "announced";
    case RouteState::AwaitingSession:
      return "awaiting_session";
    case RouteState::NotAnnounced:
      break;
  }
  return "not_announced";
}

Engine::Engine(std::optional<MitigationConfig> cfg, std::string edgeName, logging::Logger logger,
               storage::MitigationStorer& mitigationStore, storage::ProtectedStorer* protectedStore, base::Clock& clock)
    : autoExpire_(cfg && cfg->AutoExpire > 0 ? cfg->AutoExpire : kDefaultAutoExpireSec),
      edgeName_(std::move(edgeName)),
      logger_(std::move(logger)),
      mitigationStore_(mitigationStore),
      protectedStore_(protectedStore),
      clock_(clock),
      guard_(logger_, clock_) {}

Engine::~Engine() { Stop(); }

void Engine::SetBGPSpeaker(BGPSpeaker* speaker) { bgp_ = speaker; }
void Engine::SetScrubbingEngine(ScrubbingEngine* scrubbing) { scrubbing_ = scrubbing; }
void Engine::SetWhitelistMatcher(const WhitelistMatcher* whitelist) { whitelist_ = whitelist; }
void Engine::SetMitigationAppliedHandler(MitigationHandler handler) { onApplied_ = std::move(handler); }
void Engine::SetMitigationRemovedHandler(MitigationHandler handler) { onRemoved_ = std::move(handler); }

void Engine::Start(bool startTask) {
  if (bgp_ == nullptr) logger_.Warn("No BGP speaker configured - running in LOG-ONLY mode");
  restore();
  if (startTask && !sweeper_.joinable()) {
    sweeper_ = std::jthread([this](std::stop_token stop) { sweepLoop(std::move(stop)); });
  }
}

void Engine::Stop() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  reportUnsavedAtStop();
}

// Once the node is down, a record it could not write is gone: after the
// restart its block is neither restored nor listed (and a removal whose
// history move failed comes back as active). The write gets one last try,
// and each record still unsaved is named, so an operator can put it back.
void Engine::reportUnsavedAtStop() {
  base::MutexLock lock(&activeMu_);
  if (stopped_) return;
  stopped_ = true;
  for (const auto& m : retryUnsavedLocked()) {
    logger_.Error("Mitigation record could not be saved before shutdown; it is lost after the restart",
                  {logging::String("target_ip", m.TargetIP), logging::String("type", m.Type),
                   logging::String("expires_at", m.ExpiresAt ? base::FormatRFC3339(*m.ExpiresAt) : ""),
                   logging::String("status", m.Status), logging::String("mitigation_id", m.ID),
                   logging::String("created_by", m.CreatedBy)});
  }
}

void Engine::restore() {
  std::vector<models::MitigationAction> stored;
  try {
    stored = mitigationStore_.ListActive();  // newest first
  } catch (const std::exception& e) {
    logger_.Warn("Failed to restore active mitigations", {logging::Err(e)});
    return;
  }
  base::MutexLock lock(&activeMu_);
  const base::Time now = clock_.Now();
  adoptStoredLocked(std::move(stored), now);
  endExpiredLocked(now);
  reannounceLocked();
  withdrawOrphanScrubRulesLocked();
  logger_.Info("Restored active mitigations", {logging::Int("count", static_cast<int64_t>(active_.size()))});
}

void Engine::adoptStoredLocked(std::vector<models::MitigationAction> stored, base::Time now) {
  // Every active row is this node's, whatever edge name it was stored
  // under: a row left behind by a rename would otherwise stay "active" in
  // every listing, never expire and never be removable. A later (older)
  // record of a target overwrites an earlier one; the one it replaces is
  // ended, so no row stays active without a record in force.
  std::vector<models::MitigationAction> superseded;
  for (auto& m : stored) {
    if (m.Status != models::MitigationStatusActive) continue;
    auto [it, inserted] = active_.try_emplace(m.TargetIP, m);
    if (!inserted) {
      superseded.push_back(std::move(it->second));
      it->second = m;
    }
  }
  for (auto& m : superseded) {
    m.Status = models::MitigationStatusRemoved;
    m.RemovedAt = now;
    m.RemovalReason = kReasonSuperseded;
    m.UpdatedAt = now;
    persistLocked(m, "Failed to move mitigation to history");
  }
  for (auto& [target, m] : active_) {
    restoredIDs_.insert(m.ID);
    if (m.EdgeName == edgeName_) continue;
    logger_.Info("Taking over mitigation stored under an earlier edge name",
                 {logging::String("target_ip", target), logging::String("edge_name", m.EdgeName)});
    m.EdgeName = edgeName_;
    m.UpdatedAt = now;
    saveLocked(m, "Failed to save mitigation");
  }
}

void Engine::endExpiredLocked(base::Time now) {
  // A record whose expiry passed while the node was down is ended, not put
  // back on the routers.
  std::vector<std::string> expired;
  for (const auto& [target, m] : active_) {
    if (m.IsExpired(now)) expired.push_back(target);
  }
  for (const auto& target : expired) {
    logger_.Info("Mitigation expired", {logging::String("target_ip", target)});
    try {
      removeLocked(target, "expired");
    } catch (const std::exception&) {
      // removeLocked logged the failure.
    }
  }
}

void Engine::reannounceLocked() {
  if (bgp_ == nullptr) return;
  // The speaker's book is empty after a start. Put null-routes and filters
  // back on the routers; one that cannot be put back (the speaker refuses
  // it, or a filter stored without its sources) is ended. Scrub
  // mitigations keep their record: the scrubbing engine announces its
  // restored rules itself.
  std::vector<std::string> failed;
  for (auto& [target, m] : active_) {
    if (m.Type == models::MitigationTypeNullRoute) {
      try {
        bgp_->AddBlackhole(target);
      } catch (const std::exception& e) {
        logger_.Warn("Failed to re-announce restored mitigation",
                     {logging::String("target_ip", target), logging::Err(e)});
        failed.push_back(target);
      }
    } else if (m.Type == models::MitigationTypeFilter) {
      if (!reannounceFilterLocked(m)) failed.push_back(target);
    }
  }
  for (const auto& target : failed) {
    try {
      removeLocked(target, kReasonRestoreFailed);
    } catch (const std::exception&) {
      // removeLocked logged the failure.
    }
  }
}

bool Engine::reannounceFilterLocked(models::MitigationAction& m) {
  const std::string& target = m.TargetIP;
  if (m.SourceIPs.empty()) {
    logger_.Warn("Restored filter has no known sources; ending it", {logging::String("target_ip", target)});
    return false;
  }
  std::vector<std::string> blocked = announceSourceBlocks(target, m.SourceIPs, kMaxBlockedSourcesPerTarget,
                                                          "Failed to re-announce restored source block");
  if (blocked.empty()) {
    logger_.Warn("Failed to re-announce restored mitigation",
                 {logging::String("target_ip", target), logging::String("error", "no source block announced")});
    return false;
  }
  logger_.Info("Restored filter announced again",
               {logging::String("target_ip", target), logging::Int("blocked", static_cast<int64_t>(blocked.size()))});
  {
    base::MutexLock lock(&blockedSourcesMu_);
    blockedSources_[target] = blocked;
  }
  if (blocked != m.SourceIPs) {
    // A source whitelisted since, or refused now, is no longer the filter's.
    m.SourceIPs = std::move(blocked);
    m.UpdatedAt = clock_.Now();
    saveLocked(m, "Failed to save mitigation");
  }
  return true;
}

void Engine::withdrawOrphanScrubRulesLocked() {
  if (scrubbing_ == nullptr) return;
  // Scrub rules restored for a target that no scrub mitigation owns would
  // share names with a later filter's source blocks: end them.
  for (const auto& target : scrubbing_->Targets()) {
    auto it = active_.find(target);
    if (it != active_.end() && it->second.Type == models::MitigationTypeScrub) continue;
    logger_.Info("Withdrawing scrub rules without a scrub mitigation", {logging::String("target_ip", target)});
    try {
      scrubbing_->WithdrawScrubbing(target);
    } catch (const std::exception&) {
      // WithdrawScrubbing logged every failed withdrawal.
    }
  }
}

models::MitigationAction Engine::newRecord(const std::string& targetIP, const std::string& type,
                                           std::optional<base::Duration> lifetime) const {
  const base::Time now = clock_.Now();
  models::MitigationAction m;
  m.ID = base::NewUUID();
  m.TargetIP = targetIP;
  m.Type = type;
  m.Status = models::MitigationStatusActive;
  m.EdgeName = edgeName_;
  m.CreatedAt = now;
  m.UpdatedAt = now;
  m.ExpiresAt = now + (lifetime ? *lifetime : std::chrono::seconds(autoExpire_));
  return m;
}

std::vector<std::string> Engine::announceSourceBlocks(const std::string& targetIP,
                                                      const std::vector<std::string>& sources, size_t limit,
                                                      const char* failureMessage) {
  std::vector<std::string> blocked;
  size_t tried = 0;
  for (const auto& src : sources) {
    if (tried >= limit) break;
    if (whitelist_ != nullptr && whitelist_->Contains(src)) continue;
    tried++;
    models::ScrubRule rule;
    rule.TargetIP = targetIP;
    rule.SourceIP = src;
    rule.VectorType = models::AttackTypeSourceBlock;
    rule.Action = models::ScrubActionDiscard;
    rule.RuleName = SourceBlockRuleName(targetIP, src);
    try {
      bgp_->AddFlowSpec(rule);
      blocked.push_back(src);
    } catch (const std::exception& e) {
      logger_.Warn(failureMessage,
                   {logging::String("source_ip", src), logging::String("target_ip", targetIP), logging::Err(e)});
    }
  }
  return blocked;
}

void Engine::recordLocked(models::MitigationAction record) {
  auto [it, inserted] = active_.insert_or_assign(record.TargetIP, std::move(record));
  if (onApplied_) onApplied_(it->second);
}

bool Engine::admit(const OrderRequest& order, bool namedSources, OrderOutcome& out) {
  const auto addr = netutil::Addr::Parse(order.TargetIP);
  out.TargetIP = addr ? addr->String() : order.TargetIP;
  if (auto why = guard_.Refusal(out.TargetIP, order.RequestID)) {
    guard_.Refused(order.Channel, order.TargetIP, order.RequestID, *why);
    out.Result = BlockResult::Refused;
    out.Refusal = std::move(*why);
    out.UnicastTarget = addr && !IsSpecialAddress(*addr);
    return false;
  }
  if (namedSources && whitelist_ != nullptr) {
    for (const auto& src : order.SourceIPs) {
      if (!whitelist_->Contains(src)) continue;
      out.Result = BlockResult::Refused;
      out.Refusal = "source is whitelisted";
      out.UnicastTarget = true;
      out.WhitelistedSource = true;
      return false;
    }
  }
  return true;
}

bool Engine::Vet(const OrderRequest& order, OrderOutcome& out) { return admit(order, true, out); }

OrderOutcome Engine::Order(const OrderRequest& order) {
  OrderOutcome out;
  // Checked before the lock: the scope may ask the stores. Whitelisted
  // sources do not refuse an order; its filter skips them.
  if (!admit(order, false, out)) return out;
  base::MutexLock lock(&activeMu_);
  if (auto it = active_.find(out.TargetIP);
      it != active_.end() && it->second.Status == models::MitigationStatusActive) {
    logger_.Debug("Mitigation already active for IP", {logging::String("target_ip", out.TargetIP)});
    out.Result = BlockResult::AlreadyActive;
    out.Record = it->second;
    return out;
  }
  if (order.Mode != kModeScrub || order.Attack == nullptr) {
    blockLocked(order, order.Mode == "filter", out);
    return out;
  }
  if (scrubbing_ != nullptr) {
    try {
      scrubLocked(order, out);
      return out;
    } catch (const std::exception& e) {
      logger_.Warn("Scrub failed, falling back to filter",
                   {logging::String("target_ip", out.TargetIP), logging::String("attack_id", order.Attack->ID),
                    logging::Err(e)});
    }
  }
  if (order.SourceIPs.empty()) {
    out.Result = BlockResult::NoSources;
    return out;
  }
  blockLocked(order, true, out);
  return out;
}

BlockResult Engine::ExecuteBlock(const std::string& targetIP, const std::string& mode,
                                 const std::vector<std::string>& sourceIPs, const std::string& requestID,
                                 std::string_view channel) {
  OrderRequest order;
  order.Channel = channel;
  order.TargetIP = targetIP;
  order.Mode = mode;
  order.SourceIPs = sourceIPs;
  order.RequestID = requestID;
  return Order(order).Result;
}

void Engine::blockLocked(const OrderRequest& order, bool filter, OrderOutcome& out) {
  const std::string& targetIP = out.TargetIP;
  const auto& sourceIPs = order.SourceIPs;
  std::vector<std::string> sources;  // what the filter has on the routers
  if (filter) {
    logger_.Info(
        "Applying inbound block mitigation (protected mode)",
        {logging::String("target_ip", targetIP), logging::Int("source_count", static_cast<int64_t>(sourceIPs.size()))});
    if (bgp_ == nullptr) {
      logger_.Warn("No BGP speaker - filter logged only (dev mode)", {logging::String("target_ip", targetIP)});
    } else {
      std::vector<std::string> blocked =
          announceSourceBlocks(targetIP, sourceIPs, kMaxBlockedSourcesPerTarget, "Failed to add FlowSpec source block");
      logger_.Info(
          "BGP FlowSpec source blocks applied",
          {logging::String("target_ip", targetIP), logging::Int("blocked", static_cast<int64_t>(blocked.size()))});
      if (blocked.empty()) {
        // Nothing is on the routers: recording an active filter would make
        // every later block of this target a no-op.
        throw base::Error("no source blocks announced for " + targetIP);
      }
      out.SourcesBlocked = blocked.size();
      base::MutexLock blockedLock(&blockedSourcesMu_);
      auto& list = blockedSources_[targetIP];
      list.insert(list.end(), blocked.begin(), blocked.end());
      sources = list;
    }
  } else {
    logger_.Info("Applying null-route mitigation", {logging::String("target_ip", targetIP)});
    if (bgp_ == nullptr) {
      logger_.Warn("No BGP speaker - null-route logged only (dev mode)", {logging::String("target_ip", targetIP)});
    } else {
      try {
        bgp_->AddBlackhole(targetIP);
      } catch (const std::exception& e) {
        logger_.Error("Failed to add BGP blackhole", {logging::String("target_ip", targetIP), logging::Err(e)});
        throw;
      }
    }
  }

  models::MitigationAction record =
      newRecord(targetIP, filter ? models::MitigationTypeFilter : models::MitigationTypeNullRoute, order.Lifetime);
  record.CreatedBy = order.CreatedBy.empty() ? "redis:" + order.RequestID : order.CreatedBy;
  record.SourceIPs = std::move(sources);
  record.Global = order.Global;
  keepLocked(std::move(record), "Failed to save mitigation", out);
}

void Engine::scrubLocked(const OrderRequest& order, OrderOutcome& out) {
  const models::Attack& attack = *order.Attack;
  if (scrubbing_->ApplyScrubbing(attack) == 0) {
    throw base::Error("no scrub rules announced for " + attack.TargetIP);
  }
  models::MitigationAction record = newRecord(out.TargetIP, models::MitigationTypeScrub, order.Lifetime);
  record.AttackID = attack.ID;
  record.CreatedBy = order.CreatedBy.empty() ? "auto:" + attack.ID : order.CreatedBy;
  keepLocked(std::move(record), "Failed to save scrub mitigation", out);
}

void Engine::keepLocked(models::MitigationAction record, const char* failure, OrderOutcome& out) {
  // The route is in force whatever the store says: keep the record in
  // memory, say that it is unsaved, and write it on a later retry.
  const bool saved = saveLocked(record, failure);
  out.Result = saved ? BlockResult::Applied : BlockResult::AppliedUnrecorded;
  out.Record = record;
  recordLocked(std::move(record));
}

void Engine::ExecuteScrub(const models::Attack& attack) {
  OrderRequest order;
  order.TargetIP = attack.TargetIP;
  order.Mode = kModeScrub;
  order.Attack = &attack;
  OrderOutcome out;
  if (!admit(order, false, out)) return;
  base::MutexLock lock(&activeMu_);
  if (auto it = active_.find(out.TargetIP);
      it != active_.end() && it->second.Status == models::MitigationStatusActive) {
    logger_.Debug("Mitigation already active for IP", {logging::String("target_ip", out.TargetIP)});
    return;
  }
  if (scrubbing_ == nullptr) return;
  scrubLocked(order, out);
}

void Engine::UpdateScrub(const models::Attack& attack) {
  if (scrubbing_ == nullptr) return;
  // Held across the reconciliation, so the scrub cannot be removed (and
  // its rules withdrawn) while new rules are announced for it.
  base::ReaderMutexLock lock(&activeMu_);
  auto it = active_.find(attack.TargetIP);
  if (it == active_.end() || it->second.Type != models::MitigationTypeScrub) return;
  scrubbing_->ApplyScrubbing(attack);
}

void Engine::UpdateFilterSources(const std::string& targetIP, const std::vector<std::string>& newSourceIPs) {
  base::MutexLock serial(&filterUpdateMu_);
  std::string recordID;
  {
    base::ReaderMutexLock lock(&activeMu_);
    auto it = active_.find(targetIP);
    if (it == active_.end() || it->second.Type != models::MitigationTypeFilter) return;
    recordID = it->second.ID;
  }
  if (bgp_ == nullptr) {
    logger_.Warn("No BGP speaker - cannot update filter sources");
    return;
  }

  std::unordered_set<std::string> known;
  size_t have = 0;
  {
    base::ReaderMutexLock lock(&blockedSourcesMu_);
    if (auto it = blockedSources_.find(targetIP); it != blockedSources_.end()) {
      known.insert(it->second.begin(), it->second.end());
      have = it->second.size();
    }
  }
  if (have >= kMaxBlockedSourcesPerTarget) {
    logger_.Warn("Blocked sources cap reached for target",
                 {logging::String("target_ip", targetIP),
                  logging::Int("cap", static_cast<int64_t>(kMaxBlockedSourcesPerTarget))});
    return;
  }

  const size_t room = kMaxBlockedSourcesPerTarget - have;
  std::vector<std::string> candidates;
  for (const auto& src : newSourceIPs) {
    if (candidates.size() >= room) break;
    if (known.contains(src)) continue;
    if (whitelist_ != nullptr && whitelist_->Contains(src)) continue;
    candidates.push_back(src);
  }
  std::vector<std::string> added =
      announceSourceBlocks(targetIP, candidates, candidates.size(), "Failed to add incremental FlowSpec source block");
  if (added.empty()) return;

  // The filter may have been removed (or replaced) while the blocks were
  // announced: keep them only if it is still the same record, else take
  // back those no live filter of the target owns.
  base::MutexLock activeLock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it != active_.end() && it->second.ID == recordID) {
    {
      base::MutexLock lock(&blockedSourcesMu_);
      auto& list = blockedSources_[targetIP];
      list.insert(list.end(), added.begin(), added.end());
      it->second.SourceIPs = list;
    }
    // Stored, so that a restart announces the new blocks too.
    it->second.UpdatedAt = clock_.Now();
    saveLocked(it->second, "Failed to save mitigation");
    logger_.Info(
        "Incremental source blocks applied",
        {logging::String("target_ip", targetIP), logging::Int("new_blocked", static_cast<int64_t>(added.size())),
         logging::Int("total_candidates", static_cast<int64_t>(candidates.size()))});
    return;
  }
  std::unordered_set<std::string> owned;
  {
    base::ReaderMutexLock lock(&blockedSourcesMu_);
    if (auto b = blockedSources_.find(targetIP); b != blockedSources_.end())
      owned.insert(b->second.begin(), b->second.end());
  }
  for (const auto& src : added) {
    if (owned.contains(src)) continue;
    try {
      bgp_->RemovePath(SourceBlockRuleName(targetIP, src));
    } catch (const std::exception& e) {
      logger_.Warn("Failed to withdraw FlowSpec source block",
                   {logging::String("source_ip", src), logging::String("target_ip", targetIP), logging::Err(e)});
    }
  }
}

bool Engine::removeLocked(const std::string& targetIP, const std::string& reason) {
  auto it = active_.find(targetIP);
  if (it == active_.end()) return false;
  models::MitigationAction record = it->second;

  std::optional<base::Error> withdrawError;
  if (record.Type == models::MitigationTypeFilter && bgp_ != nullptr) {
    std::vector<std::string> sources;
    {
      base::ReaderMutexLock lock(&blockedSourcesMu_);
      if (auto b = blockedSources_.find(targetIP); b != blockedSources_.end()) sources = b->second;
    }
    std::vector<std::string> kept;
    std::string lastError;
    for (const auto& src : sources) {
      try {
        bgp_->RemovePath(SourceBlockRuleName(targetIP, src));
      } catch (const std::exception& e) {
        logger_.Warn("Failed to withdraw FlowSpec source block",
                     {logging::String("source_ip", src), logging::String("target_ip", targetIP), logging::Err(e)});
        kept.push_back(src);
        lastError = e.what();
      }
    }
    base::MutexLock lock(&blockedSourcesMu_);
    if (!kept.empty()) {
      // Blocks are still on the routers: the filter stays active with them,
      // so a later removal (or the expiry sweep) withdraws them.
      blockedSources_[targetIP] = kept;
      it->second.SourceIPs = kept;
      saveLocked(it->second, "Failed to save mitigation");
      base::Error err(fmt::format("failed to withdraw {} of {} source blocks for {}: {}", kept.size(), sources.size(),
                                  targetIP, lastError));
      logger_.Error("Failed to remove mitigation", {logging::String("target_ip", targetIP), logging::Err(err)});
      throw err;
    }
    blockedSources_.erase(targetIP);
  } else if (record.Type == models::MitigationTypeNullRoute && bgp_ != nullptr) {
    try {
      bgp_->RemovePath(BlackholeRuleName(targetIP));
    } catch (const base::Error& e) {
      withdrawError = e;
    } catch (const std::exception& e) {
      withdrawError = base::Error(e.what());
    }
  } else if (record.Type == models::MitigationTypeScrub && scrubbing_ != nullptr) {
    try {
      scrubbing_->WithdrawScrubbing(targetIP);
    } catch (const base::Error& e) {
      withdrawError = e;
    } catch (const std::exception& e) {
      withdrawError = base::Error(e.what());
    }
  }
  if (withdrawError) {
    logger_.Error("Failed to remove mitigation",
                  {logging::String("target_ip", targetIP), logging::Err(*withdrawError)});
  }

  const base::Time now = clock_.Now();
  record.Status = models::MitigationStatusRemoved;
  record.RemovedAt = now;
  record.RemovalReason = reason;
  record.UpdatedAt = now;
  record.LastError.clear();
  active_.erase(it);
  // A failed move is retried: the stored row must not stay "active" (and be
  // restored at the next start) for a mitigation that is gone.
  persistLocked(record, "Failed to move mitigation to history");
  if (onRemoved_) onRemoved_(record);
  logger_.Info("Mitigation removed", {logging::String("target_ip", targetIP), logging::String("reason", reason)});
  if (withdrawError) throw *withdrawError;
  return true;
}

bool Engine::RemoveMitigation(const std::string& targetIP, const std::string& reason) {
  base::MutexLock lock(&activeMu_);
  return removeLocked(targetIP, reason);
}

void Engine::ExecuteUnblock(const std::string& targetIP, const std::string& requestID) {
  RemoveMitigation(targetIP, "unblock:" + requestID);
}

void Engine::WithdrawScrub(const std::string& targetIP) { RemoveMitigation(targetIP, "scrub-ended"); }

bool Engine::RemoveMitigationByID(const std::string& targetIP, const std::string& mitigationID,
                                  const std::string& reason) {
  base::MutexLock lock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it == active_.end() || it->second.ID != mitigationID) return false;
  removeLocked(targetIP, reason);
  return true;
}

std::optional<std::string> Engine::persistLocked(const models::MitigationAction& record, const char* failure) {
  try {
    if (record.Status == models::MitigationStatusActive) {
      mitigationStore_.SaveActive(record);
    } else {
      mitigationStore_.MoveToHistory(record);
    }
  } catch (const std::exception& e) {
    logger_.Error(failure, {logging::String("target_ip", record.TargetIP), logging::Err(e)});
    models::MitigationAction pending = record;
    pending.LastError.clear();
    unsaved_.insert_or_assign(record.ID, std::move(pending));
    return std::string(e.what());
  }
  unsaved_.erase(record.ID);
  return std::nullopt;
}

bool Engine::saveLocked(models::MitigationAction& record, const char* failure) {
  record.LastError.clear();
  if (auto error = persistLocked(record, failure)) {
    record.LastError = "record not saved: " + *error;
    return false;
  }
  return true;
}

size_t Engine::RetryUnsavedRecords() {
  base::MutexLock lock(&activeMu_);
  return retryUnsavedLocked().size();
}

std::vector<models::MitigationAction> Engine::retryUnsavedLocked() {
  std::vector<models::MitigationAction> still;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    models::MitigationAction record = it->second;
    models::MitigationAction* live = nullptr;
    if (record.Status == models::MitigationStatusActive) {
      auto a = active_.find(record.TargetIP);
      if (a == active_.end() || a->second.ID != record.ID) {
        // Removed since: its removal replaced this write with its own.
        it = unsaved_.erase(it);
        continue;
      }
      live = &a->second;
      record = *live;
      record.LastError.clear();
    }
    try {
      if (live != nullptr) {
        mitigationStore_.SaveActive(record);
      } else {
        mitigationStore_.MoveToHistory(record);
      }
    } catch (const std::exception& e) {
      logger_.Debug("Mitigation record still unsaved",
                    {logging::String("target_ip", record.TargetIP), logging::Err(e)});
      still.push_back(std::move(record));
      ++it;
      continue;
    }
    if (live != nullptr) live->LastError.clear();
    logger_.Info("Saved mitigation record after an earlier failure",
                 {logging::String("target_ip", record.TargetIP), logging::String("status", record.Status)});
    it = unsaved_.erase(it);
  }
  return still;
}

bool Engine::ExtendExpiry(const std::string& targetIP, const std::string& mitigationID, base::Time expiresAt) {
  base::MutexLock lock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it == active_.end() || it->second.ID != mitigationID) return false;
  it->second.ExpiresAt = expiresAt;
  it->second.UpdatedAt = clock_.Now();
  restoredIDs_.erase(mitigationID);
  saveLocked(it->second, "Failed to save extended mitigation expiry");
  return true;
}

bool Engine::AdoptMitigation(const std::string& targetIP, const std::string& mitigationID, const std::string& attackID,
                             const std::string& createdBy, base::Time expiresAt) {
  base::MutexLock lock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it == active_.end() || it->second.ID != mitigationID) return false;
  models::MitigationAction& m = it->second;
  if (!m.AttackID.empty()) m.AttackID = attackID;  // only scrubs name their attack
  m.CreatedBy = createdBy;
  m.ExpiresAt = expiresAt;
  m.UpdatedAt = clock_.Now();
  restoredIDs_.erase(mitigationID);
  saveLocked(m, "Failed to save adopted mitigation");
  logger_.Info("Mitigation adopted by attack",
               {logging::String("target_ip", targetIP), logging::String("mitigation_id", mitigationID),
                logging::String("attack_id", attackID)});
  return true;
}

std::vector<models::MitigationAction> Engine::RestoredMitigations(
    const std::function<bool(const models::MitigationAction&)>& pick) const {
  base::ReaderMutexLock lock(&activeMu_);
  std::vector<models::MitigationAction> out;
  for (const auto& [target, m] : active_) {
    if (restoredIDs_.contains(m.ID) && pick(m)) out.push_back(m);
  }
  return out;
}

bool Engine::KeepRestored(const std::string& targetIP, base::Time renewBefore, base::Time expiresAt) {
  base::MutexLock lock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it == active_.end() || !restoredIDs_.contains(it->second.ID)) return false;
  models::MitigationAction& m = it->second;
  if (m.ExpiresAt && *m.ExpiresAt >= renewBefore) return true;
  m.ExpiresAt = expiresAt;
  m.UpdatedAt = clock_.Now();
  saveLocked(m, "Failed to save extended mitigation expiry");
  return true;
}

bool Engine::RemoveRestored(const std::string& targetIP,
                            const std::function<std::string(const models::MitigationAction&)>& reason) {
  base::MutexLock lock(&activeMu_);
  auto it = active_.find(targetIP);
  if (it == active_.end() || !restoredIDs_.contains(it->second.ID)) return false;
  removeLocked(targetIP, reason(it->second));
  return true;
}

std::vector<models::MitigationAction> Engine::GetActiveMitigations() const {
  base::ReaderMutexLock lock(&activeMu_);
  std::vector<models::MitigationAction> out;
  out.reserve(active_.size());
  for (const auto& [target, m] : active_) out.push_back(m);
  return out;
}

std::vector<models::MitigationAction> Engine::ListActive() const {
  std::vector<models::MitigationAction> out = GetActiveMitigations();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID < b.ID;
  });
  return out;
}

std::optional<models::MitigationAction> Engine::GetActive(const std::string& id) const {
  base::ReaderMutexLock lock(&activeMu_);
  for (const auto& [target, m] : active_) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

RouteState Engine::Route(const models::MitigationAction& record) const {
  base::ReaderMutexLock lock(&activeMu_);
  auto it = active_.find(record.TargetIP);
  if (it == active_.end() || it->second.ID != record.ID || bgp_ == nullptr) return RouteState::NotAnnounced;
  const models::MitigationAction& m = it->second;
  if (m.Type == models::MitigationTypeScrub) {
    if (scrubbing_ == nullptr) return RouteState::NotAnnounced;
  } else if (m.Type == models::MitigationTypeFilter) {
    base::ReaderMutexLock blockedLock(&blockedSourcesMu_);
    auto b = blockedSources_.find(m.TargetIP);
    if (b == blockedSources_.end() || b->second.empty()) return RouteState::NotAnnounced;
  } else if (m.Type != models::MitigationTypeNullRoute) {
    return RouteState::NotAnnounced;
  }
  return bgp_->IsEstablished() ? RouteState::Announced : RouteState::AwaitingSession;
}

std::vector<std::string> Engine::BlockedSources(const std::string& targetIP) const {
  base::ReaderMutexLock lock(&blockedSourcesMu_);
  auto it = blockedSources_.find(targetIP);
  return it == blockedSources_.end() ? std::vector<std::string>{} : it->second;
}

void Engine::ApplyInitialState(const std::map<std::string, std::string>* blocks,
                               const std::map<std::string, std::string>* protectionModes) {
  logger_.Info("Applying initial state from Redis",
               {logging::Int("blocks", blocks ? static_cast<int64_t>(blocks->size()) : 0),
                logging::Int("protection_modes", protectionModes ? static_cast<int64_t>(protectionModes->size()) : 0)});
}

void Engine::SweepExpired() {
  base::MutexLock lock(&activeMu_);
  const base::Time now = clock_.Now();
  std::vector<std::string> expired;
  for (const auto& [target, m] : active_) {
    if (m.IsExpired(now)) expired.push_back(target);
  }
  for (const auto& target : expired) {
    logger_.Info("Mitigation expired", {logging::String("target_ip", target)});
    try {
      removeLocked(target, "expired");
    } catch (const std::exception&) {
      // removeLocked logged the failed withdrawal; the record is gone.
    }
  }
}

void Engine::sweepLoop(std::stop_token stop) {
  base::RunEvery(std::move(stop), kExpirySweepInterval, [this] {
    try {
      RetryUnsavedRecords();
      SweepExpired();
    } catch (const std::exception& e) {
      logger_.Error("Mitigation expiry sweep failed", {logging::Err(e)});
    }
  });
}

std::vector<models::MitigationAction> ActiveMitigations(const Engine* engine, storage::MitigationStorer* store) {
  if (engine != nullptr) return engine->ListActive();
  if (store != nullptr) return store->ListActive();
  return {};
}

}  // namespace torvane::mitigation
