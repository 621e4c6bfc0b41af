// The start steps of the recorders: the traffic history, then the
// per-address stores with the rule-hit counter, per-IP history and
// bandwidth recorders.
#include "detection/rules.h"
#include "ipfix/tracker.h"
#include "orchestrator/orchestrator.h"
#include "recorders/bandwidth_accounting.h"
#include "recorders/history.h"
#include "recorders/ip_history_recorder.h"
#include "recorders/rule_stats.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/protected_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/traffic_history.h"

namespace torvane::orchestrator {

// flow tracker built (the mode is not asked)
void Orchestrator::initTrafficHistory() {
  if (!flows_.flowTracker) return;
  storage_.trafficHistoryStore = std::make_unique<storage::TrafficHistoryStore>(*storage_.db, clock_);
  recorders_.trafficHistoryRecorder = std::make_unique<recorders::TrafficHistoryRecorder>(
      *storage_.trafficHistoryStore, *flows_.flowTracker, detection_.detectionEngine.get(), logger_, clock_);
  recorders_.trafficHistoryRecorder->Start();
}

// "isp_intelligence": the per-address stores, rule hits, per-IP history and
// bandwidth
void Orchestrator::initISPIntelligence() {
  if (!needsComponent("isp_intelligence")) return;
  storage::Database& db = *storage_.db;
  storage_.ipTrafficHistoryStore = std::make_unique<storage::IPTrafficHistoryStore>(db, clock_);
  storage_.ipLabelStore = std::make_unique<storage::IPLabelDBStore>(db, clock_);
  storage_.ruleHitStatsStore = std::make_unique<storage::RuleHitStatsDBStore>(db, clock_);
  storage_.ipBandwidthStore = std::make_unique<storage::IPBandwidthDBStore>(db, clock_);

  if (cfg_->Detection.Enabled && detection_.ruleEnforcer) {
    recorders_.ruleHitCounter =
        std::make_shared<recorders::RuleHitCounter>(*storage_.ruleHitStatsStore, logger_, clock_);
    detection_.ruleEnforcer->SetHitCounter(recorders_.ruleHitCounter);
    recorders_.ruleHitCounter->Start();
  }
  if (flows_.flowTracker && cfg_->IPHistory.Enabled) {
    recorders_.ipHistoryRecorder = std::make_unique<recorders::IPHistoryRecorder>(
        *storage_.ipTrafficHistoryStore, storage_.ipLabelStore.get(), *flows_.flowTracker,
        detection_.detectionEngine.get(), storage_.protectedStore.get(), logger_,
        [store = store_] { return store->Current()->IPHistory; }, clock_);
    recorders_.ipHistoryRecorder->Start();
  }
  if (flows_.flowTracker) {
    recorders_.bandwidthAccountant = std::make_unique<recorders::BandwidthAccountant>(
        *storage_.ipBandwidthStore, *flows_.flowTracker, logger_, clock_);
    recorders_.bandwidthAccountant->Start();
  }
}

}  // namespace torvane::orchestrator
