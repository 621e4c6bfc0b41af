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

base::Json sectionsOf(const Collaborators& d) {
  base::Json k = base::Json::object();
  k["HasAttacks"] = d.attackStore != nullptr;
  k["HasRules"] = d.ruleStore != nullptr;
  k["HasWebhooks"] = d.webhookStore != nullptr;
  k["HasFlows"] = d.collector != nullptr || d.detector != nullptr;
  k["HasGeo"] = d.geoTracker != nullptr;
  k["HasIPSearch"] = d.flowTracker != nullptr;
  k["HasBandwidth"] = d.ipBWStore != nullptr;
  k["HasAPIKeys"] = d.apiKeyStore != nullptr;
  k["HasNetworks"] = d.networkPrefixStore != nullptr;
  k["HasServices"] = d.serviceProfileStore != nullptr;
  k["HasWhitelist"] = d.whitelistStore != nullptr;
  k["HasBGP"] = d.bgpSpeaker != nullptr;
  k["HasClassifications"] = d.trafficClassifier != nullptr;
  k["HasMesh"] = d.meshNode != nullptr;
  k["HasTraffic"] = k["HasFlows"].get<bool>() || k["HasIPSearch"].get<bool>() || k["HasGeo"].get<bool>() ||
                    k["HasBandwidth"].get<bool>();
  return k;
}

}  // namespace

WebConsole::WebConsole(logging::Logger logger, ConfigSource config, Settings settings, const Collaborators& d)
    : core_(std::move(logger), std::move(config), std::move(settings)),
      sessions_(core_.Options().sessionSecret, core_.clock(), d.userStore),
      throttle_(core_.clock()),
      configFile_(core_.Options().configFile ? core_.Options().configFile
                                             : std::make_shared<config::SavePath>(core_.Options().configPath,
                                                                                  core_.configSource().Update,
                                                                                  core_.logger())),
      ipTable_(d.flowTracker, core_.clock()),
      traffic_(core_.logger(), d.flowTracker, core_.clock()),
      stats_(core_,
             {d.mitigationStore, d.mitigator, d.protectedStore, d.networkPrefixStore, d.attackStore, d.bgpSpeaker, d.detector,
              d.collector, d.flowTracker != nullptr},
             traffic_),
      summaries_(d.flowTracker, ipTable_),
      setup_(core_, {d.userStore, d.networkPrefixStore, d.setupStateStore}, throttle_, configFile_),
      auth_(core_, {d.userStore}, sessions_, throttle_),
      dashboard_(core_,
                 {d.detector, d.geoTracker, d.serviceProfileStore, d.trafficClassifier, d.meshNode,
                  d.attackCorrelator, d.flowTracker != nullptr},
                 stats_, traffic_, summaries_),
      edges_(core_, {d.geoTracker, d.peerMgr, d.detector, d.flowTracker != nullptr}, stats_, traffic_),
      attacks_(core_, {d.attackStore, d.protectedStore, d.mitigator, d.detector, d.attackCorrelator}),
      mitigations_(core_, {d.mitigationStore, d.mitigator, d.bgpSpeaker, d.peerMgr}),
      protection_(core_, {d.protectedStore, d.ruleStore, d.serviceProfileStore}),
      networks_(core_, {d.networkPrefixStore, d.networkMatcher}),
      webhooks_(core_, {d.webhookStore, d.webhookMgr, d.whitelistStore, d.whitelistMatcher}),
      flows_(core_, {d.collector, d.detector, d.flowTracker, d.ipLabelStore, d.attackStore, d.geoTracker}, ipTable_),
      bandwidth_(core_, {d.ipBWStore, d.attackStore, d.trafficClassifier, d.obsStore}, summaries_),
      editor_(core_, configFile_),
      apiKeys_(core_, {d.apiKeyStore}),
      updates_(core_) {
  LayoutSource layout;
  layout.sections = sectionsOf(d);
  if (peer::Manager* peers = d.peerMgr) {
    layout.hasPeers = [peers, &log = core_.logger()] {
      // The flag stays off when the list fails; the page still renders.
      return readOrEmpty(log, "Failed to list connected peers", [&] { return !peers->ConnectedPeers().empty(); });
    };
  }
  layout.topBarStats = [this] { return stats_.Gather().View(); };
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

  // 1. Open, before the setup gate.
  http::StaticFS(router, "/static", Static());
  router.Get("/swagger/", [this](http::Context& c) { swagger(c); });

  // 2. The setup gate (every route registered from here on, and the
  // router's not-found answer, pass through it), then the routes without a
  // session.
  setup_.RegisterRoutes(router);
  router.Get("/", toDashboard);
  auth_.RegisterRoutes(router);

  // 3. Pages, form posts, fragments and feeds, each behind the session check.
  auto ui = router.Group("/ui");
  ui.Use(sessions_.AuthMiddleware());
  ui.Get("/", toDashboard);
  auto htmx = router.Group("/htmx");
  htmx.Use(sessions_.AuthMiddleware());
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
