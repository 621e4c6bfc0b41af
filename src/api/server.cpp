#include "api/server.h"

#include <algorithm>
#include <thread>

#include "api/handlers/attack_handler.h"
#include "api/handlers/bandwidth_handler.h"
#include "api/handlers/bgp_handler.h"
#include "api/handlers/common.h"
#include "api/handlers/config_handler.h"
#include "api/handlers/edge_handler.h"
#include "api/handlers/history_handler.h"
#include "api/handlers/label_handler.h"
#include "api/handlers/live_stats_handler.h"
#include "api/handlers/mesh_handler.h"
#include "api/handlers/mitigation_handler.h"
#include "api/handlers/network_handler.h"
#include "api/handlers/protected_handler.h"
#include "api/handlers/rule_handler.h"
#include "api/handlers/rule_stats_handler.h"
#include "api/handlers/scrub_handler.h"
#include "api/handlers/service_handler.h"
#include "api/handlers/setup_handler.h"
#include "api/handlers/signature_handler.h"
#include "api/handlers/status_handler.h"
#include "api/handlers/webhook_handler.h"
#include "api/handlers/whitelist_handler.h"
#include "api/middleware/middleware.h"
#include "base/encoding.h"
#include "base/error.h"
#include "config/save_path.h"
#include "update/server.h"
#include "web/console.h"
#include "web/session.h"

namespace torvane::api {

std::string generateID() { return base::NewUUID(); }

// Handler records, one per family; a family whose collaborator is absent
// has none.
struct Server::Handlers {
  std::unique_ptr<handlers::StatusHandler> status;
  std::unique_ptr<handlers::MitigationHandler> mitigation;
  std::unique_ptr<handlers::AttackHandler> attack;
  std::unique_ptr<handlers::BGPHandler> bgp;
  std::unique_ptr<handlers::ProtectedHandler> protectedPrefixes;
  std::unique_ptr<handlers::NetworkHandler> network;
  std::unique_ptr<handlers::ConfigHandler> config;
  std::unique_ptr<handlers::SetupHandler> setup;
  std::unique_ptr<handlers::RuleHandler> rule;
  std::unique_ptr<handlers::WebhookHandler> webhook;
  std::unique_ptr<handlers::ServiceHandler> service;
  std::unique_ptr<handlers::ScrubHandler> scrub;
  std::unique_ptr<handlers::WhitelistHandler> whitelist;
  std::unique_ptr<handlers::LiveStatsHandler> live;
  std::unique_ptr<handlers::LabelHandler> label;
  std::unique_ptr<handlers::HistoryHandler> history;
  std::unique_ptr<handlers::BandwidthHandler> bandwidth;
  std::unique_ptr<handlers::RuleStatsHandler> ruleStats;
  std::unique_ptr<handlers::SignatureHandler> signatures;
  std::unique_ptr<handlers::EdgeHandler> edges;
  std::unique_ptr<handlers::MeshHandler> mesh;
};

// ---- building -------------------------------------------------------------------

Server::Server(config::ConfigSource config, logging::Logger logger, const node::Components& deps, Settings settings)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      clock_(settings.clock ? settings.clock : &base::SystemClock::Instance()),
      deps_(deps),
      settings_(std::move(settings)),
      startTime_(clock_->Now()) {
  configFile_ = settings_.configFile
                    ? settings_.configFile
                    : std::make_shared<config::SavePath>(settings_.configPath, config_.Update, logger_);
}

Server::~Server() {
  if (keyUses_) keyUses_->Stop();
}

std::unique_ptr<Server> Server::NewServer(config::ConfigSource config, logging::Logger logger,
                                          const node::Components& deps, Settings settings) {
  if (!config.Current || !config.Update) throw base::Error("api server: no configuration source");
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(logger), deps, std::move(settings)));
  s->buildHandlers();

  // The console's session check exists where the console does.
  const auto& d = s->deps_;
  if (d.storage.userStore && s->settings_.mode != "sensor") {
    // Kept in the settings, so the console signs with the key the REST
    // check validates with.
    if (!s->settings_.sessionKey) s->settings_.sessionKey = base::RandomBytes(web::kSessionKeyBytes);
    // The same check as the console's: the account must still allow it.
    s->sessions_ = std::make_unique<web::Sessions>(*s->settings_.sessionKey, *s->clock_, d.storage.userStore);
  }
  if (d.storage.apiKeyStore)
    s->keyUses_ = std::make_unique<middleware::KeyUseRecorder>(d.storage.apiKeyStore, s->logger_);

  s->setupRouter();
  return s;
}

