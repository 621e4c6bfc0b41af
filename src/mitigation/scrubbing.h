// Keeps the FlowSpec scrub rules of every scrubbed target in step with its
// attack: refreshes rules already announced, announces and stores new ones,
// withdraws rules that were not refreshed for a while, caps the rules per
// target, and withdraws rules whose time to live ran out.
//
// One lock (mu_) guards the rule table and serialises every operation that
// announces or withdraws; it is taken after the mitigation engine's lock and
// before the speaker's own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"
#include "log/logger.h"
#include "mitigation/bgp_speaker.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/whitelist.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "storage/interfaces.h"

namespace torvane::mitigation {

class ScrubbingEngine {
 public:
  // The settings are copied; UpdateConfig replaces them. The speaker,
  // generator and store must outlive the engine.
  ScrubbingEngine(const config::ScrubbingConfig& cfg, logging::Logger logger, BGPSpeaker& bgp,
                  const ScrubRuleGenerator& ruleGen, storage::ScrubRuleStorer& scrubStore,
                  const WhitelistMatcher* whitelist, base::Clock& clock = base::SystemClock::Instance());
  ~ScrubbingEngine();
  ScrubbingEngine(const ScrubbingEngine&) = delete;
  ScrubbingEngine& operator=(const ScrubbingEngine&) = delete;

  // Restores the stored active rules and announces them again (a rule the
  // speaker refuses, or whose expiry has passed, is ended in the store),
  // then starts the maintenance
  // task unless startTask is false (tests call CheckExpired themselves).
  void Start(bool startTask = true);
  void Stop();

  // Reconciles the target's rules with the attack. Never fails; returns the
  // number of rules active for the target afterwards.
  size_t ApplyScrubbing(const models::Attack& attack);
  // Withdraws and ends every rule of the target; throws the last withdrawal
  // error after all of them were ended.
  void WithdrawScrubbing(const std::string& targetIP);

  size_t ActiveRuleCount() const;
  // The targets that have active rules.
  std::vector<std::string> Targets() const;
  // Copies of the target's active rules, in list order.
  std::vector<models::ScrubRule> ActiveRules(const std::string& targetIP) const;

  // One maintenance pass: withdraws and ends the rules whose expiry passed.
  void CheckExpired();
  // The maintenance period: refresh_interval seconds, 10 when below one.
  base::Duration MaintenanceInterval() const;

  // Replaces the settings; the next operation and maintenance pass use them.
  void UpdateConfig(const config::ScrubbingConfig& cfg);

 private:
  void endRuleLocked(models::ScrubRule& rule, base::Time now, bool withdraw) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The steps of ApplyScrubbing.
  void refreshRuleLocked(models::ScrubRule& rule, const std::string& attackID, base::Time now, base::Duration ttl)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool announceRuleLocked(models::ScrubRule& rule) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void keepFreshRulesLocked(std::unordered_map<std::string, models::ScrubRule>& existing,
                            const std::vector<std::string>& order, base::Time now, base::Duration staleAfter,
                            std::vector<models::ScrubRule>& next) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void maintenanceLoop(std::stop_token stop);

  std::atomic<std::shared_ptr<const config::ScrubbingConfig>> cfg_;
  logging::Logger logger_;
  BGPSpeaker& bgp_;
  const ScrubRuleGenerator& ruleGen_;
  storage::ScrubRuleStorer& scrubStore_;
  [[maybe_unused]] const WhitelistMatcher* whitelist_;
  base::Clock& clock_;

  // After the mitigation engine's active table, before the BGP speaker's
  // path book.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::vector<models::ScrubRule>> activeRules_ ABSL_GUARDED_BY(mu_);

  std::jthread task_;
};

}  // namespace torvane::mitigation
