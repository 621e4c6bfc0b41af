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
  deps.mitigationStore = storage_.mitigationStore.get();
  deps.updateServer = update_.server.get();
  deps.mitigator = mitigation_.engine.get();
  deps.protectedStore = storage_.protectedStore.get();
  deps.userStore = storage_.userStore.get();
  deps.attackStore = storage_.attackStore.get();
  deps.ruleStore = storage_.ruleStore.get();
  if (mitigation_.webhooks) {
    deps.webhookStore = storage_.webhookStore.get();
    deps.webhookMgr = mitigation_.webhooks.get();
  }
  deps.collector = flows_.collector.get();
  deps.detector = detection_.engine.get();
  deps.geoTracker = flows_.geoTracker.get();
  deps.flowTracker = flows_.flowTracker.get();
  deps.ipLabelStore = storage_.ipLabelStore.get();
  deps.ipTrafficHistory = storage_.ipTrafficHistoryStore.get();
  deps.ipBWStore = storage_.ipBandwidthStore.get();
  deps.ruleHitStatsStore = storage_.ruleHitStatsStore.get();
  deps.apiKeyStore = storage_.apiKeyStore.get();
  deps.networkPrefixStore = storage_.networkPrefixStore.get();
  deps.networkMatcher = storage_.networkMatcher;
  deps.serviceProfileStore = storage_.serviceProfileStore.get();
  deps.scrubRuleStore = storage_.scrubRuleStore.get();
  deps.whitelistStore = storage_.whitelistStore.get();
  deps.whitelistMatcher = mitigation_.whitelistMatcher.get();
  deps.bgpSpeaker = mitigation_.bgpSpeaker.get();
  if (detection_.trafficClassifier) {
    deps.trafficClassifier = detection_.trafficClassifier.get();
    deps.sigStore = storage_.sigStore.get();
    deps.obsStore = storage_.obsStore.get();
  }
  deps.peerMgr = cluster_.peers.manager.get();
  deps.meshNode = cluster_.mesh.node.get();
  deps.attackCorrelator = cluster_.mesh.correlator.get();
  deps.setupStateStore = storage_.setupStateStore.get();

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
  api_.server = api::Server::NewServer(std::move(config), logger_, std::move(deps), std::move(settings));
  api_.task = std::jthread([this] {
    try {
      api_.server->Start();
    } catch (const std::exception& e) {
      logger_.Error("API server error", {logging::Err(e)});
    }
  });
}

void Orchestrator::stopAPI() {
  if (!api_.server) return;
  try {
    api_.server->Stop();
  } catch (const std::exception& e) {
    logger_.Error("API server shutdown error", {logging::Err(e)});
  }
  if (api_.task.joinable()) api_.task.join();
}

}  // namespace torvane::orchestrator
