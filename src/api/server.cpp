#include "api/server.h"

#include <algorithm>
#include <thread>

#include "api/handlers/cluster.h"
#include "api/handlers/config.h"
#include "api/handlers/prefixes.h"
#include "api/handlers/rules.h"
#include "api/handlers/setup.h"
#include "api/handlers/status.h"
#include "api/handlers/traffic.h"
#include "api/handlers/webhooks.h"
#include "api/middleware/middleware.h"
#include "base/encoding.h"
#include "base/error.h"
#include "web/handler.h"
#include "web/session.h"

namespace torvane::api {

std::string generateID() { return base::NewUUID(); }

// Handler records, built once the options have run.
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

// ---- options ------------------------------------------------------------------

ServerOption WithVersion(std::string version) {
  return [v = std::move(version)](Server& s) { s.version_ = v; };
}
ServerOption WithProtected(storage::ProtectedStorer* store) {
  return [store](Server& s) { s.deps_.protectedStore = store; };
}
ServerOption WithUsers(storage::UserStorer* store) {
  return [store](Server& s) { s.deps_.userStore = store; };
}
ServerOption WithConfigPath(std::string path) {
  return [p = std::move(path)](Server& s) { s.deps_.configPath = p; };
}
ServerOption WithMode(std::string mode) {
  return [m = std::move(mode)](Server& s) { s.deps_.mode = m; };
}
ServerOption WithAttacks(storage::AttackStorer* store) {
  return [store](Server& s) { s.deps_.attackStore = store; };
}
ServerOption WithRules(storage::RuleStorer* store) {
  return [store](Server& s) { s.deps_.ruleStore = store; };
}
ServerOption WithWebhooks(storage::WebhookStorer* store, webhook::Manager* manager) {
  return [store, manager](Server& s) {
    s.deps_.webhookStore = store;
    s.deps_.webhookMgr = manager;
  };
}
ServerOption WithIPFIX(ipfix::Collector* collector, detection::Engine* detector) {
  return [collector, detector](Server& s) {
    s.deps_.collector = collector;
    s.deps_.detector = detector;
  };
}
ServerOption WithGeo(geoip::Tracker* tracker) {
  return [tracker](Server& s) { s.deps_.geoTracker = tracker; };
}
ServerOption WithFlowTracker(ipfix::FlowTracker* tracker) {
  return [tracker](Server& s) { s.deps_.flowTracker = tracker; };
}
ServerOption WithIPLabels(storage::IPLabelStorer* store) {
  return [store](Server& s) { s.deps_.ipLabelStore = store; };
}
ServerOption WithIPTrafficHistory(storage::IPTrafficHistoryStore* store) {
  return [store](Server& s) { s.deps_.ipTrafficHistory = store; };
}
ServerOption WithIPBandwidth(storage::IPBandwidthStorer* store) {
  return [store](Server& s) { s.deps_.ipBWStore = store; };
}
ServerOption WithRuleHitStats(storage::RuleHitStatsStorer* store) {
  return [store](Server& s) { s.deps_.ruleHitStatsStore = store; };
}
ServerOption WithAPIKeys(storage::APIKeyStore* store) {
  return [store](Server& s) { s.deps_.apiKeyStore = store; };
}
ServerOption WithNetworkPrefixes(storage::NetworkPrefixStorer* store, std::shared_ptr<ipfix::NetworkMatcher> matcher) {
  return [store, matcher](Server& s) {
    s.deps_.networkPrefixStore = store;
    s.deps_.networkMatcher = matcher;
  };
}
ServerOption WithServiceProfiles(storage::ServiceProfileStorer* store) {
  return [store](Server& s) { s.deps_.serviceProfileStore = store; };
}
ServerOption WithScrubRules(storage::ScrubRuleStorer* store) {
  return [store](Server& s) { s.deps_.scrubRuleStore = store; };
}
ServerOption WithSetupState(storage::SetupStateStorer* store) {
  return [store](Server& s) { s.deps_.setupStateStore = store; };
}

ServerOption WithWhitelist(storage::WhitelistStorer* store, mitigation::WhitelistMatcher* matcher) {
  return [store, matcher](Server& s) {
    s.deps_.whitelistStore = store;
    s.deps_.whitelistMatcher = matcher;
  };
}
ServerOption WithBGPSpeaker(bgp::Speaker* speaker) {
  return [speaker](Server& s) { s.deps_.bgpSpeaker = speaker; };
}
ServerOption WithTrafficClassifier(detection::TrafficClassifier* classifier, storage::TrafficSignatureStorer* sigStore,
                                   storage::TrafficObservationStorer* obsStore) {
  return [classifier, sigStore, obsStore](Server& s) {
    s.deps_.trafficClassifier = classifier;
    s.deps_.sigStore = sigStore;
    s.deps_.obsStore = obsStore;
  };
}
ServerOption WithPeerManager(peer::Manager* manager) {
  return [manager](Server& s) { s.deps_.peerMgr = manager; };
}
ServerOption WithMeshNode(mesh::Node* node) {
  return [node](Server& s) { s.deps_.meshNode = node; };
}
ServerOption WithAttackCorrelator(mesh::AttackCorrelator* correlator) {
  return [correlator](Server& s) { s.deps_.attackCorrelator = correlator; };
}
ServerOption WithSessionKey(std::string key) {
  return [k = std::move(key)](Server& s) { s.sessionKey_ = k; };
}
ServerOption WithTransport(http::ServerOptions options) {
  return [o = std::move(options)](Server& s) { s.transport_ = o; };
}
ServerOption WithClock(base::Clock* clock) {
  return [clock](Server& s) { s.clock_ = clock ? clock : &base::SystemClock::Instance(); };
}

// ---- building -------------------------------------------------------------------

Server::Server(ConfigAccess config, logging::Logger logger)
    : config_(std::move(config)), logger_(std::move(logger)), clock_(&base::SystemClock::Instance()) {}

Server::~Server() {
  if (keyUses_) keyUses_->Stop();
}

std::unique_ptr<Server> Server::NewServer(ConfigAccess config, logging::Logger logger,
                                          storage::MitigationStorer* mitigationStore, mitigation::Engine* mitigator,
                                          std::vector<ServerOption> options) {
  if (!config.Snapshot) throw base::Error("api server: no configuration source");
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(logger)));
  s->deps_.mitigationStore = mitigationStore;
  s->deps_.mitigator = mitigator;
  s->startTime_ = s->clock_->Now();
  for (auto& opt : options)
    if (opt) opt(*s);
  // A clock given by an option also dates the start.
  s->startTime_ = s->clock_->Now();

  auto cfg = s->config_.Snapshot();
  auto& d = s->deps_;
  auto h = std::make_unique<Handlers>();
  h->status = std::make_unique<handlers::StatusHandler>(s->logger_, cfg->Edge.Name, cfg->Edge.Region, s->version_,
                                                        s->startTime_, d.mitigator, d.bgpSpeaker, *s->clock_);
  if (d.mitigationStore)
    h->mitigation = std::make_unique<handlers::MitigationHandler>(s->logger_, d.mitigationStore, d.mitigator,
                                                                  *s->clock_);
  if (d.attackStore) h->attack = std::make_unique<handlers::AttackHandler>(s->logger_, d.attackStore);
  if (d.protectedStore)
    h->protectedPrefixes = std::make_unique<handlers::ProtectedHandler>(s->logger_, d.protectedStore, *s->clock_);
  if (d.networkPrefixStore)
    h->network = std::make_unique<handlers::NetworkHandler>(s->logger_, d.networkPrefixStore, d.networkMatcher,
                                                            *s->clock_);
  if (d.bgpSpeaker) h->bgp = std::make_unique<handlers::BGPHandler>(s->logger_, d.bgpSpeaker);
  if (d.ruleStore) h->rule = std::make_unique<handlers::RuleHandler>(s->logger_, d.ruleStore, *s->clock_);
  if (d.webhookStore)
    h->webhook = std::make_unique<handlers::WebhookHandler>(s->logger_, d.webhookStore, d.webhookMgr, *s->clock_);
  if (d.serviceProfileStore)
    h->service = std::make_unique<handlers::ServiceHandler>(s->logger_, d.serviceProfileStore, *s->clock_);
  if (d.scrubRuleStore) h->scrub = std::make_unique<handlers::ScrubHandler>(s->logger_, d.scrubRuleStore);
  if (d.whitelistStore)
    h->whitelist = std::make_unique<handlers::WhitelistHandler>(s->logger_, d.whitelistStore, d.whitelistMatcher,
                                                                *s->clock_);
  h->live = std::make_unique<handlers::LiveStatsHandler>(s->config_.Snapshot, d.collector, d.detector, d.geoTracker,
                                                        d.flowTracker, d.ipLabelStore);
  if (d.ipLabelStore) h->label = std::make_unique<handlers::LabelHandler>(s->logger_, d.ipLabelStore, *s->clock_);
  if (d.ipTrafficHistory) h->history = std::make_unique<handlers::HistoryHandler>(d.ipTrafficHistory, *s->clock_);
  if (d.ipBWStore) h->bandwidth = std::make_unique<handlers::BandwidthHandler>(d.ipBWStore, *s->clock_);
  if (d.ruleHitStatsStore)
    h->ruleStats = std::make_unique<handlers::RuleStatsHandler>(d.ruleHitStatsStore, *s->clock_);
  if (d.trafficClassifier)
    h->signatures = std::make_unique<handlers::SignatureHandler>(d.trafficClassifier, d.sigStore, d.obsStore);
  if (d.peerMgr) h->edges = std::make_unique<handlers::EdgeHandler>(s->config_.Snapshot, d.peerMgr, *s->clock_);
  if (d.meshNode || d.attackCorrelator)
    h->mesh = std::make_unique<handlers::MeshHandler>(s->config_.Snapshot, d.meshNode, d.attackCorrelator,
                                                      *s->clock_);
  h->config = std::make_unique<handlers::ConfigHandler>(s->logger_, s->config_.Snapshot, s->configEdit(),
                                                        d.configPath);
  h->setup = std::make_unique<handlers::SetupHandler>(s->logger_, s->config_.Snapshot);
  s->handlers_ = std::move(h);

  // The console's session check exists where the console does.
  std::string key;
  if (d.userStore && d.mode != "sensor") {
    key = s->sessionKey_ ? *s->sessionKey_ : base::RandomBytes(web::kSessionKeyBytes);
    // The same check as the console's: the account must still allow it.
    s->sessions_ = std::make_unique<web::Sessions>(key, *s->clock_, d.userStore);
  }
  if (d.apiKeyStore) s->keyUses_ = std::make_unique<middleware::KeyUseRecorder>(d.apiKeyStore, s->logger_);

  s->setupRouter();
  if (s->sessions_) s->mountConsole(key);
  return s;
}

