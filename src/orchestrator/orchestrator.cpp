#include "orchestrator/orchestrator.h"

#include "update/manager.h"
#include "update/server.h"

#include "api/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "bgp/speaker.h"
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
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "ipfix/tracker.h"
#include "mesh/correlator.h"
#include "mesh/node.h"
#include "mesh/status_sync.h"
#include "mitigation/engine.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/scrubbing.h"
#include "mitigation/whitelist.h"
#include "orchestrator/attack_event_queue.h"
#include "orchestrator/flow_path.h"
#include "peer/manager.h"
#include "peer/sync.h"
#include "recorders/bandwidth_accounting.h"
#include "recorders/history.h"
#include "recorders/ip_history_recorder.h"
#include "recorders/rule_stats.h"
#include "redis/publisher.h"
#include "redis/redis.h"
#include "redis/subscriber.h"
#include "storage/api_keys_db.h"
#include "storage/attacks_db.h"
#include "storage/baselines_db.h"
#include "storage/database.h"
#include "storage/global_attacks_db.h"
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
#include "storage/setup_state_db.h"
#include "storage/whitelist_db.h"
#include "webhook/manager.h"

namespace torvane::orchestrator {

Orchestrator::Orchestrator(std::string mode, std::shared_ptr<config::Store> store, logging::Logger logger,
                           std::string version, std::string configPath, base::Clock& clock)
    : mode_(std::move(mode)),
      store_(std::move(store)),
      cfg_(store_->Current()),
      logger_(std::move(logger)),
      version_(std::move(version)),
      configPath_(std::move(configPath)),
      clock_(clock),
      startTime_(clock.Now()) {}

Orchestrator::Orchestrator(std::string mode, std::shared_ptr<const config::Config> cfg, logging::Logger logger,
                           std::string version, std::string configPath, base::Clock& clock)
    : Orchestrator(std::move(mode), std::make_shared<config::Store>(*cfg, logger), logger, std::move(version),
                   std::move(configPath), clock) {}

// The API task serves until stopped; a node dropped without Stop ends it
// here. Detection may also outlive the mesh node then.
Orchestrator::~Orchestrator() {
  cluster_.mesh.announcer.store(nullptr);
  stopAPI();
}

bool Orchestrator::needsComponent(std::string_view name) const {
  const bool edgeMode = mode_ == "sensor" || mode_ == "standalone";
  if (name == "database" || name == "stores" || name == "api") return true;
  if (name == "bgp" || name == "ipfix" || name == "detection" || name == "mitigation" || name == "flows" ||
      name == "geoip" || name == "traffic_history" || name == "isp_intelligence") {
    return edgeMode;
  }
  if (name == "web") return mode_ == "controller" || mode_ == "standalone";
  if (name == "global_attacks") return mode_ == "controller";
  if (name == "redis") return cfg_->Redis.Enabled;
  if (name == "mesh") return cfg_->Mesh.Enabled;
  if (name == "update") return cfg_->Update.Enabled;
  if (name == "peer") return cfg_->Peer.Enabled && !cfg_->Mesh.Enabled;
  if (name == "webhooks") return cfg_->Webhooks.Enabled && edgeMode;
  if (name == "signatures") return cfg_->Signatures.Enabled && edgeMode;
  return true;
}

void Orchestrator::applyConfig(const config::Config& previous, const config::Config& next) {
  // Only the sections these components read while they run; everything
  // built from the configuration at start keeps its state until the next
  // start.
  if (flows_.collector && previous.IPFIX != next.IPFIX) flows_.collector->UpdateConfig(next.IPFIX);
  if (detection_.detectionEngine && previous.Detection != next.Detection)
    detection_.detectionEngine->UpdateConfig(next.Detection);
  if (flows_.collector && detection_.detectionEngine &&
      previous.Detection.AggregationWindow != next.Detection.AggregationWindow)
    flows_.collector->SetFlowWindow(next.Detection.AggregationWindow);
  if (mitigation_.webhookMgr && previous.Webhooks != next.Webhooks) mitigation_.webhookMgr->UpdateConfig(next.Webhooks);
  if (previous.Scrubbing != next.Scrubbing) {
    if (mitigation_.scrubRuleGen) mitigation_.scrubRuleGen->UpdateConfig(next.Scrubbing);
    if (mitigation_.scrubbingEngine) mitigation_.scrubbingEngine->UpdateConfig(next.Scrubbing);
  }
}

void Orchestrator::fatal(logging::Msg message, const std::exception& cause) {
  failStart(message, {logging::Err(cause)});
}

void Orchestrator::failStart(logging::Msg message, const std::vector<logging::Field>& fields) {
  // The reason comes first; then what the start has already started stops
  // as in a normal stop, in reverse order, so that no router is left with a
  // session that merely drops (each ends with a Cease) and no task is cut
  // off half-way.
  logger_.Log(logging::Level::Fatal, message, fields);
  Stop();
  logger_.Sync();
  std::fflush(nullptr);
  ::_exit(1);
}

void Orchestrator::Start() {
  base::MutexLock lock(&mu_);
  cfg_ = store_->Current();

  logger_.Info("Starting Varnholt Torvane", {logging::String("version", version_), logging::String("mode", mode_),
                                             logging::String("edge", cfg_->Edge.Name)});
  if (!cfg_->SetupComplete) {
    // Where the web UI is follows once it listens (logConsoleAddress).
    logger_.Warn("Setup not yet completed - running with default configuration. Visit the web UI to finish setup.");
  }

  initDatabase();  // fatal on failure
  initStores();
  initRedis();           // fatal on failure when needed
  initNetworkMatcher();  // silent on failure
  initDefaultAdmin();    // logged, start goes on
  claimAPIPort();        // fatal when another program holds the port
  initBGP();             // fatal when the speaker cannot start
  // The webhook manager comes before mitigation, whose restore may already
  // remove mitigations and report them.
  initWebhooks();
  initMitigation();  // fatal when the engine cannot start
  initRedisSubscriber();
  initPeer();
  initUpdate();
  initDetection();
  initSignatures();
  initGeoIP();
  initIPFIX();
  initTrafficHistory();
  initISPIntelligence();
  initPeerSync();
  initMesh();
  initAPI();  // serves on the claimed port on its own task

  // From here on edits of the configuration reach the running components;
  // one made while they were being built is handed on at once.
  configSub_ = store_->Subscribe(
      [this](const config::Config& previous, const config::Snapshot& next) { applyConfig(previous, *next); }, cfg_);

  // The update manager starts once everything else is in place.
  if (update_.updateManager) update_.updateManager->Start();

  logger_.Info("Varnholt Torvane started successfully",
               {logging::String("mode", mode_), logging::Int("api_port", cfg_->API.Port),
                logging::Bool("mesh_enabled", cfg_->Mesh.Enabled)});
  logConsoleAddress();
}

void Orchestrator::Run() {
  // Before anything starts: a stop asked for while the node is still
  // starting (its API already answers) waits for the start to finish and
  // then runs the whole stop sequence, instead of killing the process.
  InstallShutdownSignalHandlers();
  Start();
  int sig = WaitForShutdownSignal();
  logger_.Info("Received shutdown signal", {logging::String("signal", SignalName(sig))});
  Stop();
}

void Orchestrator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  logger_.Info("Shutting down...");
  configSub_.Reset();  // no edit reaches a component while it stops