void Server::buildHandlers() {
  using namespace handlers;
  auto cfg = config_.Current();
  const auto& d = deps_;
  auto& clock = *clock_;
  auto h = std::make_unique<Handlers>();
  h->status = std::make_unique<StatusHandler>(logger_, cfg->Edge.Name, cfg->Edge.Region, settings_.version, startTime_,
                                              d.mitigation.mitigator, d.mitigation.bgpSpeaker, clock);
  if (d.storage.mitigationStore)
    h->mitigation =
        std::make_unique<MitigationHandler>(logger_, d.storage.mitigationStore, d.mitigation.mitigator, clock);
  if (d.storage.attackStore)
    h->attack = std::make_unique<AttackHandler>(logger_, d.storage.attackStore, d.detection.detectionEngine);
  if (d.storage.protectedStore)
    h->protectedPrefixes = std::make_unique<ProtectedHandler>(logger_, d.storage.protectedStore, clock);
  if (d.storage.networkPrefixStore)
    h->network =
        std::make_unique<NetworkHandler>(logger_, d.storage.networkPrefixStore, d.storage.networkMatcher, clock);
  if (d.mitigation.bgpSpeaker) h->bgp = std::make_unique<BGPHandler>(logger_, d.mitigation.bgpSpeaker);
  if (d.storage.ruleStore) h->rule = std::make_unique<RuleHandler>(logger_, d.storage.ruleStore, clock);
  if (d.storage.webhookStore)
    h->webhook = std::make_unique<WebhookHandler>(logger_, d.storage.webhookStore, d.mitigation.webhookMgr, clock);
  if (d.storage.serviceProfileStore)
    h->service = std::make_unique<ServiceHandler>(logger_, d.storage.serviceProfileStore, clock);
  if (d.storage.scrubRuleStore) h->scrub = std::make_unique<ScrubHandler>(logger_, d.storage.scrubRuleStore);
  if (d.storage.whitelistStore)
    h->whitelist =
        std::make_unique<WhitelistHandler>(logger_, d.storage.whitelistStore, d.mitigation.whitelistMatcher, clock);
  h->live = std::make_unique<LiveStatsHandler>(config_, d.flows.collector, d.detection.detectionEngine,
                                               d.flows.geoTracker, d.flows.flowTracker, d.storage.ipLabelStore);
  if (d.storage.ipLabelStore) h->label = std::make_unique<LabelHandler>(logger_, d.storage.ipLabelStore, clock);
  if (d.storage.ipTrafficHistoryStore)
    h->history = std::make_unique<HistoryHandler>(d.storage.ipTrafficHistoryStore, clock);
  if (d.storage.ipBandwidthStore) h->bandwidth = std::make_unique<BandwidthHandler>(d.storage.ipBandwidthStore, clock);
  if (d.storage.ruleHitStatsStore)
    h->ruleStats = std::make_unique<RuleStatsHandler>(d.storage.ruleHitStatsStore, clock);
  if (d.detection.trafficClassifier)
    h->signatures =
        std::make_unique<SignatureHandler>(d.detection.trafficClassifier, d.storage.sigStore, d.storage.obsStore);
  if (d.cluster.peerManager) h->edges = std::make_unique<EdgeHandler>(config_, d.cluster.peerManager, clock);
  if (d.cluster.meshNode || d.cluster.attackCorrelator)
    h->mesh = std::make_unique<MeshHandler>(config_, d.cluster.meshNode, d.cluster.attackCorrelator, clock);
  h->config = std::make_unique<ConfigHandler>(logger_, config_, configFile_);
  h->setup = std::make_unique<SetupHandler>(logger_, config_);
  handlers_ = std::move(h);
}

void Server::setupRouter() {
  router_.Use(middleware::SecurityHeaders());
  router_.Use(middleware::Recovery(logger_));
  router_.Use(middleware::Logger(logger_));
  router_.Use(middleware::corsMiddleware());

  router_.Get("/health", handlers::Health);

  auto v1 = router_.Group("/api/v1");
  v1.Use(middleware::APIAccessAuth(deps_.storage.apiKeyStore, deps_.storage.userStore, sessions_.get(), keyUses_.get(),
                                   *clock_));
  v1.Use(middleware::QueryCheck());
  registerRESTRoutes(v1);

  handlers_->setup->RegisterRoutes(router_);

  // The self-update endpoints admit registered edges only (the update
  // server checks the peer), so they stay outside the REST access check
  // and ahead of the console's setup gate.
  if (deps_.update.updateServer) {
    auto internal = router_.Group("/internal");
    deps_.update.updateServer->RegisterRoutes(internal);
  }

  mountConsole();

  // An API client reads every refusal as {"error": ...}, an unknown REST
  // route included; other unknown paths keep the plain-text page.
  router_.NoRoute({[](http::Context& c) {
    if (c.Path().starts_with("/api/")) c.JSON(404, handlers::errorBody("not found"));
  }});
}

