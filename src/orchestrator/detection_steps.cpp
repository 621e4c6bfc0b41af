// The start steps of detection: the engine with its rule enforcer, trackers,
// baseline persistence, profile cache, protected scope and attack
// callbacks; then the service signatures, auto-profiler and AI classifier.
#include "detection/ai_classifier.h"
#include "detection/auto_profiler.h"
#include "detection/engine.h"
#include "detection/patterns.h"
#include "detection/persistence.h"
#include "detection/reputation.h"
#include "detection/rules.h"
#include "detection/service_profiles.h"
#include "detection/temporal.h"
#include "detection/traffic_classifier.h"
#include "ipfix/network_matcher.h"
#include "orchestrator/orchestrator.h"
#include "storage/baselines_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::orchestrator {

// Detection's scope of protected prefixes (modes "standard" and "scrub"),
// rebuilt from the store as a whole and swapped in; a store that cannot be
// read leaves the table as it was until the next change.
void Orchestrator::refreshProtectedScope() {
  if (!protectedScope_ || !protectedStore_) return;
  // Serialised, so the last refresh installs what the store held after the
  // last change.
  std::lock_guard lock(protectedScopeMu_);
  std::vector<std::string> cidrs;
  try {
    for (const auto& p : protectedStore_->List()) {
      if (p.IsProtected()) cidrs.push_back(p.Prefix);
    }
  } catch (const std::exception& e) {
    logger_.Warn("Failed to list protected prefixes for detection", {logging::Err(e)});
    return;
  }
  protectedScope_->UpdatePrefixes(cidrs);
}

// "detection" and detection.enabled
void Orchestrator::initDetection() {
  if (!needsComponent("detection")) return;
  closePreviousRunAttacks();
  if (!cfg_->Detection.Enabled) return;
  detectionEngine_ = std::make_unique<detection::Engine>(cfg_->Detection, logger_, clock_);
  // The first window already sees the stored rules.
  ruleEnforcer_ = std::make_shared<detection::RuleEnforcer>(*ruleStore_, logger_, clock_);
  ruleEnforcer_->refresh();
  ruleEnforcer_->Start();
  detectionEngine_->SetRuleEnforcer(ruleEnforcer_);
  temporalTracker_ = std::make_shared<detection::TemporalTracker>(cfg_->Detection.BaselineAlpha, clock_);
  detectionEngine_->SetTemporalTracker(temporalTracker_);
  reputationTracker_ = std::make_shared<detection::ReputationTracker>(logger_, clock_);
  detectionEngine_->SetReputationTracker(reputationTracker_);
  patternMatcher_ = std::make_shared<detection::PatternMatcher>(detection::PatternMatcher::kDefaultMaxSignatures, logger_);
  detectionEngine_->SetPatternMatcher(patternMatcher_);
  if (cfg_->Detection.BaselinePersistence) {
    baselineStore_ = std::make_unique<storage::BaselineDBStore>(*db_);
    baselinePersistence_ = std::make_unique<detection::BaselinePersistence>(
        detectionEngine_->Baselines(), *baselineStore_, logger_, cfg_->Detection.BaselineSaveInterval,
        cfg_->Detection.BaselineMaxAgeHours, clock_);
    baselinePersistence_->LoadBaselines();
    baselinePersistence_->Start();
  }
  serviceProfileCache_ = std::make_shared<detection::ServiceProfileCache>(
      *serviceProfileStore_, [engine = detectionEngine_.get()] { return engine->Settings(); }, logger_);
  serviceProfileCache_->Start();
  detectionEngine_->SetServiceProfileCache(serviceProfileCache_);
  wireAttackDetectedHandler();
  wireAttackUpdatedHandler();
  wireAttackEndedHandler();
  limitRestoredAttackMitigations();
  // Every later save or delete of a protected prefix, by any writer,
  // rebuilds the scope's table.
  protectedScope_ = std::make_shared<ipfix::NetworkMatcher>();
  refreshProtectedScope();
  protectedStore_->SetChangeListener([this] { refreshProtectedScope(); });
  detectionEngine_->SetDetectionScope(networkMatcher_, protectedScope_);
  detectionEngine_->Start();
  logger_.Info("Detection engine started");
}

// "signatures" and detection engine built
void Orchestrator::initSignatures() {
  if (!needsComponent("signatures") || !detectionEngine_) return;
  const config::SignatureConfig& sigCfg = cfg_->Signatures;
  sigStore_ = std::make_unique<storage::TrafficSignatureDBStore>(*db_, clock_);
  obsStore_ = std::make_unique<storage::TrafficObservationDBStore>(*db_, clock_);
  trafficClassifier_ = std::make_shared<detection::TrafficClassifier>(logger_, clock_);
  trafficClassifier_->LoadFromStore(*sigStore_);
  detectionEngine_->SetTrafficClassifier(trafficClassifier_);
  autoProfiler_ = std::make_unique<detection::AutoProfiler>(*trafficClassifier_, *serviceProfileStore_,
                                                            obsStore_.get(), logger_,
                                                            detection::ProfileTTLFromDays(sigCfg.ProfileTTLDays), clock_);
  autoProfiler_->Start();
  if (sigCfg.AIEnabled && !sigCfg.AIAPIKey.empty()) {
    aiClassifier_ = std::make_unique<detection::AIClassifier>(*trafficClassifier_, *sigStore_, logger_, sigCfg, clock_);
    aiClassifier_->Start();
  }
  logger_.Info("Traffic signature classification enabled",
               {logging::Bool("ai_enabled", aiClassifier_ != nullptr), logging::Int("profile_ttl_days", sigCfg.ProfileTTLDays)});
}

}  // namespace torvane::orchestrator