std::function<void(const std::function<void(config::Config&)>&)> Server::configEdit() const {
  if (config_.Update) return config_.Update;
  auto mu = std::make_shared<std::mutex>();
  return [mu, snapshot = config_.Snapshot, publish = config_.Publish](
             const std::function<void(config::Config&)>& edit) {
    std::lock_guard lock(*mu);
    auto next = std::make_shared<config::Config>(*snapshot());
    edit(*next);
    if (publish) publish(std::move(next));
  };
}

void Server::setupRouter() {
  router_.Use(middleware::Recovery(logger_));
  router_.Use(middleware::Logger(logger_));
  router_.Use(middleware::corsMiddleware());

  router_.Get("/health", handlers::Health);

  auto v1 = router_.Group("/api/v1");
  v1.Use(middleware::APIAccessAuth(deps_.apiKeyStore, sessions_.get(), keyUses_.get(), *clock_));
  registerRESTRoutes(v1);

  auto* setup = handlers_->setup.get();
  router_.Get("/api/v1/setup/status", [setup](http::Context& c) { setup->GetStatus(c); });
  router_.Post("/api/v1/setup/complete", [setup](http::Context& c) { setup->Complete(c); });
}

void Server::mountConsole(const std::string& sessionKey) {
  const auto& d = deps_;
  web::Settings settings;
  settings.configPath = d.configPath;
  settings.version = version_;
  settings.startTime = startTime_;
  settings.sessionSecret = sessionKey;
  settings.mode = d.mode;
  settings.clock = clock_;
  web::Collaborators c;
  c.userStore = d.userStore;
  c.protectedStore = d.protectedStore;
  c.mitigationStore = d.mitigationStore;
  c.mitigator = d.mitigator;
  c.bgpSpeaker = d.bgpSpeaker;
  c.attackStore = d.attackStore;
  c.ruleStore = d.ruleStore;
  c.webhookStore = d.webhookStore;
  c.collector = d.collector;
  c.detector = d.detector;
  c.webhookMgr = d.webhookMgr;
  c.geoTracker = d.geoTracker;
  c.flowTracker = d.flowTracker;
  c.ipLabelStore = d.ipLabelStore;
  c.ipTrafficHistory = d.ipTrafficHistory;
  c.ipBWStore = d.ipBWStore;
  c.peerMgr = d.peerMgr;
  c.apiKeyStore = d.apiKeyStore;
  c.networkPrefixStore = d.networkPrefixStore;
  c.serviceProfileStore = d.serviceProfileStore;
  c.networkMatcher = d.networkMatcher;
  c.whitelistStore = d.whitelistStore;
  c.whitelistMatcher = d.whitelistMatcher;
  c.trafficClassifier = d.trafficClassifier;
  c.sigStore = d.sigStore;
  c.obsStore = d.obsStore;
  c.meshNode = d.meshNode;
  c.attackCorrelator = d.attackCorrelator;
  c.setupStateStore = d.setupStateStore;
  console_ = std::make_unique<web::Handler>(logger_, web::ConfigSource{config_.Snapshot, configEdit()},
                                            std::move(settings), std::move(c));
  console_->RegisterRoutes(router_);
}

