// The console's route table. A route whose collaborator the node lacks is
// not registered at all, so a request for it gets the router's not-found
// answer. Chains run: the router's middleware, the setup gate (for every
// route registered after it), the session check ("/ui", "/htmx"), the
// CSRF check and the role gate (POST routes of "/ui"), the handler.
#include "http/embed.h"
#include "web/assets.h"
#include "web/handler.h"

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

}  // namespace

void Handler::RegisterRoutes(http::Router& router) {
  using M = void (Handler::*)(http::Context&);
  auto h = [this](M method) -> http::HandlerFunc {
    return [this, method](http::Context& c) { (this->*method)(c); };
  };
  auto csrf = [this](http::Context& c) { CSRFCheck(c); };
  auto toDashboard = [](http::Context& c) { c.Redirect(302, "/ui/dashboard"); };
  const Collaborators& d = deps_;

  // Every console answer, open or not, carries the pages' policy in place
  // of the REST API's.
  router.Use([](http::Context& c) {
    c.Header("Content-Security-Policy", kConsoleContentSecurityPolicy);
    c.Next();
  });

  // 1. Open, before the setup gate.
  http::StaticFS(router, "/static", Static());
  router.Get("/swagger/", h(&Handler::Swagger));

  // 2. The setup gate: every route registered from here on, and the
  // router's not-found answer, pass through it.
  router.Use(SetupMiddleware());

  // 3. No session.
  router.Get("/setup", h(&Handler::SetupPage));
  router.Post("/setup", h(&Handler::SetupSave));
  router.Get("/", toDashboard);
  router.Get("/login", h(&Handler::LoginPage));
  router.Post("/login", h(&Handler::LoginSubmit));
  router.Get("/logout", h(&Handler::Logout));
  router.Post("/logout", h(&Handler::LogoutSubmit));

  // 4. Pages and form posts.
  auto ui = router.Group("/ui");
  ui.Use(sessions_.AuthMiddleware());
  auto get = [&](const char* path, M method) { ui.Get(path, h(method)); };
  auto post = [&](const char* path, M method) {
    ui.Handle("POST", path, {csrf, &Handler::RoleGate, h(method)});
  };
  ui.Get("/", toDashboard);
  get("/dashboard", &Handler::Dashboard);
  get("/mitigations", &Handler::Mitigations);
  post("/mitigations", &Handler::CreateMitigation);
  post("/mitigations/remove", &Handler::RemoveMitigation);
  get("/protected", &Handler::Protected);
  post("/protected", &Handler::CreateProtected);
  post("/protected/:id", &Handler::UpdateProtected);
  post("/protected/:id/delete", &Handler::DeleteProtected);
  get("/config", &Handler::Config);
  post("/config", &Handler::SaveConfig);
  post("/config/restart", &Handler::RestartService);
  post("/config/update", &Handler::UpdateBinary);
  get("/flows", &Handler::Flows);
  get("/netstats", &Handler::NetStats);
  get("/trafficmap", &Handler::TrafficMap);
  get("/bgp", &Handler::BGP);
  post("/bgp/blackhole", &Handler::BGPAddBlackhole);
  post("/bgp/flowspec", &Handler::BGPAddFlowSpec);
  post("/bgp/withdraw/:rule", &Handler::BGPWithdrawPath);
  get("/edges", &Handler::Edges);
  get("/edges/:name", &Handler::EdgeDetail);
  if (d.attackStore) {
    get("/attacks", &Handler::Attacks);
    get("/attacks/:id", &Handler::AttackDetail);
    post("/attacks/:id/mitigate", &Handler::MitigateAttack);
    post("/attacks/:id/dismiss", &Handler::DismissAttack);
    post("/attacks/:id/block-sources", &Handler::BlockSources);
  }
  if (d.ruleStore) {
    get("/rules", &Handler::Rules);
    post("/rules", &Handler::CreateRule);
    post("/rules/:id", &Handler::UpdateRule);
    post("/rules/:id/delete", &Handler::DeleteRule);
  }
  if (d.webhookStore) {
    get("/webhooks", &Handler::Webhooks);
    post("/webhooks", &Handler::CreateWebhook);
    post("/webhooks/:id", &Handler::UpdateWebhook);
    post("/webhooks/:id/delete", &Handler::DeleteWebhook);
    post("/webhooks/:id/test", &Handler::TestWebhook);
  }
  if (d.flowTracker) get("/ipsearch", &Handler::IPSearch);
  if (d.ipBWStore) {
    get("/bandwidth", &Handler::Bandwidth);
    get("/bandwidth/:ip", &Handler::BandwidthDetail);
  }
  if (d.apiKeyStore) {
    get("/apikeys", &Handler::APIKeys);
    post("/apikeys", &Handler::CreateAPIKey);
    post("/apikeys/:id/revoke", &Handler::RevokeAPIKey);
    post("/apikeys/:id/delete", &Handler::DeleteAPIKey);
  }
  if (d.networkPrefixStore) {
    get("/networks", &Handler::Networks);
    post("/networks", &Handler::CreateNetwork);
    post("/networks/import", &Handler::ImportPrefixes);
    post("/networks/:id", &Handler::UpdateNetwork);
    post("/networks/:id/delete", &Handler::DeleteNetwork);
  }
  if (d.serviceProfileStore) {
    get("/services", &Handler::Services);
    post("/services", &Handler::CreateService);
    post("/services/:id", &Handler::UpdateService);
    post("/services/:id/delete", &Handler::DeleteService);
  }
  if (d.trafficClassifier) get("/classifications", &Handler::Classifications);
  if (d.whitelistStore) {
    get("/whitelist", &Handler::Whitelist);
    post("/whitelist", &Handler::CreateWhitelistEntry);
    post("/whitelist/:id/delete", &Handler::DeleteWhitelistEntry);
  }
  if (settings_.mode == "controller" && d.attackCorrelator) get("/global-attacks", &Handler::GlobalAttacks);

  // 5. Fragments and JSON feeds.
  auto htmx = router.Group("/htmx");
  htmx.Use(sessions_.AuthMiddleware());
  auto frag = [&](const char* path, M method) { htmx.Get(path, h(method)); };
  frag("/stats", &Handler::HTMXStats);
  frag("/topbar-stats", &Handler::HTMXTopBarStats);
  frag("/dashboard-traffic", &Handler::HTMXDashboardTraffic);
  frag("/dashboard-protocols", &Handler::HTMXDashboardProtocols);
  frag("/dashboard-top-destinations", &Handler::HTMXDashboardTopDestinations);
  frag("/dashboard-top-sources", &Handler::HTMXDashboardTopSources);
  frag("/dashboard-service-types", &Handler::HTMXDashboardServiceTypes);
  frag("/mitigations", &Handler::HTMXMitigations);
  frag("/bgp-peers", &Handler::HTMXBGPPeers);
  frag("/bgp-paths", &Handler::HTMXBGPPaths);
  frag("/protected", &Handler::HTMXProtected);
  frag("/flow-stats", &Handler::HTMXFlowStats);
  frag("/top-talkers", &Handler::HTMXTopTalkers);
  frag("/top-flows", &Handler::HTMXTopFlows);
  frag("/edges", &Handler::HTMXEdges);
  frag("/edge-map-data", &Handler::HTMXEdgeMapData);
  if (d.attackStore) frag("/attacks", &Handler::HTMXAttacks);
  if (d.ruleStore) frag("/rules", &Handler::HTMXRules);
  if (d.webhookStore) frag("/webhooks", &Handler::HTMXWebhooks);
  if (d.trafficClassifier) {
    frag("/classifications", &Handler::HTMXClassifications);
    frag("/service-distribution", &Handler::HTMXServiceDistribution);
  }
  if (d.flowTracker) {
    frag("/ipsearch", &Handler::HTMXIPSearch);
    frag("/ip-detail", &Handler::HTMXIPDetail);
    frag("/ip-live", &Handler::HTMXIPLive);
    frag("/topbar-ipsearch", &Handler::HTMXTopBarIPSearch);
  }
}

}  // namespace torvane::web
