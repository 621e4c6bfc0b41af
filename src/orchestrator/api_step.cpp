// The start step of the API server, last of the start sequence, and its stop.
#include "api/server.h"
#include "ipfix/network_matcher.h"
#include "orchestrator/orchestrator.h"
#include "update/server.h"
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
#include "storage/setup_state_db.h"
#include "storage/traffic_history.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"
#include "storage/users_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"
#include "web/session.h"

namespace torvane::orchestrator {

void Orchestrator::initAPI() {
  api::Collaborators deps;
  deps.mitigationStore = mitigationStore_.get();
  deps.updateServer = updateServer_.get();
  deps.mitigator = mitigator_.get();
  deps.protectedStore = protectedStore_.get();
  deps.userStore = userStore_.get();
  deps.attackStore = attackStore_.get();
  deps.ruleStore = ruleStore_.get();
  if (webhookMgr_) {
    deps.webhookStore = webhookStore_.get();
    deps.webhookMgr = webhookMgr_.get();
  }
  deps.collector = collector_.get();
  deps.detector = detectionEngine_.get();
  deps.geoTracker = geoTracker_.get();
  deps.flowTracker = flowTracker_.get();
  deps.ipLabelStore = ipLabelStore_.get();
  deps.ipTrafficHistory = ipTrafficHistoryStore_.get();
  deps.ipBWStore = ipBandwidthStore_.get();
  deps.ruleHitStatsStore = ruleHitStatsStore_.get();
  deps.apiKeyStore = apiKeyStore_.get();
  deps.networkPrefixStore = networkPrefixStore_.get();
  deps.networkMatcher = networkMatcher_;
  deps.serviceProfileStore = serviceProfileStore_.get();
  deps.scrubRuleStore = scrubRuleStore_.get();
  deps.whitelistStore = whitelistStore_.get();
  deps.whitelistMatcher = whitelistMatcher_.get();
  deps.bgpSpeaker = bgpSpeaker_.get();
  if (trafficClassifier_) {
    deps.trafficClassifier = trafficClassifier_.get();
    deps.sigStore = sigStore_.get();
    deps.obsStore = obsStore_.get();
  }
  deps.peerMgr = peerMgr_.get();
  deps.meshNode = meshNode_.get();
  deps.attackCorrelator = correlator_.get();
  deps.setupStateStore = setupStateStore_.get();

  api::Settings settings;
  settings.version = version_;
  settings.configPath = configPath_;
  settings.mode = mode_;
  settings.clock = &clock_;
  // The console's session key lives beside the database; without it the
  // console still works, but sessions end with the process.
  try {
    settings.sessionKey = web::LoadOrCreateSessionKey(web::SessionKeyPathFor(cfg_->Database.Path));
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
  apiServer_ = api::Server::NewServer(std::move(config), logger_, std::move(deps), std::move(settings));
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
