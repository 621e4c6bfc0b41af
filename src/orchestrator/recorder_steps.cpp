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
  if (!flowTracker_) return;
  trafficHistoryStore_ = std::make_unique<storage::TrafficHistoryStore>(*db_, clock_);
  trafficHistoryRecorder_ = std::make_unique<recorders::TrafficHistoryRecorder>(
      *trafficHistoryStore_, *flowTracker_, detectionEngine_.get(), logger_, clock_);
  trafficHistoryRecorder_->Start();
}

// "isp_intelligence": the per-address stores, rule hits, per-IP history and
// bandwidth
void Orchestrator::initISPIntelligence() {
  if (!needsComponent("isp_intelligence")) return;
  storage::Database& db = *db_;
  ipTrafficHistoryStore_ = std::make_unique<storage::IPTrafficHistoryStore>(db, clock_);
  ipLabelStore_ = std::make_unique<storage::IPLabelDBStore>(db, clock_);
  ruleHitStatsStore_ = std::make_unique<storage::RuleHitStatsDBStore>(db, clock_);
  ipBandwidthStore_ = std::make_unique<storage::IPBandwidthDBStore>(db, clock_);

  if (cfg_->Detection.Enabled && ruleEnforcer_) {
    ruleHitCounter_ = std::make_shared<recorders::RuleHitCounter>(*ruleHitStatsStore_, logger_, clock_);
    ruleEnforcer_->SetHitCounter(ruleHitCounter_);
    ruleHitCounter_->Start();
  }
  if (flowTracker_ && cfg_->IPHistory.Enabled) {
    ipHistoryRecorder_ = std::make_unique<recorders::IPHistoryRecorder>(
        *ipTrafficHistoryStore_, ipLabelStore_.get(), *flowTracker_, detectionEngine_.get(), protectedStore_.get(),
        logger_, [store = store_] { return store->Current()->IPHistory; }, clock_);
    ipHistoryRecorder_->Start();
  }
  if (flowTracker_) {
    bandwidthAccountant_ =
        std::make_unique<recorders::BandwidthAccountant>(*ipBandwidthStore_, *flowTracker_, logger_, clock_);
    bandwidthAccountant_->Start();
  }
}

}  // namespace torvane::orchestrator
