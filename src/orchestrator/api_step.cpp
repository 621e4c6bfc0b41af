// The start step of the API server, last of the start sequence, and its stop.
#include "api/server.h"
#include "ipfix/network_matcher.h"
#include "orchestrator/orchestrator.h"
#include "storage/api_keys_db.h"
#include "storage/attacks_db.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/mitigations_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/rules_db.h"
#include "storage/scrub_rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/traffic_history.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"
#include "storage/users_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"
#include "web/session.h"

namespace torvane::orchestrator {

void Orchestrator::initAPI() {
  std::vector<api::ServerOption> opts;
  opts.push_back(api::WithVersion(version_));
  opts.push_back(api::WithProtected(protectedStore_.get()));
  opts.push_back(api::WithUsers(userStore_.get()));
  opts.push_back(api::WithConfigPath(configPath_));
  opts.push_back(api::WithMode(mode_));
  opts.push_back(api::WithAttacks(attackStore_.get()));
  opts.push_back(api::WithRules(ruleStore_.get()));
  if (webhookMgr_) opts.push_back(api::WithWebhooks(webhookStore_.get(), webhookMgr_.get()));
  if (collector_ || detectionEngine_) opts.push_back(api::WithIPFIX(collector_.get(), detectionEngine_.get()));
  if (geoTracker_) opts.push_back(api::WithGeo(geoTracker_.get()));
  if (flowTracker_) opts.push_back(api::WithFlowTracker(flowTracker_.get()));
  if (ipLabelStore_) opts.push_back(api::WithIPLabels(ipLabelStore_.get()));
  if (ipTrafficHistoryStore_) opts.push_back(api::WithIPTrafficHistory(ipTrafficHistoryStore_.get()));
  if (ipBandwidthStore_) opts.push_back(api::WithIPBandwidth(ipBandwidthStore_.get()));
  if (ruleHitStatsStore_) opts.push_back(api::WithRuleHitStats(ruleHitStatsStore_.get()));
  opts.push_back(api::WithAPIKeys(apiKeyStore_.get()));
  opts.push_back(api::WithNetworkPrefixes(networkPrefixStore_.get(), networkMatcher_));
  opts.push_back(api::WithServiceProfiles(serviceProfileStore_.get()));
  opts.push_back(api::WithScrubRules(scrubRuleStore_.get()));
  opts.push_back(api::WithWhitelist(whitelistStore_.get(), whitelistMatcher_.get()));
  if (bgpSpeaker_) opts.push_back(api::WithBGPSpeaker(bgpSpeaker_.get()));
  if (trafficClassifier_)
    opts.push_back(api::WithTrafficClassifier(trafficClassifier_.get(), sigStore_.get(), obsStore_.get()));
  if (peerMgr_) opts.push_back(api::WithPeerManager(peerMgr_.get()));
  if (meshNode_) opts.push_back(api::WithMeshNode(meshNode_.get()));
  if (correlator_) opts.push_back(api::WithAttackCorrelator(correlator_.get()));
  opts.push_back(api::WithClock(&clock_));

  // The console's session key lives beside the database; without it the
  // console still works, but sessions end with the process.
  try {
    opts.push_back(api::WithSessionKey(web::LoadOrCreateSessionKey(web::SessionKeyPathFor(cfg_->Database.Path))));
  } catch (const std::exception& e) {
    logger_.Error("Failed to load session key; sessions will not outlive this process", {logging::Err(e)});
  }

  api::ConfigAccess config;
  // Reads and edits go through the configuration store: an update
  // publishes a new snapshot, which reaches the running components.
  config.Snapshot = [store = store_]() -> std::shared_ptr<const config::Config> { return store->Current(); };
  config.Publish = [store = store_](std::shared_ptr<const config::Config> next) {
    if (next) store->Publish(*next);
  };
  config.Update = [store = store_](const std::function<void(config::Config&)>& edit) { store->Update(edit); };
  apiServer_ = api::Server::NewServer(std::move(config), logger_, mitigationStore_.get(), mitigator_.get(),
                                      std::move(opts));
  apiTask_ = std::jthread([this] {
    try {
      apiServer_->Start();
    } catch (const std::exception& e) {
      logger_.Error("API server error", {logging::Err(e)});
    }
  });
}

void Orchestrator::stopAPI() {
  if (!apiServer_) return;
  try {
    apiServer_->Stop();
  } catch (const std::exception& e) {
    logger_.Error("API server shutdown error", {logging::Err(e)});
  }
  if (apiTask_.joinable()) apiTask_.join();
}

}  // namespace torvane::orchestrator
