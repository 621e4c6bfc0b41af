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
  if (!detection_.protectedScope || !storage_.protectedStore) return;
  // Serialised, so the last refresh installs what the store held after the
  // last change.
  base::MutexLock lock(&detection_.protectedScopeMu);
  std::vector<std::string> cidrs;
  try {
    for (const auto& p : storage_.protectedStore->List()) {
      if (p.IsProtected()) cidrs.push_back(p.Prefix);
    }
  } catch (const std::exception& e) {
    logger_.Warn("Failed to list protected prefixes for detection", {logging::Err(e)});
    return;
  }
  detection_.protectedScope->UpdatePrefixes(cidrs);
}

// "detection" and detection.enabled
void Orchestrator::initDetection() {
  if (!needsComponent("detection")) return;
  closePreviousRunAttacks();
  if (!cfg_->Detection.Enabled) return;
  detection_.detectionEngine = std::make_unique<detection::Engine>(cfg_->Detection, logger_, clock_);
  // The first window already sees the stored rules.
  detection_.ruleEnforcer = std::make_shared<detection::RuleEnforcer>(*storage_.ruleStore, logger_, clock_);
  detection_.ruleEnforcer->refresh();
  detection_.ruleEnforcer->Start();
  detection_.detectionEngine->SetRuleEnforcer(detection_.ruleEnforcer);
  detection_.temporalTracker = std::make_shared<detection::TemporalTracker>(cfg_->Detection.BaselineAlpha, clock_);
  detection_.detectionEngine->SetTemporalTracker(detection_.temporalTracker);
  detection_.reputationTracker = std::make_shared<detection::ReputationTracker>(logger_, clock_);
  detection_.detectionEngine->SetReputationTracker(detection_.reputationTracker);
  detection_.patternMatcher =
      std::make_shared<detection::PatternMatcher>(detection::PatternMatcher::kDefaultMaxSignatures, logger_);
  detection_.detectionEngine->SetPatternMatcher(detection_.patternMatcher);
  if (cfg_->Detection.BaselinePersistence) {
    storage_.baselineStore = std::make_unique<storage::BaselineDBStore>(*storage_.db);
    detection_.baselinePersistence = std::make_unique<detection::BaselinePersistence>(
        detection_.detectionEngine->Baselines(), *storage_.baselineStore, logger_, cfg_->Detection.BaselineSaveInterval,
        cfg_->Detection.BaselineMaxAgeHours, clock_);
    detection_.baselinePersistence->LoadBaselines();
    detection_.baselinePersistence->Start();
  }
  detection_.serviceProfileCache = std::make_shared<detection::ServiceProfileCache>(
      *storage_.serviceProfileStore, [engine = detection_.detectionEngine.get()] { return engine->Settings(); },
      logger_);
  detection_.serviceProfileCache->Start();
  detection_.detectionEngine->SetServiceProfileCache(detection_.serviceProfileCache);
  initAttackEvents();
  wireAttackDetectedHandler();
  wireAttackUpdatedHandler();
  wireAttackEndedHandler();
  holdRestoredAttackMitigations();
  // Every later save or delete of a protected prefix, by any writer,
  // rebuilds the scope's table.
  detection_.protectedScope = std::make_shared<ipfix::NetworkMatcher>();
  refreshProtectedScope();
  storage_.protectedStore->SetChangeListener([this] { refreshProtectedScope(); });
  detection_.detectionEngine->SetDetectionScope(storage_.networkMatcher, detection_.protectedScope);
  detection_.detectionEngine->Start();  // logs its start, with its settings
}

// "signatures" and detection engine built
void Orchestrator::initSignatures() {
  if (!needsComponent("signatures") || !detection_.detectionEngine) return;
  const config::SignatureConfig& sigCfg = cfg_->Signatures;
  storage_.sigStore = std::make_unique<storage::TrafficSignatureDBStore>(*storage_.db, clock_);
  storage_.obsStore = std::make_unique<storage::TrafficObservationDBStore>(*storage_.db, clock_);
  detection_.trafficClassifier = std::make_shared<detection::TrafficClassifier>(logger_, clock_);
  detection_.trafficClassifier->LoadFromStore(*storage_.sigStore);
  detection_.detectionEngine->SetTrafficClassifier(detection_.trafficClassifier);
  detection_.autoProfiler = std::make_unique<detection::AutoProfiler>(
      *detection_.trafficClassifier, *storage_.serviceProfileStore, storage_.obsStore.get(), logger_,
      detection::ProfileTTLFromDays(sigCfg.ProfileTTLDays), clock_);
  detection_.autoProfiler->Start();
  if (sigCfg.AIEnabled && !sigCfg.AIAPIKey.empty()) {
    detection_.aiClassifier = std::make_unique<detection::AIClassifier>(*detection_.trafficClassifier,
                                                                        *storage_.sigStore, logger_, sigCfg, clock_);
    detection_.aiClassifier->Start();
  }
  logger_.Info("Traffic signature classification enabled",
               {logging::Bool("ai_enabled", detection_.aiClassifier != nullptr),
                logging::Int("profile_ttl_days", sigCfg.ProfileTTLDays)});
}

}  // namespace torvane::orchestrator
