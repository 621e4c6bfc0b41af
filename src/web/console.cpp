#include "web/console.h"

#include "http/embed.h"
#include "peer/manager.h"
#include "web/assets.h"

namespace torvane::web {

namespace {

// The console's pages load scripts, styles and data from the node alone
// and run no inline script or style (a page's data sits in data-*
// attributes); only the map pages' tiles come from their tile servers.
// No page may frame the console.
constexpr char kConsoleContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: https://*.tile.openstreetmap.org https://*.basemaps.cartocdn.com; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

base::Json sectionsOf(const node::Components& d) {
  base::Json k = base::Json::object();
  k["HasAttacks"] = d.storage.attackStore != nullptr;
  k["HasRules"] = d.storage.ruleStore != nullptr;
  k["HasWebhooks"] = d.storage.webhookStore != nullptr;
  k["HasFlows"] = d.flows.collector != nullptr || d.detection.detectionEngine != nullptr;
  k["HasGeo"] = d.flows.geoTracker != nullptr;
  k["HasIPSearch"] = d.flows.flowTracker != nullptr;
  k["HasBandwidth"] = d.storage.ipBandwidthStore != nullptr;
  k["HasAPIKeys"] = d.storage.apiKeyStore != nullptr;
  k["HasNetworks"] = d.storage.networkPrefixStore != nullptr;
  k["HasServices"] = d.storage.serviceProfileStore != nullptr;
  k["HasWhitelist"] = d.storage.whitelistStore != nullptr;
  k["HasBGP"] = d.mitigation.bgpSpeaker != nullptr;
  k["HasClassifications"] = d.detection.trafficClassifier != nullptr;
  k["HasMesh"] = d.cluster.meshNode != nullptr;
  k["HasTraffic"] = k["HasFlows"].get<bool>() || k["HasIPSearch"].get<bool>() || k["HasGeo"].get<bool>() ||
                    k["HasBandwidth"].get<bool>();
  return k;
}

}  // namespace

WebConsole::WebConsole(logging::Logger logger, ConfigSource config, Settings settings, const node::Components& d)
    : core_(std::move(logger), std::move(config), std::move(settings)),
      sessions_(core_.Options().SessionSecret(), core_.clock(), d.storage.userStore),
      throttle_(core_.clock()),
      configFile_(core_.Options().configFile
                      ? core_.Options().configFile
                      : std::make_shared<config::SavePath>(core_.Options().configPath, core_.configSource().Update,
                                                           core_.logger())),
      ipTable_(d.flows.flowTracker, core_.clock()),
      traffic_(core_.logger(), d.flows.flowTracker, core_.clock()),
      stats_(core_,
             {d.storage.mitigationStore, d.mitigation.mitigator, d.storage.protectedStore, d.storage.networkPrefixStore,
              d.storage.attackStore, d.mitigation.bgpSpeaker, d.detection.detectionEngine, d.flows.collector,
              d.flows.flowTracker != nullptr},
             traffic_),
      summaries_(d.flows.flowTracker, ipTable_),
      setup_(core_, {d.storage.userStore, d.storage.networkPrefixStore, d.storage.setupStateStore}, throttle_,
             configFile_),
      auth_(core_, {d.storage.userStore}, sessions_, throttle_),
      dashboard_(core_,
                 {d.detection.detectionEngine, d.flows.geoTracker, d.storage.serviceProfileStore,
                  d.detection.trafficClassifier, d.cluster.meshNode, d.cluster.attackCorrelator,
                  d.flows.flowTracker != nullptr},
                 stats_, traffic_, summaries_),
      edges_(core_,
             {d.flows.geoTracker, d.cluster.peerManager, d.detection.detectionEngine, d.flows.flowTracker != nullptr},
             stats_, traffic_),
      attacks_(core_, {d.storage.attackStore, d.storage.protectedStore, d.mitigation.mitigator,
                       d.detection.detectionEngine, d.cluster.attackCorrelator}),
      mitigations_(core_,
                   {d.storage.mitigationStore, d.mitigation.mitigator, d.mitigation.bgpSpeaker, d.cluster.peerManager}),
      protection_(core_, {d.storage.protectedStore, d.storage.ruleStore, d.storage.serviceProfileStore}),
      networks_(core_, {d.storage.networkPrefixStore, d.storage.networkMatcher}),
      webhooks_(core_, {d.storage.webhookStore, d.mitigation.webhookMgr, d.storage.whitelistStore,
                        d.mitigation.whitelistMatcher}),
      flows_(core_,
             {d.flows.collector, d.detection.detectionEngine, d.flows.flowTracker, d.storage.ipLabelStore,
              d.storage.attackStore, d.flows.geoTracker},
             ipTable_),
      bandwidth_(core_,
                 {d.storage.ipBandwidthStore, d.storage.attackStore, d.detection.trafficClassifier, d.storage.obsStore},
                 summaries_),
      editor_(core_, configFile_),
      apiKeys_(core_, {d.storage.apiKeyStore}),
      updates_(core_) {
  LayoutSource layout;
  layout.sections = sectionsOf(d);
  if (peer::Manager* peers = d.cluster.peerManager) {
    layout.hasPeers = [peers, &log = core_.logger()] {
      // The flag stays off when the list fails; the page still renders.
      return readOrEmpty(log, "Failed to list connected peers", [&] { return !peers->ConnectedPeers().empty(); });
    };
  }
  layout.topBarStats = [this] { return stats_.Gather().View(); };
  layout.pendingRestart = [file = configFile_] { return file->PendingRestart(); };
  core_.SetLayout(std::move(layout));
}

WebConsole::~WebConsole() { traffic_.Stop(); }

void WebConsole::swagger(http::Context& c) const {
  if (!core_.HasPage("swagger.html")) {
    c.String(500, "Swagger template not found");
    return;
  }
  // The API documentation is a whole document without the layout.
  core_.renderDocument(c, "swagger.html", base::Json::object());
}

void WebConsole::RegisterRoutes(http::Router& router) {
  auto toDashboard = [](http::Context& c) { c.Redirect(302, "/ui/dashboard"); };

  // Every console answer, open or not, carries the pages' policy in place
  // of the REST API's.
  router.Use([](http::Context& c) {
    c.Header("Content-Security-Policy", kConsoleContentSecurityPolicy);
    c.Next();
  });

  // 1. Open, before the setup gate. Browsers ask every site for its icon at
  // the root.
  http::StaticFS(router, "/static", Static());
  auto icon = [](http::Context& c) {
    const auto bytes = Static().Read("favicon.ico");
    if (!bytes) return c.String(404, "404 page not found");
    c.Header("Cache-Control", "public, max-age=86400");
    c.Data(200, http::ContentTypeFor("favicon.ico"), std::string(*bytes));
  };
  router.Get("/favicon.ico", icon);
  router.Handle("HEAD", "/favicon.ico", {icon});
  router.Get("/swagger/", [this](http::Context& c) { swagger(c); });

  // 2. The setup gate (every route registered from here on, and the
  // router's not-found answer, pass through it), then the routes without a
  // session.
  setup_.RegisterRoutes(router);
  router.Get("/", toDashboard);
  auth_.RegisterRoutes(router);

  // 3. Pages, form posts, fragments and feeds, each behind the session check.
  // A toast's text never leaves in a link, only its code.
  auto codeToasts = [this](http::Context& c) {
    c.Next();
    core_.CodeToasts(c);
  };
  auto ui = router.Group("/ui");
  ui.Use(sessions_.AuthMiddleware());
  ui.Use(codeToasts);
  ui.Get("/", toDashboard);
  auto htmx = router.Group("/htmx");
  htmx.Use(sessions_.AuthMiddleware());
  htmx.Use(codeToasts);
  PageRoutes routes(core_, ui, htmx);
  dashboard_.RegisterRoutes(routes);
  mitigations_.RegisterRoutes(routes);
  protection_.RegisterRoutes(routes);
  editor_.RegisterRoutes(routes);
  updates_.RegisterRoutes(routes);
  flows_.RegisterRoutes(routes);
  edges_.RegisterRoutes(routes);
  attacks_.RegisterRoutes(routes);
  webhooks_.RegisterRoutes(routes);
  bandwidth_.RegisterRoutes(routes);
  apiKeys_.RegisterRoutes(routes);
  networks_.RegisterRoutes(routes);
}

}  // namespace torvane::web