  // Components stop in this order once they exist (each only when built):
  //   update manager; mesh sync manager; mesh node; AI classifier;
  //   auto-profiler; bandwidth accountant; per-address history recorder;
  //   rule hit counter; traffic-history recorder; IPFIX collector; GeoIP
  //   tracker (only once the collector has stopped, so no flow handler is
  //   still looking up in its databases); service-profile cache; baseline
  //   persistence (one last save); detection engine; webhook manager; Redis
  //   subscriber; Redis publisher; peer manager; scrubbing engine; BGP
  //   speaker (withdraws every announced path); mitigation engine; API server
  //   (graceful shutdown within 5 s). The database closes last.

  if (update_.updateManager) update_.updateManager->Stop();
  stopMesh();
  if (detection_.aiClassifier) detection_.aiClassifier->Stop();
  if (detection_.autoProfiler) detection_.autoProfiler->Stop();
  if (recorders_.bandwidthAccountant) recorders_.bandwidthAccountant->Stop();
  if (recorders_.ipHistoryRecorder) recorders_.ipHistoryRecorder->Stop();
  if (recorders_.ruleHitCounter) recorders_.ruleHitCounter->Stop();  // one last flush
  if (recorders_.trafficHistoryRecorder) recorders_.trafficHistoryRecorder->Stop();
  if (flows_.collector) flows_.collector->Stop();
  if (flows_.geoTracker) flows_.geoTracker->Close();
  if (detection_.serviceProfileCache) detection_.serviceProfileCache->Stop();
  if (detection_.baselinePersistence) detection_.baselinePersistence->Stop();  // one last save
  if (detection_.detectionEngine) detection_.detectionEngine->Stop();
  // No event comes after the engine's stop; what is queued still runs while
  // the stores, mitigation and webhooks are there.
  if (detection_.attackEventQueue) detection_.attackEventQueue->Stop();
  // The rule reload ends with detection, before the database closes.
  if (detection_.ruleEnforcer) detection_.ruleEnforcer->Stop();
  if (mitigation_.webhookMgr) mitigation_.webhookMgr->Stop();
  stopRedis();
  stopPeer();
  if (mitigation_.scrubbingEngine) mitigation_.scrubbingEngine->Stop();
  if (mitigation_.bgpSpeaker) mitigation_.bgpSpeaker->Stop();
  if (mitigation_.mitigator) mitigation_.mitigator->Stop();
  stopAPI();

  if (storage_.db) {
    try {
      storage_.db->Close();
    } catch (const std::exception& e) {
      logger_.Error("Failed to close database", {logging::Err(e)});
    }
  }
  logger_.Info("Varnholt Torvane stopped");
}

// ---- signals ----------------------------------------------------------------

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe means a signal is already pending; further ones are dropped.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool InstallShutdownSignalHandlers() {
  if (gSignalPipe[0] >= 0) return true;
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The reading end blocks; the handler's end never does.
  int flags = ::fcntl(gSignalPipe[0], F_GETFL);
  ::fcntl(gSignalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A thread started earlier may have blocked them; undo that here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return true;
}

int WaitForShutdownSignal() {
  if (!InstallShutdownSignalHandlers()) return SIGTERM;
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace torvane::orchestrator