// The families in their fixed order; each registers its own table. Matching
// does not depend on this order (a fixed segment beats a parameter), but the
// router lists routes in it.
void Server::registerRESTRoutes(http::RouterGroup& v1) {
  const Handlers& h = *handlers_;
  auto add = [&v1](const auto& handler) {
    if (handler) handler->RegisterRoutes(v1);
  };
  add(h.status);
  add(h.mitigation);
  add(h.protectedPrefixes);
  add(h.config);
  add(h.attack);
  add(h.rule);
  add(h.webhook);
  add(h.live);
  add(h.label);
  add(h.history);
  h.live->RegisterSummaryRoutes(v1);
  add(h.bandwidth);
  add(h.ruleStats);
  add(h.network);
  add(h.service);
  add(h.signatures);
  add(h.scrub);
  add(h.whitelist);
  add(h.bgp);
  add(h.edges);
  if (h.mesh) h.mesh->RegisterRoutes(v1, settings_.mode == "controller");
}

// The web console's place: it exists where the session check does (a user
// store on a node that is not a sensor), is built from deps_ and settings_,
// and mounts its routes here, after every REST and setup route, so that its
// setup gate never applies to them.
void Server::mountConsole() {
  if (!sessions_) return;
  Settings settings = settings_;
  settings.configFile = configFile_;
  settings.startTime = startTime_;
  settings.clock = clock_;
  console_ = std::make_unique<web::WebConsole>(logger_, config_, std::move(settings), deps_);
  console_->RegisterRoutes(router_);
}

// ---- serving --------------------------------------------------------------------

namespace {

http::ServerOptions transportOptions(const Settings& settings, const config::Config& cfg) {
  http::ServerOptions opts;
  if (settings.transport) {
    opts = *settings.transport;
  } else {
    opts.Port = static_cast<int>(cfg.API.Port);
  }
  // The liveness probe answers from the event loop, so it stays quick
  // while the workers or the loops are busy with other clients.
  opts.InlinePaths.push_back("/health");
  opts.AnswerHeaders = middleware::HardeningHeaders();
  return opts;
}

}  // namespace

namespace {

void logStarting(const logging::Logger& logger, const http::ServerOptions& opts) {
  logger.Info("HTTP server starting", {logging::String("addr", opts.Host + ":" + std::to_string(opts.Port))});
}

}  // namespace

http::Listener Server::Listen(const Settings& settings, const config::Config& cfg, const logging::Logger& logger) {
  const http::ServerOptions opts = transportOptions(settings, cfg);
  http::Listener listener = http::Listener::Open(opts);
  logStarting(logger, opts);
  return listener;
}

void Server::Start(http::Listener claimed) {
  const http::ServerOptions opts = transportOptions(settings_, *config_.Current());
  http::Server* srv = nullptr;
  {
    base::MutexLock lock(&mu_);
    if (httpServer_) throw base::Error("api server already started");
    if (stopped_) return;  // stopped before it ever listened
    httpServer_ = std::make_unique<http::Server>(router_, opts);
    srv = httpServer_.get();
    // The console's background task lives as long as the listener.
    if (console_) console_->Start();
  }
  created_.notify_all();
  if (claimed.Valid()) {
    srv->Serve(std::move(claimed));
  } else {
    logStarting(logger_, opts);
    srv->ListenAndServe();
  }
}

void Server::Stop() {
  http::Server* srv = nullptr;
  {
    base::MutexLock lock(&mu_);
    stopped_ = true;
    srv = httpServer_.get();
  }
  created_.notify_all();
  if (console_) console_->Stop();
  if (keyUses_) keyUses_->Stop();
  if (!srv) return;
  srv->Shutdown(std::chrono::seconds(5));
}

int Server::Port() const {
  base::MutexLock lock(&mu_);
  return httpServer_ ? httpServer_->BoundPort() : 0;
}

bool Server::WaitListening(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  http::Server* srv = nullptr;
  {
    base::CondVarLock lock(&mu_);
    created_.wait_until(lock, until,
                        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return httpServer_ != nullptr || stopped_; });
    srv = httpServer_.get();
  }
  if (!srv) return false;
  // The bind itself is awaited outside the lock, so Port and Stop stay free.
  const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  return srv->WaitBound(std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

}  // namespace torvane::api
