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

node::Components Orchestrator::describeComponents() const {
  node::Components c;
  auto& st = c.storage;
  st.mitigationStore = storage_.mitigationStore.get();
  st.protectedStore = storage_.protectedStore.get();
  st.userStore = storage_.userStore.get();
  st.attackStore = storage_.attackStore.get();
  st.ruleStore = storage_.ruleStore.get();
  if (mitigation_.webhookMgr) st.webhookStore = storage_.webhookStore.get();
  st.apiKeyStore = storage_.apiKeyStore.get();
  st.networkPrefixStore = storage_.networkPrefixStore.get();
  st.serviceProfileStore = storage_.serviceProfileStore.get();
  st.scrubRuleStore = storage_.scrubRuleStore.get();
  st.whitelistStore = storage_.whitelistStore.get();
  st.setupStateStore = storage_.setupStateStore.get();
  if (detection_.trafficClassifier) {
    st.sigStore = storage_.sigStore.get();
    st.obsStore = storage_.obsStore.get();
  }
  st.ipTrafficHistoryStore = storage_.ipTrafficHistoryStore.get();
  st.ipLabelStore = storage_.ipLabelStore.get();
  st.ipBandwidthStore = storage_.ipBandwidthStore.get();
  st.ruleHitStatsStore = storage_.ruleHitStatsStore.get();
  st.networkMatcher = storage_.networkMatcher;

  c.mitigation.mitigator = mitigation_.mitigator.get();
  c.mitigation.bgpSpeaker = mitigation_.bgpSpeaker.get();
  c.mitigation.whitelistMatcher = mitigation_.whitelistMatcher.get();
  c.mitigation.webhookMgr = mitigation_.webhookMgr.get();

  c.detection.detectionEngine = detection_.detectionEngine.get();
  c.detection.trafficClassifier = detection_.trafficClassifier.get();

  c.flows.collector = flows_.collector.get();
  c.flows.flowTracker = flows_.flowTracker.get();
  c.flows.geoTracker = flows_.geoTracker.get();

  c.cluster.peerManager = cluster_.peers.peerManager.get();
  c.cluster.meshNode = cluster_.mesh.meshNode.get();
  c.cluster.attackCorrelator = cluster_.mesh.attackCorrelator.get();

  c.update.updateServer = update_.updateServer.get();
  return c;
}

void Orchestrator::initAPI() {
  api_.components = describeComponents();

  node::Settings settings;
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

  // Reads and edits go through the configuration store: an update
  // publishes a new snapshot, which reaches the running components.
  api_.apiServer =
      api::Server::NewServer(config::ConfigSource::Of(*store_), logger_, api_.components, std::move(settings));
  // The port is the one claimAPIPort holds; the task serves on it. Its
  // failure is read only once the task has ended.
  auto listenError = std::make_shared<std::string>();
  api_.task = std::jthread([this, listenError, claimed = std::move(api_.claimed)]() mutable {
    try {
      api_.apiServer->Start(std::move(claimed));
    } catch (const std::exception& e) {
      if (api_.apiServer->Port() == 0) {
        *listenError = e.what();
        return;
      }
      logger_.Error("API server error", {logging::Err(e)});
    }
  });
  // Serving takes no time; the bound only guards against a hung start.
  if (api_.apiServer->WaitListening(std::chrono::seconds(60))) return;
  stopAPI();  // joins the task
  failAPI(listenError->empty() ? "the listener did not start" : *listenError);
}

// The port is bound before the BGP speaker starts, so a node whose port
// another program holds ends its start before any router sees a session.
void Orchestrator::claimAPIPort() {
  try {
    api_.claimed = api::Server::Listen(node::Settings{}, *cfg_, logger_);
  } catch (const std::exception& e) {
    failAPI(e.what());
  }
}

void Orchestrator::failAPI(const std::string& error) {
  const std::string where = configPath_.empty() ? "the configuration file" : configPath_;
  failStart("Failed to start API server",
            {logging::String("error", error),
             logging::String(
                 "hint", "change api.port in " + where + " (or set EDGE_API_PORT) to a port no other program holds")});
}

void Orchestrator::logConsoleAddress() const {
  if (mode_ == "sensor") return;  // the API serves no console there
  const std::string base = "http://localhost:" + std::to_string(api_.apiServer->Port()) + "/";
  logger_.Info("Web console listening", {logging::String("url", cfg_->SetupComplete ? base : base + "setup")});
}

void Orchestrator::stopAPI() {
  if (!api_.apiServer) return;
  try {
    api_.apiServer->Stop();
  } catch (const std::exception& e) {
    logger_.Error("API server shutdown error", {logging::Err(e)});
  }
  if (api_.task.joinable()) api_.task.join();
}

}  // namespace torvane::orchestrator
