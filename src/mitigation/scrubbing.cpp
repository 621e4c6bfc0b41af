#include "mitigation/scrubbing.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/error.h"
#include "base/periodic.h"
#include "base/time.h"

namespace torvane::mitigation {

ScrubbingEngine::ScrubbingEngine(const config::ScrubbingConfig& cfg, logging::Logger logger, BGPSpeaker& bgp,
                                 const ScrubRuleGenerator& ruleGen, storage::ScrubRuleStorer& scrubStore,
                                 const WhitelistMatcher* whitelist, base::Clock& clock)
    : cfg_(std::make_shared<const config::ScrubbingConfig>(cfg)),
      logger_(std::move(logger)),
      bgp_(bgp),
      ruleGen_(ruleGen),
      scrubStore_(scrubStore),
      whitelist_(whitelist),
      clock_(clock) {}

ScrubbingEngine::~ScrubbingEngine() { Stop(); }

base::Duration ScrubbingEngine::MaintenanceInterval() const {
  const int64_t sec = cfg_.load()->RefreshInterval;
  return sec < 1 ? std::chrono::seconds(10) : base::ClampedSpan(sec, std::chrono::seconds(1));
}

void ScrubbingEngine::UpdateConfig(const config::ScrubbingConfig& cfg) {
  cfg_.store(std::make_shared<const config::ScrubbingConfig>(cfg));
}

void ScrubbingEngine::Start(bool startTask) {
  std::vector<models::ScrubRule> stored;
  bool listed = true;
  try {
    stored = scrubStore_.ListActive();  // newest first
  } catch (const std::exception& e) {
    listed = false;
    logger_.Warn("Failed to restore active scrub rules", {logging::Err(e)});
  }
  if (listed) {
    // The speaker's book is empty after a start: announce the restored rules
    // again so that what the store calls active is on the routers. Of two
    // rules of one name for a target the newest stands; the older is ended.
    base::MutexLock lock(&mu_);
    const base::Time now = clock_.Now();
    size_t count = 0;
    std::unordered_map<std::string, std::unordered_set<std::string>> names;
    for (auto& rule : stored) {
      if (!names[rule.TargetIP].insert(rule.RuleName).second) {
        endRuleLocked(rule, now, /*withdraw=*/false);
        continue;
      }
      if (!base::IsZero(rule.ExpiresAt) && rule.ExpiresAt < now) {
        // Expired while the node was down: nothing to put back.
        endRuleLocked(rule, now, /*withdraw=*/false);
        logger_.Info("Expired scrub rule removed", {logging::String("rule", rule.RuleName)});
        continue;
      }
      try {
        bgp_.AddFlowSpec(rule);
      } catch (const std::exception& e) {
        logger_.Warn("Failed to re-announce restored scrub rule",
                     {logging::String("rule", rule.RuleName), logging::Err(e)});
        endRuleLocked(rule, now, /*withdraw=*/false);
        continue;
      }
      activeRules_[rule.TargetIP].push_back(rule);
      count++;
    }
    if (count > 0) logger_.Info("Restored active scrub rules", {logging::Int("count", static_cast<int64_t>(count))});
  }

  if (startTask && !task_.joinable()) {
    task_ = std::jthread([this](std::stop_token stop) { maintenanceLoop(std::move(stop)); });
  }
  const auto cfg = cfg_.load();
  logger_.Info("Scrubbing engine started", {logging::Int("refresh_interval", cfg->RefreshInterval),
                                            logging::Int("stale_after_sec", cfg->StaleAfterSec)});
}

void ScrubbingEngine::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void ScrubbingEngine::maintenanceLoop(std::stop_token stop) {
  base::RunEvery(
      std::move(stop), [this] { return MaintenanceInterval(); },
      [this] {
        try {
          CheckExpired();
        } catch (const std::exception& e) {
          logger_.Error("Scrub rule expiry check failed", {logging::Err(e)});
        }
      });
}

// Marks a rule removed and writes it; withdraws its path first when asked.
void ScrubbingEngine::endRuleLocked(models::ScrubRule& rule, base::Time now, bool withdraw) {
  if (withdraw) {
    try {
      bgp_.RemovePath(rule.RuleName);
    } catch (const std::exception& e) {
      logger_.Error("Failed to withdraw FlowSpec", {logging::String("rule", rule.RuleName), logging::Err(e)});
    }
  }
  rule.Status = models::ScrubStatusRemoved;
  rule.UpdatedAt = now;
  try {
    scrubStore_.Update(rule);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to update scrub rule", {logging::String("rule", rule.RuleName), logging::Err(e)});
  }
}

size_t ScrubbingEngine::ApplyScrubbing(const models::Attack& attack) {
  const auto cfg = cfg_.load();
  base::MutexLock lock(&mu_);
  std::vector<models::ScrubRule> candidates = ruleGen_.GenerateRules(attack);

  // The later of two rules of one name stands for it.
  std::vector<models::ScrubRule>& current = activeRules_[attack.TargetIP];
  std::unordered_map<std::string, models::ScrubRule> existing;
  std::vector<std::string> existingOrder;
  for (const auto& r : current) {
    if (!existing.contains(r.RuleName)) existingOrder.push_back(r.RuleName);
    existing.insert_or_assign(r.RuleName, r);
  }

  const base::Time now = clock_.Now();
  const auto ttl = base::ClampedSpan(cfg->DefaultTTLMin, std::chrono::minutes(1));
  std::vector<models::ScrubRule> next;
  std::unordered_set<std::string> named;  // names already in `next`

  for (auto& cand : candidates) {
    // A second candidate of one name would re-book the name and leave the
    // first path announced with nothing to withdraw it.
    if (!named.insert(cand.RuleName).second) continue;
    if (auto it = existing.find(cand.RuleName); it != existing.end()) {
      models::ScrubRule rule = std::move(it->second);
      existing.erase(it);
      refreshRuleLocked(rule, attack.ID, now, ttl);
      next.push_back(std::move(rule));
    } else if (announceRuleLocked(cand)) {
      next.push_back(std::move(cand));
    } else {
      named.erase(cand.RuleName);
    }
  }

  keepFreshRulesLocked(existing, existingOrder, now, base::ClampedSpan(cfg->StaleAfterSec, std::chrono::seconds(1)),
                       next);

  // A negative cap allows no rule at all.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(cfg->MaxRulesPerDest, 0));
  if (next.size() > cap) {
    for (size_t i = cap; i < next.size(); ++i) endRuleLocked(next[i], now, /*withdraw=*/true);
    next.resize(cap);
  }

  const size_t active = next.size();
  if (next.empty()) {
    activeRules_.erase(attack.TargetIP);
  } else {
    current = std::move(next);
  }
  logger_.Info("Scrubbing applied", {logging::String("target_ip", attack.TargetIP),
                                     logging::Int("active_rules", static_cast<int64_t>(active)),
                                     logging::Int("vectors", static_cast<int64_t>(attack.Vectors.size()))});
  return active;
}

// A rule the attack still calls for: its path stays announced and its
// expiry moves on.
void ScrubbingEngine::refreshRuleLocked(models::ScrubRule& rule, const std::string& attackID, base::Time now,
                                        base::Duration ttl) {
  rule.RefreshedAt = now;
  rule.ExpiresAt = base::SaturatingAdd(now, ttl);
  rule.UpdatedAt = now;
  rule.AttackID = attackID;
  // The rule stays active in memory; the next refresh writes it again.
  logging::CarryOn(logger_, logging::Level::Warn, "Failed to update scrub rule", [&] { scrubStore_.Update(rule); },
                   {logging::String("rule", rule.RuleName)});
}

// Announces a new rule and stores it; false when the speaker refused it,
// and then the rule is not active. A rule on the routers but not in the
// store still counts as active.
bool ScrubbingEngine::announceRuleLocked(models::ScrubRule& rule) {
  try {
    rule.PathUUID = bgp_.AddFlowSpec(rule);
  } catch (const std::exception& e) {
    logger_.Error("Failed to add FlowSpec rule", {logging::String("rule", rule.RuleName), logging::Err(e)});
    return false;
  }
  try {
    scrubStore_.Save(rule);
  } catch (const std::exception& e) {
    logger_.Error("Failed to save scrub rule", {logging::Err(e)});
  }
  return true;
}

// The target's rules the attack no longer calls for, in their order: kept
// until they go unrefreshed for staleAfter, then withdrawn and ended.
void ScrubbingEngine::keepFreshRulesLocked(std::unordered_map<std::string, models::ScrubRule>& existing,
                                           const std::vector<std::string>& order, base::Time now,
                                           base::Duration staleAfter, std::vector<models::ScrubRule>& next) {
  for (const auto& name : order) {
    auto it = existing.find(name);
    if (it == existing.end()) continue;
    models::ScrubRule& rule = it->second;
    if (now - rule.RefreshedAt > staleAfter) {
      endRuleLocked(rule, now, /*withdraw=*/true);
      logger_.Info("Stale scrub rule removed", {logging::String("rule", rule.RuleName)});
    } else {
      next.push_back(std::move(rule));
    }
  }
}

void ScrubbingEngine::WithdrawScrubbing(const std::string& targetIP) {
  base::MutexLock lock(&mu_);
  std::optional<base::Error> lastError;
  size_t removed = 0;
  const base::Time now = clock_.Now();
  if (auto it = activeRules_.find(targetIP); it != activeRules_.end()) {
    for (auto& rule : it->second) {
      try {
        bgp_.RemovePath(rule.RuleName);
      } catch (const std::exception& e) {
        logger_.Error("Failed to withdraw FlowSpec", {logging::String("rule", rule.RuleName), logging::Err(e)});
        lastError = base::Error(e.what());
      }
      endRuleLocked(rule, now, /*withdraw=*/false);
    }
    removed = it->second.size();
    activeRules_.erase(it);
  }
  logger_.Info("Scrubbing withdrawn",
               {logging::String("target_ip", targetIP), logging::Int("rules_removed", static_cast<int64_t>(removed))});
  if (lastError) throw *lastError;
}

void ScrubbingEngine::CheckExpired() {
  std::vector<models::ScrubRule> expired;
  if (!logging::CarryOn(logger_, logging::Level::Warn, "Failed to read expired scrub rules",
                        [&] { expired = scrubStore_.GetExpired(); })) {
    return;  // the next pass asks again
  }
  if (expired.empty()) return;

  base::MutexLock lock(&mu_);
  const base::Time now = clock_.Now();
  for (auto& stored : expired) {
    auto tit = activeRules_.find(stored.TargetIP);
    std::vector<models::ScrubRule>* list = tit == activeRules_.end() ? nullptr : &tit->second;
    auto byID = list == nullptr ? std::vector<models::ScrubRule>::iterator{}
                                : std::find_if(list->begin(), list->end(),
                                               [&](const models::ScrubRule& r) { return r.ID == stored.ID; });
    const bool inMemory = list != nullptr && byID != list->end();
    if (inMemory && byID->ExpiresAt >= now) {
      continue;  // refreshed since the store was read
    }
    // A rule only the store still lists may share its name with a live rule
    // of the target: then its name must not be withdrawn.
    bool nameLive = false;
    if (!inMemory && list != nullptr) {
      nameLive = std::any_of(list->begin(), list->end(),
                             [&](const models::ScrubRule& r) { return r.RuleName == stored.RuleName; });
    }
    models::ScrubRule rule = inMemory ? *byID : stored;
    endRuleLocked(rule, now, /*withdraw=*/!nameLive);
    if (inMemory) {
      list->erase(byID);
      if (list->empty()) activeRules_.erase(tit);
    }
    logger_.Info("Expired scrub rule removed", {logging::String("rule", rule.RuleName)});
  }
}

size_t ScrubbingEngine::ActiveRuleCount() const {
  base::ReaderMutexLock lock(&mu_);
  size_t n = 0;
  for (const auto& [t, rules] : activeRules_) n += rules.size();
  return n;
}

std::vector<std::string> ScrubbingEngine::Targets() const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<std::string> out;
  out.reserve(activeRules_.size());
  for (const auto& [t, rules] : activeRules_) out.push_back(t);
  return out;
}

std::vector<models::ScrubRule> ScrubbingEngine::ActiveRules(const std::string& targetIP) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = activeRules_.find(targetIP);
  return it == activeRules_.end() ? std::vector<models::ScrubRule>{} : it->second;
}

}  // namespace torvane::mitigation