void Server::registerRESTRoutes(http::RouterGroup& v1) {
  auto* h = handlers_.get();
  auto bind = [](auto* handler, auto method) {
    return [handler, method](http::Context& c) { (handler->*method)(c); };
  };
  using namespace handlers;

  v1.Get("/status", bind(h->status.get(), &StatusHandler::Status));
  if (h->mitigation) {
    v1.Get("/mitigations", bind(h->mitigation.get(), &MitigationHandler::ListActive));
    v1.Get("/mitigations/:id", bind(h->mitigation.get(), &MitigationHandler::Get));
  }
  if (auto* p = h->protectedPrefixes.get()) {
    v1.Get("/protected", bind(p, &ProtectedHandler::List));
    v1.Get("/protected/:id", bind(p, &ProtectedHandler::Get));
    v1.Post("/protected", bind(p, &ProtectedHandler::Create));
    v1.Put("/protected/:id", bind(p, &ProtectedHandler::Update));
    v1.Delete("/protected/:id", bind(p, &ProtectedHandler::Delete));
  }
  v1.Get("/config", bind(h->config.get(), &ConfigHandler::Get));
  v1.Put("/config", bind(h->config.get(), &ConfigHandler::Update));
  if (h->attack) {
    v1.Get("/attacks", bind(h->attack.get(), &AttackHandler::List));
    v1.Get("/attacks/active", bind(h->attack.get(), &AttackHandler::ListActive));
    v1.Get("/attacks/:id", bind(h->attack.get(), &AttackHandler::Get));
  }
  if (auto* r = h->rule.get()) {
    v1.Post("/rules", bind(r, &RuleHandler::Create));
    v1.Get("/rules", bind(r, &RuleHandler::List));
    v1.Get("/rules/:id", bind(r, &RuleHandler::Get));
    v1.Put("/rules/:id", bind(r, &RuleHandler::Update));
    v1.Delete("/rules/:id", bind(r, &RuleHandler::Delete));
  }
  if (auto* w = h->webhook.get()) {
    v1.Post("/webhooks", bind(w, &WebhookHandler::Create));
    v1.Get("/webhooks", bind(w, &WebhookHandler::List));
    v1.Delete("/webhooks/:id", bind(w, &WebhookHandler::Delete));
    v1.Post("/webhooks/:id/test", bind(w, &WebhookHandler::Test));
  }
  auto* live = h->live.get();
  if (deps_.collector) v1.Get("/flows/stats", bind(live, &LiveStatsHandler::FlowStats));
  if (deps_.detector) v1.Get("/detection/status", bind(live, &LiveStatsHandler::DetectionStatus));
  if (deps_.geoTracker) v1.Get("/geo/traffic", bind(live, &LiveStatsHandler::GeoTraffic));
  if (deps_.flowTracker) v1.Get("/flows/top", bind(live, &LiveStatsHandler::TopFlows));
  if (auto* l = h->label.get()) {
    v1.Post("/labels", bind(l, &LabelHandler::Create));
    v1.Get("/labels", bind(l, &LabelHandler::List));
    v1.Get("/labels/:id", bind(l, &LabelHandler::Get));
    v1.Put("/labels/:id", bind(l, &LabelHandler::Update));
    v1.Delete("/labels/:id", bind(l, &LabelHandler::Delete));
    v1.Get("/labels/resolve", bind(l, &LabelHandler::Resolve));
  }
  if (auto* hi = h->history.get()) {
    v1.Get("/ip/history", bind(hi, &HistoryHandler::History));
    v1.Get("/ip/top", bind(hi, &HistoryHandler::Top));
  }
  if (deps_.flowTracker) v1.Get("/ip/:ip/summary", bind(live, &LiveStatsHandler::IPSummary));
  if (auto* bw = h->bandwidth.get()) {
    v1.Get("/bandwidth", bind(bw, &BandwidthHandler::List));
    v1.Get("/bandwidth/:ip", bind(bw, &BandwidthHandler::ForIP));
    v1.Get("/bandwidth/:ip/p95", bind(bw, &BandwidthHandler::P95));
  }
  if (auto* rs = h->ruleStats.get()) v1.Get("/rules/:id/stats", bind(rs, &RuleStatsHandler::ForRule));
  if (auto* n = h->network.get()) {
    v1.Post("/network/prefixes", bind(n, &NetworkHandler::Create));
    v1.Get("/network/prefixes", bind(n, &NetworkHandler::List));
    v1.Get("/network/prefixes/:id", bind(n, &NetworkHandler::Get));
    v1.Put("/network/prefixes/:id", bind(n, &NetworkHandler::Update));
    v1.Delete("/network/prefixes/:id", bind(n, &NetworkHandler::Delete));
    v1.Get("/network/contains", bind(n, &NetworkHandler::ContainsIP));
  }
  if (auto* sv = h->service.get()) {
    v1.Post("/services", bind(sv, &ServiceHandler::Create));
    v1.Get("/services", bind(sv, &ServiceHandler::List));
    v1.Get("/services/:id", bind(sv, &ServiceHandler::Get));
    v1.Put("/services/:id", bind(sv, &ServiceHandler::Update));
    v1.Delete("/services/:id", bind(sv, &ServiceHandler::Delete));
    v1.Get("/services/defaults", bind(sv, &ServiceHandler::Defaults));
    v1.Get("/services/resolve", bind(sv, &ServiceHandler::Resolve));
  }
  if (auto* sg = h->signatures.get()) {
    v1.Get("/signatures", bind(sg, &SignatureHandler::ListSignatures));
    v1.Get("/signatures/observations", bind(sg, &SignatureHandler::ListObservations));
    v1.Get("/traffic/classifications", bind(sg, &SignatureHandler::ListClassifications));
  }
  if (auto* sc = h->scrub.get()) {
    v1.Get("/scrub-rules", bind(sc, &ScrubHandler::ListActive));
    v1.Get("/scrub-rules/attack/:attack_id", bind(sc, &ScrubHandler::ListByAttack));
  }
  if (auto* wl = h->whitelist.get()) {
    v1.Get("/whitelist", bind(wl, &WhitelistHandler::List));
    v1.Post("/whitelist", bind(wl, &WhitelistHandler::Create));
    v1.Delete("/whitelist/:id", bind(wl, &WhitelistHandler::Delete));
  }
  if (h->bgp) {
    v1.Get("/bgp/status", bind(h->bgp.get(), &BGPHandler::GetStatus));
    v1.Get("/bgp/peers", bind(h->bgp.get(), &BGPHandler::ListPeers));
    v1.Get("/bgp/paths", bind(h->bgp.get(), &BGPHandler::ListPaths));
    v1.Get("/bgp/paths/blackhole", bind(h->bgp.get(), &BGPHandler::ListBlackholes));
    v1.Get("/bgp/paths/flowspec", bind(h->bgp.get(), &BGPHandler::ListFlowSpec));
  }
  if (auto* e = h->edges.get()) {
    v1.Get("/edges", bind(e, &EdgeHandler::ListEdges));
    v1.Get("/edges/:name", bind(e, &EdgeHandler::GetEdge));
    v1.Post("/edges/:name/proxy", bind(e, &EdgeHandler::Proxy));
  }
  const bool controller = deps_.mode == "controller";
  if (auto* m = h->mesh.get()) {
    if (deps_.meshNode) v1.Get("/mesh/members", bind(m, &MeshHandler::ListMembers));
    if (controller && deps_.meshNode) {
      v1.Get("/sensors", bind(m, &MeshHandler::ListSensors));
      v1.Get("/sensors/:name", bind(m, &MeshHandler::GetSensor));
      v1.Post("/sensors/:name/mitigate", bind(m, &MeshHandler::SensorMitigate));
    }
    if (controller && deps_.attackCorrelator)
      v1.Get("/attacks/global", bind(m, &MeshHandler::ListGlobalAttacks));
  }
}

// ---- serving --------------------------------------------------------------------

void Server::Start() {
  http::ServerOptions opts;
  if (transport_) {
    opts = *transport_;
  } else {
    opts.Port = static_cast<int>(config_.Snapshot()->API.Port);
  }
  http::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (httpServer_) throw base::Error("api server already started");
    if (stopped_) return;  // stopped before it ever listened
    httpServer_ = std::make_unique<http::Server>(router_, opts);
    srv = httpServer_.get();
  }
  logger_.Info("HTTP server starting", {logging::String("addr", opts.Host + ":" + std::to_string(opts.Port))});
  srv->ListenAndServe();
}

void Server::Stop() {
  http::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    srv = httpServer_.get();
  }
  if (keyUses_) keyUses_->Stop();
  if (!srv) return;
  srv->Shutdown(std::chrono::seconds(5));
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return httpServer_ ? httpServer_->BoundPort() : 0;
}

bool Server::WaitListening(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (httpServer_) return httpServer_->WaitBound(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace torvane::api
