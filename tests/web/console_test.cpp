// The console over real HTTP through the API server on loopback, and its
// route table per collaborator set.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>
#include <regex>
#include <set>

#include "../api/api_fixture.h"
#include "../support/ipfix_builder.h"
#include "../support/udp_sender.h"
#include "ipfix/collector.h"
#include "toast_link.h"
#include "config/store.h"
#include "web/format.h"
#include "web/console.h"
#include "web/toasts.h"

namespace torvane::web {
namespace {

using api::testing::APIFixture;
using namespace std::chrono_literals;

// ---- route table ----------------------------------------------------------------------

struct RouteRig {
  // The console gets its configuration through this store. It is a member, so every console that
  // routes() builds on one rig works from the same store.
  config::Store store;
  // Only the address of this int matters. It supplies one non-null pointer value for all the
  // collaborator types, and its contents are not read.
  int sentinel = 0;
  // Stand-ins that mark a collaborator present; the route table never
  // calls them.
  template <class T>
  T* present() {
    // The result points at an int and not at a T, so it is good for a null check and nothing more.
    // Route registration that began to call a collaborator would be undefined behaviour here, and
    // that test would need a real object.
    return reinterpret_cast<T*>(&sentinel);
  }
  // Marks every collaborator this rig knows as present, so a controller built from it registers
  // the full table. A collaborator that newly gates a route has to be added here as well, or the
  // full count below will not see its routes.
  node::Components all() {
    node::Components d;
    d.storage.userStore = present<storage::UserStorer>();
    d.storage.protectedStore = present<storage::ProtectedStorer>();
    d.storage.mitigationStore = present<storage::MitigationStorer>();
    d.mitigation.bgpSpeaker = present<bgp::Speaker>();
    d.storage.attackStore = present<storage::AttackStorer>();
    d.storage.ruleStore = present<storage::RuleStorer>();
    d.storage.webhookStore = present<storage::WebhookStorer>();
    d.flows.collector = present<ipfix::Collector>();
    d.detection.detectionEngine = present<detection::Engine>();
    d.flows.geoTracker = present<geoip::Tracker>();
    d.flows.flowTracker = present<ipfix::FlowTracker>();
    d.storage.ipBandwidthStore = present<storage::IPBandwidthStorer>();
    d.storage.apiKeyStore = present<storage::APIKeyStore>();
    d.storage.networkPrefixStore = present<storage::NetworkPrefixStorer>();
    d.storage.serviceProfileStore = present<storage::ServiceProfileStorer>();
    d.storage.whitelistStore = present<storage::WhitelistStorer>();
    d.detection.trafficClassifier = present<detection::TrafficClassifier>();
    d.cluster.attackCorrelator = present<mesh::AttackCorrelator>();
    return d;
  }
  // Builds a new console and router for each call, registers the routes and returns them as
  // "METHOD path" strings, for example "GET /ui/rules". Nothing is served, so the test compares
  // tables without opening a port.
  std::set<std::string> routes(node::Components d, const std::string& mode) {
    Settings s;
    s.mode = mode;
    s.sessionKey = std::string(32, 'k');
    WebConsole h(logging::Logger::Nop(), ConfigSource::Of(store), s, d);
    http::Router router;
    h.RegisterRoutes(router);
    // A sorted set makes the tables comparable by set_difference later, whatever the order of
    // registration.
    std::set<std::string> out;
    for (const auto& [m, p] : router.Routes()) out.insert(m + " " + p);
    // The set swallows repeats, so a route registered twice leaves it smaller than the router's
    // own list. That is the only sign of a duplicate, since the returned set no longer shows it.
    EXPECT_EQ(out.size(), router.Routes().size()) << "no route registered twice";
    return out;
  }
};

TEST(ConsoleRoutes, EveryRouteWithAllCollaboratorsOnAController) {
  RouteRig rig;
  auto r = rig.routes(rig.all(), "controller");
  // 89 routes, the logout post, the static files and the site's icon (GET
  // and HEAD each).
  EXPECT_EQ(r.size(), 89u + 1 + 2 + 2);
  // rfind with position 0 can match only at the start, so this is a prefix test. POST /login,
  // /logout and /setup lie outside /ui/ and stay out of the count.
  auto uiPosts = std::count_if(r.begin(), r.end(), [](const std::string& s) { return s.rfind("POST /ui/", 0) == 0; });
  EXPECT_EQ(uiPosts, 33);
  // The totals alone would still match if one route were lost while another was added, so a sample
  // of exact names is checked too, wildcards and parameters included.
  for (const char* want :
       {"GET /static/*filepath", "HEAD /static/*filepath", "GET /favicon.ico", "HEAD /favicon.ico", "GET /swagger/",
        "GET /setup", "POST /setup", "GET /", "GET /login", "POST /login", "GET /logout", "POST /logout", "GET /ui/",
        "GET /ui/global-attacks", "POST /ui/config/restart", "POST /ui/bgp/withdraw/:rule", "GET /htmx/topbar-ipsearch",
        "GET /htmx/edge-map-data"}) {
    EXPECT_TRUE(r.count(want)) << want;
  }
}

// Adds one collaborator at a time to an empty set and compares the tables. The difference must
// equal the listed routes exactly: a route that leaks out from under its gate is missing from it,
// and a route tied to the wrong collaborator appears under the wrong name.
TEST(ConsoleRoutes, GatesPerCollaborator) {
  RouteRig rig;
  // The table with no collaborator at all, against which each gate is measured. It uses the same
  // mode as the gated tables, so that the mode itself contributes no difference.
  auto base = rig.routes(node::Components{}, "standalone");
  struct Gate {
    const char* name;
    // Sets the one pointer under test on an otherwise empty set of components.
    std::function<void(node::Components&)> add;
    std::vector<std::string> routes;
  };
  std::vector<Gate> gates = {
      {"attackStore",
       [&](node::Components& d) { d.storage.attackStore = rig.present<storage::AttackStorer>(); },
       {"GET /ui/attacks", "GET /ui/attacks/:id", "POST /ui/attacks/:id/mitigate", "POST /ui/attacks/:id/dismiss",
        "POST /ui/attacks/:id/block-sources", "GET /htmx/attacks"}},
      {"ruleStore",
       [&](node::Components& d) { d.storage.ruleStore = rig.present<storage::RuleStorer>(); },
       {"GET /ui/rules", "POST /ui/rules", "POST /ui/rules/:id", "POST /ui/rules/:id/delete", "GET /htmx/rules"}},
      {"webhookStore",
       [&](node::Components& d) { d.storage.webhookStore = rig.present<storage::WebhookStorer>(); },
       {"GET /ui/webhooks", "POST /ui/webhooks", "POST /ui/webhooks/:id", "POST /ui/webhooks/:id/delete",
        "POST /ui/webhooks/:id/test", "GET /htmx/webhooks"}},
      {"flowTracker",
       [&](node::Components& d) { d.flows.flowTracker = rig.present<ipfix::FlowTracker>(); },
       {"GET /ui/ipsearch", "GET /htmx/ipsearch", "GET /htmx/ip-detail", "GET /htmx/ip-live",
        "GET /htmx/topbar-ipsearch"}},
      {"ipBandwidthStore",
       [&](node::Components& d) { d.storage.ipBandwidthStore = rig.present<storage::IPBandwidthStorer>(); },
       {"GET /ui/bandwidth", "GET /ui/bandwidth/:ip"}},
      {"apiKeyStore",
       [&](node::Components& d) { d.storage.apiKeyStore = rig.present<storage::APIKeyStore>(); },
       {"GET /ui/apikeys", "POST /ui/apikeys", "POST /ui/apikeys/:id/revoke", "POST /ui/apikeys/:id/delete"}},
      {"networkPrefixStore",
       [&](node::Components& d) { d.storage.networkPrefixStore = rig.present<storage::NetworkPrefixStorer>(); },
       {"GET /ui/networks", "POST /ui/networks", "POST /ui/networks/import", "POST /ui/networks/:id",
        "POST /ui/networks/:id/delete"}},
      {"serviceProfileStore",
       [&](node::Components& d) { d.storage.serviceProfileStore = rig.present<storage::ServiceProfileStorer>(); },
       {"GET /ui/services", "POST /ui/services", "POST /ui/services/:id", "POST /ui/services/:id/delete"}},
      {"trafficClassifier",
       [&](node::Components& d) { d.detection.trafficClassifier = rig.present<detection::TrafficClassifier>(); },
       {"GET /ui/classifications", "GET /htmx/classifications", "GET /htmx/service-distribution"}},
      {"whitelistStore",
       [&](node::Components& d) { d.storage.whitelistStore = rig.present<storage::WhitelistStorer>(); },
       {"GET /ui/whitelist", "POST /ui/whitelist", "POST /ui/whitelist/:id/delete"}},
  };
  for (const auto& g : gates) {
    node::Components d;
    g.add(d);
    auto with = rig.routes(d, "standalone");
    std::set<std::string> added;
    // set_difference requires sorted ranges, which std::set provides. It yields only what the
    // collaborator added; a route that disappeared when the collaborator came would not show in
    // this result.
    std::set_difference(with.begin(), with.end(), base.begin(), base.end(), std::inserter(added, added.end()));
    // The listed routes become a set first, so their order in the table above is free.
    EXPECT_EQ(added, std::set<std::string>(g.routes.begin(), g.routes.end())) << g.name;
  }
  // The global attacks page needs both the controller mode and a correlator.
  node::Components corr;
  // Each half of the condition is tried alone and must fail: a correlator in standalone mode, then
  // controller mode without a correlator. Only the third combination has the page.
  corr.cluster.attackCorrelator = rig.present<mesh::AttackCorrelator>();
  EXPECT_FALSE(rig.routes(corr, "standalone").count("GET /ui/global-attacks"));
  EXPECT_FALSE(rig.routes(node::Components{}, "controller").count("GET /ui/global-attacks"));
  EXPECT_TRUE(rig.routes(corr, "controller").count("GET /ui/global-attacks"));
  // Without any optional collaborator the ungated routes remain.
  for (const char* always : {"GET /ui/dashboard", "GET /ui/edges", "GET /ui/edges/:name", "POST /ui/config",
                             "GET /htmx/topbar-stats", "GET /ui/bgp"}) {
    EXPECT_TRUE(base.count(always)) << always;
  }
}

// ---- over HTTP through the API server ------------------------------------------------------

std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // Fields are joined in the order given, with names and values both escaped. {"username",
  // "admin"} and {"password", "wrong"} become username=admin&password=wrong, and a "&" inside a
  // value cannot start a new field.
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// A running API server with the console on it and one admin account, plus the steps a browser
// would take: sign in, keep the cookie, read the CSRF token from a page and post it back. Sessions
// are passed around as plain cookie strings, so one test can hold several at once.
struct Console {
  APIFixture f;
  std::string adminCookie;

  // The configuration and the admin account are in place before Start, so the first request
  // already meets them. The edit callback goes to Start, which lets a test hand the server a
  // collaborator of its own, as the collector test does.
  explicit Console(bool setupDone = true, const APIFixture::Edit& edit = nullptr) {
    f.cfg->SetupComplete = setupDone;
    f.cfg->Edge.Name = setupDone ? "edge-test" : "edge-default";
    addUser("admin", "admin", "admin-password", "admin");
    f.Start(edit);
  }

  // Writes the account straight into the user store, past the console's own forms and their
  // checks. Id and name are separate: later lookups such as ListByUser("u-op") take the id, while
  // login takes the name.
  void addUser(const std::string& id, const std::string& name, const std::string& password, const std::string& role,
               bool active = true) {
    models::User u;
    u.ID = id;
    u.Username = name;
    // The store keeps a hash, so a sign-in in these tests goes through the real password check.
    u.PasswordHash = storage::UserDBStore::HashPassword(password);
    u.Role = role;
    u.Active = active;
    // Creation time comes from the fixture's clock, which the tests move by hand with Advance.
    u.CreatedAt = f.clock.Now();
    f.users->Save(u);
  }

  // Finds the session cookie among the response headers and returns it in the form a Cookie header
  // takes. A header of "name=abc; Path=/; HttpOnly" gives "name=abc"; a response that sets no
  // session cookie gives an empty string.
  static std::string cookieOf(const http::Response& r) {
    for (const auto& [k, v] : r.Header) {
      // HTTP header names are case-insensitive, so the name is compared without case. The cookie
      // name itself has to match from the first byte of the value.
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind(kSessionCookieName, 0) == 0) {
        // The attributes after the first semicolon are instructions to the browser and do not
        // belong in a request. Without a semicolon, find returns npos and the whole value is kept.
        return v.substr(0, v.find(';'));
      }
    }
    return "";
  }

  // Sends the body as given and adds no CSRF token, so tests of refusals use it directly; post()
  // below is the variant that supplies one.
  http::Response postForm(const std::string& path, std::string body, http::Headers h = {}) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return f.call("POST", path, std::move(h), std::move(body));
  }

  // Signs in; returns the session cookie ("" when refused).
  std::string login(const std::string& name, const std::string& password) {
    auto r = postForm("/login", form({{"username", name}, {"password", password}}));
    // Only a redirect counts as signed in. A wrong password answers 200 with the form again and a
    // throttled attempt answers 429, so the status has to be looked at before the cookie.
    if (r.StatusCode != 302) return "";
    return cookieOf(r);
  }

  http::Response get(const std::string& path, const std::string& cookie, http::Headers h = {}) {
    // An empty cookie string means an anonymous request: the header is left out altogether instead
    // of being sent empty.
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return f.call("GET", path, std::move(h));
  }

  // The CSRF token a page of that session carries.
  std::string csrf(const std::string& cookie) {
    // Fetches the dashboard anew on each call, so it costs one more request. When the session has
    // ended the answer is a redirect without the tag, and the result is an empty string.
    auto page = get("/ui/dashboard", cookie);
    std::smatch m;
    // Static, so the pattern is compiled once for all calls. It accepts lower-case hex only and
    // captures just the token.
    static const std::regex re(R"re(name="csrf-token" content="([0-9a-f]+)")re");
    if (!std::regex_search(page.Body, m, re)) return "";
    return m[1];
  }

  // Posts as a signed-in page would. With the token on, this is two requests, a GET of the
  // dashboard for the token and then the POST, which matters to a test that counts requests.
  http::Response post(const std::string& path, const std::string& cookie,
                      std::initializer_list<std::pair<std::string, std::string>> fields, bool withCSRF = true) {
    std::string body = form(fields);
    // The separator is needed only after other fields: {"name", "x"} gives name=x&csrf_token=...,
    // an empty list gives csrf_token=... alone. The std::string in the middle makes the additions
    // join strings instead of adding pointers.
    if (withCSRF) body += (body.empty() ? "" : "&") + std::string("csrf_token=") + csrf(cookie);
    return postForm(path, body, {{"Cookie", cookie}});
  }
};

TEST(Console, SetupGateComesBeforeTheSessionCheck) {
  Console con(/*setupDone=*/false);
  // No cookie is sent, and one of the paths does not exist. With the setup open they all lead to
  // /setup, where a later check would have answered with /login or 404.
  for (const char* path : {"/", "/login", "/ui/dashboard", "/htmx/topbar-stats", "/ui/apikeys", "/no/such/page"}) {
    auto r = con.get(path, "");
    EXPECT_EQ(r.StatusCode, 302) << path;
    EXPECT_EQ(r.Get("Location"), "/setup") << path;
  }
  // Static files, the API docs and the health check answer as usual while the setup is open. The
  // missing script gets its own 404, which shows that the gate passes over the whole static path
  // and not just over files that exist.
  EXPECT_EQ(con.get("/static/js/app.js", "").StatusCode, 200);
  EXPECT_EQ(con.get("/static/css/app.css", "").StatusCode, 200);
  EXPECT_EQ(con.get("/static/swagger/openapi.yaml", "").StatusCode, 200);
  EXPECT_EQ(con.get("/static/nothing.js", "").StatusCode, 404);
  auto docs = con.get("/swagger/", "");
  EXPECT_EQ(docs.StatusCode, 200);
  EXPECT_NE(docs.Body.find("Varnholt Torvane - API Documentation"), std::string::npos);
  EXPECT_EQ(con.get("/setup", "").StatusCode, 200);
  EXPECT_EQ(con.get("/health", "").StatusCode, 200);
}

// An exporter whose records outlast the window is named once, in the log
// and on the dashboard's collector panel, however many of its datagrams
// arrive and from however many of its ports; an exporter of records that fit
// the window beside it is not named.
TEST(Console, ExporterOfFlowsLongerThanTheWindowIsNamedOnceInTheLogAndOnTheDashboard) {
  // Declared before the collector, whose log sink holds a reference to it. Locals are destroyed in
  // reverse order, so the sink's target outlives the collector.
  api::testing::LogLines collectorLog;
  config::IPFIXConfig ipfixCfg;
  // Port 0 lets the system choose a free port, and LocalPort() tells the senders which one it was.
  // Parallel test runs therefore do not collide.
  ipfixCfg.ListenAddr = "127.0.0.1:0";
  ipfix::Collector collector(ipfixCfg,
                             logging::Logger(logging::Options{}, [&](std::string_view l) { collectorLog.add(l); }));
  // Ten seconds is the limit that the 60 s and 10 s records below are measured against. It is set
  // before the collector starts to receive.
  collector.SetFlowWindow(10);
  collector.Start();
  // The console gets a plain pointer to the local collector. Its server is therefore stopped
  // before the collector at the end of the test, and it is also declared later so that it is
  // destroyed first.
  Console con(true, [&](node::Components& d, Settings&) { d.flows.collector = &collector; });

  const auto fields = torvane::testing::StandardTemplateFields();
  // Builds one complete IPFIX message holding a template and a single record of the given length.
  // Each datagram brings its own template, so a record can be decoded whichever datagram of a
  // sender arrives first.
  auto datagram = [&](int64_t seconds, uint32_t n) {
    ipfix::Flow f;
    f.SrcIP = torvane::testing::IPv4("198.51.100.7");
    f.DstIP = torvane::testing::IPv4("203.0.113.5") + n;
    f.Packets = 600;
    f.Octets = 600 * 500;
    f.FlowEnd = con.f.clock.Now();
    // The length of a flow is its end minus its start. Both are taken from one reading of the
    // clock, so the difference is exactly the seconds asked for.
    f.FlowStart = f.FlowEnd - std::chrono::seconds(seconds);
    return torvane::testing::IPFIXMessage(1)
        .Template(256, fields)
        .Data(256, {torvane::testing::EncodeRecord(fields, f)})
        .Build();
  };
  // longA and longB share an address and differ only in their source port, which makes them one
  // exporter seen twice. The third sender has its own address and stays within the window.
  torvane::testing::UdpSender longA(AF_INET, "127.0.0.2"), longB(AF_INET, "127.0.0.2"), fits(AF_INET, "127.0.0.3");
  ASSERT_TRUE(longA.ok() && longB.ok() && fits.ok());
  uint64_t sent = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(longA.send(datagram(60, i), collector.LocalPort()));
    ASSERT_TRUE(longB.send(datagram(60, i), collector.LocalPort()));
    // Exactly 10 s against a window of 10 s: a record as long as the window still fits, and only a
    // longer one is reported.
    ASSERT_TRUE(fits.send(datagram(10, i), collector.LocalPort()));
    sent += 3;
  }
  // The bound only keeps a broken build from hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // UDP delivery is asynchronous, so the test waits for the decoded count to reach 15, five rounds
  // of three. Checking for "once" any earlier could pass merely because the later datagrams had
  // not been handled yet. The wait uses the steady clock since the fixture's clock moves only by
  // hand.
  while (collector.Stats().FlowsDecoded < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Ends the test when a datagram is missing, as the checks after it would otherwise judge a
  // partial run.
  ASSERT_EQ(collector.Stats().FlowsDecoded, sent);

  const char kWarning[] =
      "IPFIX exporter sends flow records longer than the aggregation window; set its active timeout at or below the "
      "window";
  // Ten long records from two ports must give a single line. It is an ASSERT because the next line
  // takes element 0.
  ASSERT_EQ(collectorLog.count(kWarning), 1);
  const std::string line = collectorLog.with(kWarning)[0];
  // The fields are matched as raw JSON text, numbers without quotes, so a change of a field's name
  // or type in the log shows up here.
  for (const char* want : {"\"exporter\":\"127.0.0.2\"", "\"flow_seconds\":60", "\"window_sec\":10"}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  }
  EXPECT_EQ(collectorLog.count("127.0.0.3"), 0);
  const auto named = collector.LongFlowExporters();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Exporter, "127.0.0.2");
  EXPECT_DOUBLE_EQ(named[0].FlowSeconds, 60);
  EXPECT_EQ(named[0].WindowSeconds, 10);

  const std::string cookie = con.login("admin", "admin-password");
  ASSERT_FALSE(cookie.empty());
  const auto dash = con.get("/ui/dashboard", cookie);
  ASSERT_EQ(dash.StatusCode, 200);
  const std::string panel =
      "127.0.0.2 sends flow records of 60.0 s, longer than the 10 s window: set its active "
      "timeout at or below the window";
  EXPECT_NE(dash.Body.find("id=\"long-flow-exporters\""), std::string::npos);
  EXPECT_NE(dash.Body.find(panel), std::string::npos);
  // The second search starts one byte past the first hit, so npos means a single occurrence. Were
  // the text absent, npos + 1 would wrap to 0 and this check would pass, which is why its presence
  // is checked on the line before.
  EXPECT_EQ(dash.Body.find(panel, dash.Body.find(panel) + 1), std::string::npos);  // once
  EXPECT_EQ(dash.Body.find("127.0.0.3"), std::string::npos);
  // Order matters: the server goes first because its console holds a pointer to the collector, and
  // a request in progress could still read it.
  con.f.stop();
  collector.Stop();
}

TEST(Console, SessionRedirectsLoginAndTheDashboardShell) {
  Console con;
  // With the setup done an unknown path is a plain 404, even for an anonymous client, where the
  // open setup redirected it.
  EXPECT_EQ(con.get("/no/such/page", "").StatusCode, 404);
  auto anon = con.get("/ui/dashboard", "");
  EXPECT_EQ(anon.StatusCode, 302);
  EXPECT_EQ(anon.Get("Location"), "/login");
  // A fragment request gets 401 and no redirect. The browser would follow a redirect inside the
  // request without HTMX noticing, and the whole login page would be swapped into a corner of the
  // dashboard.
  EXPECT_EQ(con.get("/htmx/topbar-stats", "", {{"HX-Request", "true"}}).StatusCode, 401);
  // Once the setup is complete its page only redirects. Neither this nor the root path looks at
  // the session; the dashboard then sends an anonymous client on to the login.
  EXPECT_EQ(con.get("/setup", "").Get("Location"), "/ui/dashboard");
  EXPECT_EQ(con.get("/", "").Get("Location"), "/ui/dashboard");

  auto bad = con.postForm("/login", form({{"username", "admin"}, {"password", "wrong"}}));
  // A failed sign-in shows the form again with status 200, so the text and the missing cookie are
  // what tell it apart from other pages.
  EXPECT_EQ(bad.StatusCode, 200);
  EXPECT_NE(bad.Body.find("Invalid username or password"), std::string::npos);
  EXPECT_EQ(Console::cookieOf(bad), "");
  // The password field is left out entirely, and that is treated like an empty one: it is answered
  // before any talk of a wrong password.
  auto empty = con.postForm("/login", form({{"username", "admin"}}));
  EXPECT_NE(empty.Body.find("Username and password are required"), std::string::npos);

  std::string cookie = con.login("admin", "admin-password");
  ASSERT_FALSE(cookie.empty());
  // Exactly one line, although two attempts came before: the failed ones must not be logged as
  // sign-ins.
  EXPECT_EQ(con.f.log.count("User logged in"), 1);
  EXPECT_EQ(con.get("/login", cookie).Get("Location"), "/ui/dashboard");
  EXPECT_EQ(con.get("/ui/", cookie).Get("Location"), "/ui/dashboard");
  auto dash = con.get("/ui/dashboard", cookie);
  ASSERT_EQ(dash.StatusCode, 200);
  EXPECT_EQ(dash.Get("Content-Type"), "text/html; charset=utf-8");
  // One marker for each part of the shell: title, top bar, toast area, navigation, scripts and
  // chart. A template that stops rendering halfway loses the later ones.
  for (const char* want :
       {"<title>Varnholt Torvane</title>", "id=\"topbar-stats\"", "id=\"toast-container\"", "Protected Prefixes",
        "API Keys", "/static/js/app.js", "/static/vendor/htmx.min.js", "id=\"bandwidth-chart\"", "Logout"}) {
    EXPECT_NE(dash.Body.find(want), std::string::npos) << want;
  }
  // Absent collaborators leave their links out.
  EXPECT_EQ(dash.Body.find("/ui/rules"), std::string::npos);
  EXPECT_EQ(dash.Body.find("topbar-search-input"), std::string::npos);
  // The fixture does have an attack store, so its link is present. This shows that the links above
  // are missing by their gates and not because the menu failed to render.
  EXPECT_NE(dash.Body.find("/ui/attacks"), std::string::npos);
  auto top = con.get("/htmx/topbar-stats", cookie, {{"HX-Request", "true"}});
  EXPECT_EQ(top.StatusCode, 200);
  EXPECT_NE(top.Body.find("topbar-attacks"), std::string::npos);
  // The traffic chart is sampled by the console's timer: polls add no point.
  con.get("/htmx/dashboard-traffic", cookie);
  // The first poll's answer is thrown away. If polling added a point, this second one would return
  // at least one element.
  EXPECT_EQ(base::Parse(con.get("/htmx/dashboard-traffic", cookie).Body).size(), 0u);
  EXPECT_EQ(base::Parse(con.get("/htmx/dashboard-protocols", cookie).Body).size(), 3u);

  // A known notice code shows its text; any other text of the address does not.
  EXPECT_NE(con.get("/login?msg=logged_out", "").Body.find("You have been signed out."), std::string::npos);
  // The text is escaped so that its plus sign, spaces and bracket reach the server as written.
  // Neither the text nor an empty message box may appear, which is why the element's id is
  // searched for as well.
  auto forged = con.get("/login?msg=" + QueryEscape("Call +1-555 now <b>"), "");
  EXPECT_EQ(forged.Body.find("Call"), std::string::npos);
  EXPECT_EQ(forged.Body.find("login-message"), std::string::npos);
}

TEST(Console, CrossSiteLoginAndFormsWithoutCSRFTokenAreRefused) {
  Console con;
  // The name and password are right, so the refusal can only come from the foreign Origin header.
  auto cross = con.postForm("/login", form({{"username", "admin"}, {"password", "admin-password"}}),
                            {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.StatusCode, 403);
  EXPECT_EQ(Console::cookieOf(cross), "");
  // An origin includes the port, and the server's port is chosen at run time, so the matching
  // value has to be put together here.
  std::string host = "127.0.0.1:" + std::to_string(con.f.server->Port());
  auto same = con.postForm("/login", form({{"username", "admin"}, {"password", "admin-password"}}),
                           {{"Origin", "http://" + host}});
  EXPECT_EQ(same.StatusCode, 302);
  // The setup form makes the same check, and makes it even though the setup is already complete:
  // the answer is 403 and not a redirect.
  EXPECT_EQ(con.postForm("/setup", "", {{"Origin", "http://evil.example"}}).StatusCode, 403);

  std::string cookie = Console::cookieOf(same);
  auto noToken = con.post("/ui/apikeys", cookie, {{"name", "forged"}}, /*withCSRF=*/false);
  EXPECT_EQ(noToken.StatusCode, 403);
  // Sixty-four hex digits look like a token, so this tests the comparison of the value and not
  // just a check for a missing field.
  auto wrongToken = con.postForm("/ui/apikeys", form({{"name", "forged"}, {"csrf_token", std::string(64, 'a')}}),
                                 {{"Cookie", cookie}});
  EXPECT_EQ(wrongToken.StatusCode, 403);
  // Another session's token does not serve this one.
  std::string other = con.login("admin", "admin-password");
  // Both sessions belong to the same user, so a token tied only to the account would pass here. It
  // has to be tied to the session.
  auto foreign =
      con.postForm("/ui/apikeys", form({{"name", "forged"}, {"csrf_token", con.csrf(other)}}), {{"Cookie", cookie}});
  EXPECT_EQ(foreign.StatusCode, 403);
  // The status alone would not show whether the handler had run before the refusal. The empty key
  // list does.
  EXPECT_TRUE(con.f.keys->List().empty()) << "nothing was created";
  // The header form that HTMX sends is accepted.
  auto viaHeader =
      con.postForm("/ui/apikeys", form({{"name", "good"}}), {{"Cookie", cookie}, {"X-CSRF-Token", con.csrf(cookie)}});
  // A created key answers with a page and not a redirect, because that page is the one place where
  // the key's text appears.
  EXPECT_EQ(viaHeader.StatusCode, 200);
  EXPECT_EQ(con.f.keys->List().size(), 1u);
}

TEST(Console, RoleGate) {
  Console con;
  con.addUser("u-view", "viewer1", "viewer-password", "viewer");
  con.addUser("u-op", "operator1", "operator-password", "operator");
  std::string viewer = con.login("viewer1", "viewer-password");
  std::string op = con.login("operator1", "operator-password");
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(op.empty());
  // One post that needs more than the viewer role, with the redirect that refuses it. The location
  // names the page the form belongs to, so the user lands back there with the message.
  struct Case {
    const char* path;
    const char* location;
    bool operatorPasses = true;
  } cases[] = {
      {"/ui/apikeys/abc/revoke", "/ui/apikeys?error=Permission+denied"},
      {"/ui/bgp/withdraw/NR-192.0.2.1", "/ui/bgp?error=Permission+denied"},
      {"/ui/protected/1/delete", "/ui/protected?error=Permission+denied"},
      // Saving the configuration is the admin's alone: the operator passes
      // the gate and is refused by the save itself, with the same answer.
      {"/ui/config", "/ui/config?error=Permission+denied", false},
      {"/ui/mitigations/remove", "/ui/mitigations?error=Permission+denied"},
  };
  for (const auto& c : cases) {
    // post() adds the viewer's valid CSRF token. Without it the answer would be 403 and the role
    // would not be tested at all.
    auto r = con.post(c.path, viewer, {});
    EXPECT_EQ(r.StatusCode, 302) << c.path;
    EXPECT_EQ(r.Get("Location"), c.location) << c.path;
    auto pass = con.post(c.path, op, {});
    if (c.operatorPasses) {
      // The ids in the table need not exist, so the operator's post may still fail for another
      // reason. Only the permission message is ruled out.
      EXPECT_NE(pass.Get("Location"), c.location) << "an operator passes the gate: " << c.path;
    } else {
      EXPECT_EQ(pass.Get("Location"), c.location) << "an operator is refused: " << c.path;
    }
  }
  // Replacing and restarting the executable are for admins alone.
  for (const std::string& who : {viewer, op}) {
    for (const char* json : {"/ui/config/restart", "/ui/config/update"}) {
      auto r = con.post(json, who, {});
      // These two answer with a JSON error and status 403, where the form posts above redirect
      // with a message in the link.
      EXPECT_EQ(r.StatusCode, 403) << json;
      EXPECT_EQ(base::Parse(r.Body), (base::Json{{"error", "Permission denied"}})) << json;
    }
  }
  // A build without a release download server says so.
  std::string admin = con.login("admin", "admin-password");
  // The admin is past the role check, so this 500 comes from the update itself. It also confirms
  // that the 403 for the others was about their role.
  auto upd = con.post("/ui/config/update", admin, {});
  EXPECT_EQ(upd.StatusCode, 500);
  EXPECT_EQ(base::Parse(upd.Body),
            (base::Json{{"error", "this build has no release download server; update the binary by another way"}}));
  // The gate is on changes only: a viewer can still open the pages, including those whose posts
  // were refused above.
  for (const char* page : {"/ui/dashboard", "/ui/apikeys", "/ui/config", "/ui/edges", "/htmx/stats"}) {
    EXPECT_EQ(con.get(page, viewer).StatusCode, 200) << page;
  }
}

TEST(Console, APIKeyRules) {
  Console con;
  con.addUser("u-op", "operator1", "operator-password", "operator");
  std::string admin = con.login("admin", "admin-password");
  std::string op = con.login("operator1", "operator-password");

  // Asks for two things an operator does not get: the admin role and an expiry the form does not
  // know. Neither is an error; the key is made with lesser rights and without an expiry.
  auto created = con.post("/ui/apikeys", op, {{"name", "ops key"}, {"role", "admin"}, {"expires", "2y"}});
  ASSERT_EQ(created.StatusCode, 200);
  // The page contains the key in clear text, and no-store keeps browsers and proxies from saving a
  // copy of it.
  EXPECT_EQ(created.Get("Cache-Control"), "no-store");
  std::smatch m;
  // Takes the key from the page as a user would copy it: "qh_" and 64 hex digits, 67 characters in
  // all.
  ASSERT_TRUE(std::regex_search(created.Body, m, std::regex(R"re(id="new-key-value"[^>]*>(qh_[0-9a-f]{64})<)re")));
  std::string keyText = m[1];
  auto keys = con.f.keys->ListByUser("u-op");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Role, "viewer") << "an operator cannot make an admin key";
  EXPECT_FALSE(keys[0].ExpiresAt) << "an unknown expiry means none";
  // The stored prefix is 11 characters, "qh_" and the first 8 digits. It lets the list identify a
  // key without revealing it.
  EXPECT_EQ(keys[0].KeyPrefix, keyText.substr(0, 11));
  // The key works against the REST API and is never shown again.
  EXPECT_EQ(con.f.call("GET", "/api/v1/status", APIFixture::bearer(keyText)).StatusCode, 200);
  auto later = con.get("/ui/apikeys", op);
  EXPECT_EQ(later.Body.find(keyText), std::string::npos);
  EXPECT_NE(later.Body.find(keyText.substr(0, 11) + "..."), std::string::npos);

  // Without this step both keys would carry the same creation time and "newest first" would not
  // settle their order.
  con.f.clock.Advance(1s);
  con.post("/ui/apikeys", op, {{"name", ""}, {"role", "operator"}, {"expires", "30d"}});
  auto opKeys = con.f.keys->ListByUser("u-op");
  ASSERT_EQ(opKeys.size(), 2u);
  // An ASSERT, because the lines below take opKeys[0] as the new key and revoke or delete by
  // position.
  ASSERT_EQ(opKeys[1].ID, keys[0].ID) << "newest first";
  EXPECT_EQ(opKeys[0].Name, "Unnamed Key");
  EXPECT_EQ(opKeys[0].Role, "operator");
  // Exact equality works because the fixture's clock has not moved since the post.
  EXPECT_EQ(opKeys[0].ExpiresAt, con.f.clock.Now() + 24h * 30);

  // A key's name is a name as every record's is: at most 256 bytes.
  const std::string refused = con.post("/ui/apikeys", admin, {{"name", std::string(257, 'k')}}).Get("Location");
  // The redirect may carry a code in place of the text, and such a code can be read only by the
  // session that caused it. The helper is therefore given a fetch that uses the admin's cookie.
  EXPECT_EQ(torvane::testing::ReadableLocation(refused, [&](const std::string& at) { return con.get(at, admin).Body; }),
            "/ui/apikeys?error=name+is+longer+than+256+bytes");
  EXPECT_TRUE(con.f.keys->ListByUser("admin").empty());

  con.post("/ui/apikeys", admin, {{"name", "admin key"}, {"role", "admin"}});
  // at() throws when the list is empty, so a key that was not created fails the test here instead
  // of reading past the end.
  auto adminKey = con.f.keys->ListByUser("admin").at(0);
  EXPECT_EQ(adminKey.Role, "admin");

  // An operator may revoke only keys of their own. The stored flag is checked as well, since the
  // message alone would not prove that nothing changed.
  auto denied = con.post("/ui/apikeys/" + adminKey.ID + "/revoke", op, {});
  EXPECT_EQ(denied.Get("Location"), "/ui/apikeys?error=Permission+denied");
  EXPECT_FALSE(con.f.keys->Get(adminKey.ID)->Revoked);
  // An unknown id is reported as not found and not as a lack of permission, for an operator too.
  EXPECT_EQ(con.post("/ui/apikeys/nope/revoke", op, {}).Get("Location"), "/ui/apikeys?error=Key+not+found");
  EXPECT_EQ(con.post("/ui/apikeys/" + keys[0].ID + "/revoke", admin, {}).Get("Location"),
            "/ui/apikeys?success=Key+revoked");
  // A copy taken before the second revocation. The clock then moves 5 s, so that the strict
  // comparison below can tell the two times apart.
  auto first = con.f.keys->Get(keys[0].ID)->RevokedAt;
  con.f.clock.Advance(5s);
  EXPECT_EQ(con.post("/ui/apikeys/" + keys[0].ID + "/revoke", op, {}).Get("Location"),
            "/ui/apikeys?success=Key+revoked");
  EXPECT_GT(*con.f.keys->Get(keys[0].ID)->RevokedAt, *first) << "revoking again moves the time";
  // The same key answered 200 earlier in this test, so the 401 is the effect of the revocation.
  EXPECT_EQ(con.f.call("GET", "/api/v1/status", APIFixture::bearer(keyText)).StatusCode, 401);

  // The key is the operator's own and still the answer is no: revoking is open to the owner,
  // deleting to admins alone.
  EXPECT_EQ(con.post("/ui/apikeys/" + opKeys[0].ID + "/delete", op, {}).Get("Location"),
            "/ui/apikeys?error=Permission+denied");
  EXPECT_TRUE(con.f.keys->Get(opKeys[0].ID));
  // Deleting an id that does not exist reports success, so repeating a delete gives no error.
  EXPECT_EQ(con.post("/ui/apikeys/does-not-exist/delete", admin, {}).Get("Location"),
            "/ui/apikeys?success=Key+deleted");
  EXPECT_EQ(con.post("/ui/apikeys/" + opKeys[0].ID + "/delete", admin, {}).Get("Location"),
            "/ui/apikeys?success=Key+deleted");
  EXPECT_FALSE(con.f.keys->Get(opKeys[0].ID));

  // Only an admin sees every key.
  EXPECT_EQ(con.get("/ui/apikeys", op).Body.find("All System Keys"), std::string::npos);
  EXPECT_NE(con.get("/ui/apikeys", admin).Body.find("All System Keys"), std::string::npos);
}

TEST(Console, HostileTextIsShownAsText) {
  Console con;
  // Carries a tag, both kinds of quote and an event handler, so it would break out of element text
  // and out of a quoted attribute alike. It is used as a user name, which the page shows for the
  // signed-in account.
  const std::string evil = "<img src=x onerror=alert(1)>\"'";
  con.addUser("u-evil", evil, "evil-password", "admin");
  std::string cookie = con.login(evil, "evil-password");
  ASSERT_FALSE(cookie.empty());
  con.post("/ui/apikeys", cookie, {{"name", "</code><script>alert(2)</script>"}});
  {
    // The running server shares this configuration, so the pointer is exchanged under its mutex.
    // The changed copy is a new object; whoever still holds the old one keeps reading unchanged
    // values. The block ends the lock before the next request goes out.
    std::lock_guard lock(con.f.cfgMu);
    auto next = std::make_shared<config::Config>(*con.f.cfg);
    next->Edge.Name = "<b onmouseover=x>edge</b>";
    con.f.cfg = next;
  }
  auto page = con.get("/ui/apikeys", cookie);
  ASSERT_EQ(page.StatusCode, 200);
  EXPECT_EQ(page.Body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.Body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.Body.find("<b onmouseover"), std::string::npos);
  // Finding the escaped form matters as much as missing the raw one: a page that simply dropped
  // the name would pass the checks above.
  EXPECT_NE(page.Body.find("&lt;img src=x onerror=alert(1)&gt;&quot;&apos;"), std::string::npos);
  EXPECT_NE(page.Body.find("&lt;/code&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  auto stats = con.get("/htmx/stats", cookie);
  EXPECT_NE(stats.Body.find("&lt;b onmouseover=x&gt;edge&lt;/b&gt;"), std::string::npos);
}

TEST(Console, SessionsEndAtLogoutAndWhenTheAccountChanges) {
  Console con;
  con.addUser("u-op", "operator1", "operator-password", "operator");
  // Two sessions of one account, as from two browsers. One of them signs out below and the other
  // shows what that does to the rest.
  std::string a = con.login("operator1", "operator-password");
  std::string b = con.login("operator1", "operator-password");
  ASSERT_EQ(con.get("/ui/dashboard", a).StatusCode, 200);
  ASSERT_EQ(con.get("/api/v1/status", b).StatusCode, 200) << "the REST API takes the cookie too";

  // GET /logout changes nothing.
  EXPECT_EQ(con.get("/logout", a).Get("Location"), "/ui/dashboard");
  EXPECT_EQ(con.get("/ui/dashboard", a).StatusCode, 200);
  EXPECT_EQ(con.get("/logout", "").Get("Location"), "/login");
  // A logout without the token is refused and ends nothing.
  EXPECT_EQ(con.postForm("/logout", "", {{"Cookie", a}}).StatusCode, 403);
  EXPECT_EQ(con.get("/ui/dashboard", b).StatusCode, 200);

  auto out = con.post("/logout", a, {});
  EXPECT_EQ(out.StatusCode, 302);
  EXPECT_EQ(out.Get("Location"), "/login?msg=logged_out");
  // Max-Age=0 tells the browser to discard the cookie at once. The server ends the session
  // independently of that, as the old cookie strings show.
  EXPECT_NE(out.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // Every earlier session of the user ended, not only this browser's.
  EXPECT_EQ(con.get("/ui/dashboard", b).Get("Location"), "/login");
  EXPECT_EQ(con.get("/api/v1/status", b).StatusCode, 401);
  // A cookie of an ended session must get the login form. If it were redirected to the dashboard
  // as a live one is, the two pages would send the browser back and forth without end.
  EXPECT_EQ(con.get("/login", b).StatusCode, 200);

  // Disabling, demoting and removing the account end its sessions.
  std::string c = con.login("operator1", "operator-password");
  ASSERT_EQ(con.get("/ui/dashboard", c).StatusCode, 200);
  // A copy of the stored record, changed and saved back several times below. The role stays viewer
  // for the rest of the test, also when the account is enabled again.
  auto u = *con.f.users->Get("u-op");
  u.Role = "viewer";
  con.f.users->Save(u);
  // The account is still active and its password is the same; the change of role alone ends the
  // session. Each following change needs a new sign-in, as the previous session is gone by then.
  EXPECT_EQ(con.get("/ui/dashboard", c).Get("Location"), "/login");
  std::string d = con.login("operator1", "operator-password");
  ASSERT_EQ(con.get("/ui/dashboard", d).StatusCode, 200);
  u.Active = false;
  con.f.users->Save(u);
  EXPECT_EQ(con.get("/ui/dashboard", d).Get("Location"), "/login");
  EXPECT_EQ(con.login("operator1", "operator-password"), "") << "a disabled account cannot sign in";
  u.Active = true;
  con.f.users->Save(u);
  std::string e = con.login("operator1", "operator-password");
  ASSERT_EQ(con.get("/ui/dashboard", e).StatusCode, 200);
  // Goes straight to the store and not through a console page, so the session ends because of the
  // stored change and not because a handler cleaned up.
  con.f.users->UpdatePassword("u-op", "new-password-1");
  EXPECT_EQ(con.get("/ui/dashboard", e).Get("Location"), "/login") << "a password change ends sessions";
  std::string g = con.login("operator1", "new-password-1");
  ASSERT_EQ(con.get("/ui/dashboard", g).StatusCode, 200);
  con.f.users->Delete("u-op");
  EXPECT_EQ(con.get("/ui/dashboard", g).Get("Location"), "/login");
}

// Every kind of answer forbids framing and sniffing; console pages carry
// their own policy (scripts and styles from the node only), everything else
// one that loads nothing.
TEST(Console, EveryAnswerForbidsFraming) {
  Console con;
  std::string cookie = con.login("admin", "admin-password");
  ASSERT_FALSE(cookie.empty());
  const std::string key = con.f.addKey("admin");
  // One request, the status that proves it took the intended path, and which of the two content
  // policies it must carry.
  struct Case {
    const char* what;
    std::string method, path, cookie;
    http::Headers headers;
    int status;
    bool consolePolicy;
  };
  const std::vector<Case> cases = {
      {"console page", "GET", "/ui/dashboard", cookie, {}, 200, true},
      {"login page", "GET", "/login", "", {}, 200, true},
      {"console redirect", "GET", "/ui/dashboard", "", {}, 302, true},
      {"HTMX fragment", "GET", "/htmx/topbar-stats", cookie, {{"HX-Request", "true"}}, 200, true},
      {"HTMX refusal", "GET", "/htmx/topbar-stats", "", {{"HX-Request", "true"}}, 401, true},
      {"API docs", "GET", "/swagger/", "", {}, 200, true},
      {"static script", "GET", "/static/js/app.js", "", {}, 200, true},
      {"static style sheet", "GET", "/static/css/app.css", "", {}, 200, true},
      {"missing static file", "GET", "/static/nothing.js", "", {}, 404, true},
      {"unrouted path", "GET", "/no/such/page", "", {}, 404, true},
      {"form post without CSRF token", "POST", "/ui/apikeys", cookie, {}, 403, true},
      {"REST answer", "GET", "/api/v1/status", "", APIFixture::bearer(key), 200, false},
      {"REST refusal", "GET", "/api/v1/status", "", {{"Authorization", "Bearer qh_wrong"}}, 401, false},
      {"REST not found", "GET", "/api/v1/attacks/no-such-id", "", APIFixture::bearer(key), 404, false},
      {"health", "GET", "/health", "", {}, 200, false},
      {"preflight", "OPTIONS", "/api/v1/status", "", {}, 204, false},
  };
  for (const auto& c : cases) {
    // Each case is const, so its headers are copied before the cookie is added.
    http::Headers h = c.headers;
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    auto r = con.f.call(c.method, c.path, h);
    EXPECT_EQ(r.StatusCode, c.status) << c.what;
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY") << c.what;
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff") << c.what;
    EXPECT_EQ(r.Get("Referrer-Policy"), "same-origin") << c.what;
    const std::string csp = r.Get("Content-Security-Policy");
    // frame-ancestors does not fall back to default-src, so even the policy that loads nothing has
    // to name it. X-Frame-Options says the same to browsers that do not know the directive.
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << c.what << ": " << csp;
    if (c.consolePolicy) {
      for (const char* want : {"script-src 'self'", "style-src 'self'", "default-src 'self'"})
        EXPECT_NE(csp.find(want), std::string::npos) << c.what << ": " << csp;
      // 'unsafe-inline' in any directive would permit inline script or style beside the listed
      // sources and undo most of what 'self' restricts.
      EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << c.what << ": " << csp;
    }
  }
}

TEST(Console, TwoLoginsOfOneUserWithinASecondGetTheirOwnTokens) {
  Console con;
  // The fixture's clock stands still between the two sign-ins, so user and time are identical. The
  // cookies can differ only through something unique to each login.
  std::string a = con.login("admin", "admin-password");
  std::string b = con.login("admin", "admin-password");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  std::string csrfA = con.csrf(a), csrfB = con.csrf(b);
  ASSERT_FALSE(csrfA.empty());
  EXPECT_NE(csrfA, csrfB);
  // The token is genuine and belongs to the same user, but it is sent with the other login's
  // cookie.
  auto crossed = con.postForm("/ui/apikeys", form({{"name", "crossed"}, {"csrf_token", csrfA}}), {{"Cookie", b}});
  EXPECT_EQ(crossed.StatusCode, 403) << "one login's CSRF token does not serve the other";
}

// One POST from a chosen loopback source address; the answer's status.
int postFrom(const std::string& source, uint16_t port, const std::string& path, const std::string& body) {
  // A raw socket is used because the source address has to be chosen. Returns the status code, or
  // -1 when no connection or no status line came about.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // bind before connect fixes the source address; its port was left at 0, so the system picks one.
  // The other way round, connect would already have chosen the address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // send may take only part of the data, so it continues from what has been accepted. MSG_NOSIGNAL
  // turns a closed connection into an error return where SIGPIPE would end the test process.
  for (size_t put = 0; put < req.size();) {
    ssize_t n = ::send(fd, req.data() + put, req.size() - put, MSG_NOSIGNAL);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  std::string head;
  char buf[512];
  // Only the status line is needed, so reading stops at the first line end. The code starts at
  // offset 9, after "HTTP/1.1 ", and anything of 12 characters or fewer counts as no answer.
  while (head.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 429 Too Many Requests"
  return head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
}

// Every 127/8 source is the node itself: rotating through them buys no
// guesses, at the login form and at the setup wizard's password check.
TEST(Console, LoopbackSourcesShareOneThrottle) {
  // The two places that check a password. The setup wizard exists only while the setup is open, so
  // each case says which kind of console it needs.
  struct Case {
    const char* path;
    bool setupDone;
    std::string body;
  };
  const Case cases[] = {
      {"/login", true, form({{"username", "admin"}, {"password", "wrong"}})},
      {"/setup", false, form({{"current_password", "wrong"}})},
  };
  for (const auto& c : cases) {
    Console con(c.setupDone);
    const auto port = static_cast<uint16_t>(con.f.server->Port());
    int held = 0;
    for (int i = 0; i < 12; ++i) {
      int status =
          postFrom("127.0." + std::to_string(i / 200 + 1) + "." + std::to_string(i % 200 + 2), port, c.path, c.body);
      // A failed connection would otherwise look like an attempt that was not throttled.
      ASSERT_NE(status, -1) << c.path << ": no answer from a 127/8 source";
      if (status == 429) ++held;
    }
    EXPECT_GT(held, 0) << c.path << ": rotating sources through 127/8 were never held back";
  }
}

// A refusal says whose failures hold it back and for how long, in its text
// and its Retry-After: the client's at any account, or the client's at
// this account, which holds no other account back.
TEST(Console, LoginIsThrottledAfterFailures) {
  // A way to use up the free failures, the text expected afterwards, and whether another account
  // can still sign in from the same address.
  struct Case {
    const char* name;
    std::function<void(Console&)> failures;
    std::string says;
    bool viewerSignsIn;  // meanwhile, from the same address
  };
  const std::vector<Case> cases = {
      {"wrong passwords at several names",
       [](Console& con) {
         // One failure at each of several names, so no account reaches its limit by itself. Only
         // the sum over the client does, and so the refusal applies to any account.
         for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
           EXPECT_EQ(con.login(i == 0 ? "admin" : "nobody-" + std::to_string(i), "wrong"), "");
         }
       },
       "Too many failed sign-in attempts from the node itself (loopback), at any account. Sign-in is "
       "paused for 1 second.",
       false},
      {"wrong passwords at the account, a sign-in to another between each",
       [](Console& con) {
         // All failures go to one account, and the successful sign-in after each keeps the client
         // as a whole from being held back. What remains is the count for this client at this
         // account.
         for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
           EXPECT_EQ(con.login("admin", "wrong"), "");
           EXPECT_NE(con.login("viewer", "viewer-password"), "");
         }
       },
       "Too many failed sign-in attempts at this account from your address. Sign-in is paused for 1 second. Other "
       "accounts are not affected.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    con.addUser("viewer", "viewer", "viewer-password", "viewer");
    c.failures(con);
    // The right password is refused too, without a cookie: during the delay the answer gives no
    // hint whether a guess was right.
    auto held = con.postForm("/login", form({{"username", "admin"}, {"password", "admin-password"}}));
    EXPECT_EQ(held.StatusCode, 429);
    EXPECT_EQ(held.Get("Retry-After"), "1");
    EXPECT_NE(held.Body.find(c.says), std::string::npos) << held.Body;
    EXPECT_EQ(Console::cookieOf(held), "");
    // Compares the outcome with the expectation in both directions, so one line covers a viewer
    // who is held back and one who is not.
    EXPECT_EQ(con.login("viewer", "viewer-password") != "", c.viewerSignsIn);
    // Moves the fixture's clock, so nothing waits in real time. The refused attempts in between
    // must not have lengthened the delay, or the sign-in below would fail.
    con.f.clock.Advance(1s);
    EXPECT_NE(con.login("admin", "admin-password"), "") << "after the delay the right password signs in";
  }
}

// The throttle filled by wrong passwords from 1,432 /64s of one /48 (three
// names each) and from 1,500 IPv4 addresses (four names each), given to it
// directly: the admin's right password from the node itself still signs
// in, and so does a viewer's from an address that used up its share of
// names.
TEST(Console, AFullThrottleAndANameCapRefuseNoRightPassword) {
  Console con;
  con.addUser("viewer", "viewer", "viewer-password", "viewer");
  // The throttle of the running server, called directly. Over ten thousand failures are needed,
  // and as HTTP requests each would cost a rendered page.
  LoginThrottle& throttle = con.f.server->Console()->Throttle();
  // Follows the order of a real attempt: Begin first, and Failure only if the attempt was let
  // through.
  auto fail = [&](const std::string& ip, const std::string& name) {
    if (!throttle.Begin(ip, name).refused()) throttle.Failure(ip, name);
  };
  // Runs on through both loops, so no name is used twice and each failure asks for an entry of its
  // own.
  size_t n = 0;
  for (size_t i = 0; i < 1432; ++i) {
    // The index becomes the fourth group of the address in hex, 0 to 597, which gives each client
    // another /64 inside 2001:db8:1::/48. That makes 1432 x 3 = 4296 names.
    for (int j = 0; j < 3; ++j) fail(fmt::format("2001:db8:1:{:x}::9", i), "nobody-" + std::to_string(n++));
  }
  for (size_t i = 0; i < 1500; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    for (int j = 0; j < 4; ++j) fail(ip, "nobody-" + std::to_string(n++));
  }
  // The table keeps to its bound however much is thrown at it, so something had to give way. The
  // sign-in that follows shows that it was not the admin's chance to get in.
  ASSERT_LE(throttle.Size(), LoginThrottle::kMaxKeys);
  EXPECT_NE(con.login("admin", "admin-password"), "") << "refused after other clients filled the table";

  // The node's own share of names, a colleague signing in between each.
  for (size_t i = 0; i < LoginThrottle::kClientNames; ++i) {
    fail("127.0.0.1", "typo-" + std::to_string(i));
    // The success between failures keeps the client from being held back by its failures as such,
    // which leaves the number of names as the only limit being tested.
    if (!throttle.Begin("127.0.0.1", "colleague").refused()) throttle.Success("127.0.0.1", "colleague");
  }
  EXPECT_NE(con.login("viewer", "viewer-password"), "") << "refused at the name cap";
}

// Sends the login forms at once, each on its own connection from
// 127.0.0.1; the answers in the order of the forms.
std::vector<http::Response> loginBurst(Console& con, const std::vector<std::string>& passwords) {
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<http::Response> answers(passwords.size());
  std::latch start(static_cast<std::ptrdiff_t>(passwords.size()));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < passwords.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The references stay
    // valid since all threads are joined before the function returns.
    clients.emplace_back([&, i] {
      http::Client client;
      http::Request req;
      req.Method = "POST";
      req.URL = con.f.url("/login");
      req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.Body = form({{"username", "admin"}, {"password", passwords[i]}});
      req.Timeout = 120s;
      // No thread posts until the last one is ready, so the requests overlap instead of finishing
      // one by one while threads are still being started.
      start.arrive_and_wait();
      answers[i] = client.Do(req);
    });
  }
  for (auto& t : clients) t.join();
  return answers;
}

// A burst is judged like attempts one after the other: every attempt
// counts from its start, so no more guesses reach the password check than
// the free ones, and the right password inside a burst to a client already
// held back signs nobody in.
TEST(Console, ParallelGuessesPassNoFasterThanSequentialOnes) {
  Console con;
  auto answers = loginBurst(con, std::vector<std::string>(48, "wrong"));
  int judged = 0;
  for (const auto& a : answers) {
    // A guess was judged if the answer speaks about the password. Any other answer has to be a
    // 429, so errors and dropped connections cannot pass as refusals.
    if (a.StatusCode == 200 && a.Body.find("Invalid username or password") != std::string::npos) {
      ++judged;
    } else {
      EXPECT_EQ(a.StatusCode, 429) << a.Body;
    }
  }
  // Guards against a throttle that refuses the entire burst, which would satisfy the upper bound
  // without letting anyone try.
  EXPECT_GT(judged, 0);
  EXPECT_LE(judged, LoginThrottle::kFreeFailures) << "guesses judged out of one parallel burst";

  // The clock has not moved since the first burst, so the client is still held back when this one
  // starts. The right password sits among the wrong ones, not at either end.
  std::vector<std::string> hidden(48, "wrong");
  hidden[17] = "admin-password";
  for (const auto& a : loginBurst(con, hidden)) {
    EXPECT_NE(a.StatusCode, 302) << "the right password in a burst to a held-back client signed in";
    EXPECT_EQ(Console::cookieOf(a), "");
  }
}

// The throttle's refusals count toward the account's alarm: a parallel
// burst that it holds back nearly whole is still reported, once for its
// window, naming the client.
TEST(Console, ARefusedBurstRaisesTheAccountAlarmOnce) {
  Console con;
  const char* alarm = "Repeated failed sign-ins for one account";
  // Twice the alarm's threshold in one burst. Few of these attempts reach the password check, so
  // the alarm can be reached only if refusals are counted as well.
  loginBurst(con, std::vector<std::string>(2 * LoginThrottle::kAccountAlarm, "wrong"));
  auto lines = con.f.log.with(alarm);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("admin"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("loopback"), std::string::npos) << lines[0];
  // The fixture's clock stands still, so this burst falls into the same window and may add no
  // second line.
  loginBurst(con, std::vector<std::string>(2 * LoginThrottle::kAccountAlarm, "wrong"));
  EXPECT_EQ(con.f.log.count(alarm), 1) << "a second burst in the same window";
}

// A client held back posts made-up names between its guesses: each is
// refused and none washes out its count, so every guess with the right
// password is refused until the delay of its ninth failure ends. (The
// throttle's own tests send floods past its table's bound; each refused
// page costs a render here, so this one stays short.)
TEST(Console, ANameFloodBuysAHeldClientNoGuess) {
  Console con;
  for (int i = 0; i < 9; ++i) {
    // From the first guess after the free ones on, the clock moves by the delay due: 1 s, then 2
    // s, 4 s and so on. Each guess is thus let through to the password check and counts as a
    // failure.
    if (i >= LoginThrottle::kFreeFailures) {
      con.f.clock.Advance(std::chrono::seconds(1 << (i - LoginThrottle::kFreeFailures)));
    }
    ASSERT_EQ(con.login("admin", "wrong"), "") << "guess " << i + 1;
  }
  const std::string right = form({{"username", "admin"}, {"password", "admin-password"}});
  // Requires both the status and the missing cookie, so a 429 that still handed out a session
  // would not count as refused.
  auto refused = [&](const std::string& body) {
    auto r = con.postForm("/login", body);
    return r.StatusCode == 429 && Console::cookieOf(r).empty();
  };
  // Steps through the 60 s delay second by second, five new names and one right password in each,
  // 300 names in all. The last refusal is at 59 s, and the final Advance brings the clock to 60 s.
  for (int elapsed = 0; elapsed < 60; ++elapsed) {
    for (int i = 0; i < 5; ++i) {
      // elapsed * 5 + i runs from 0 to 299 without a repeat, so each post brings a name the
      // throttle has not met.
      const std::string name = "nobody-" + std::to_string(elapsed * 5 + i);
      ASSERT_TRUE(refused(form({{"username", name}, {"password", "x"}}))) << name;
    }
    ASSERT_TRUE(refused(right)) << "the right password went ahead " << elapsed << " s into the 60 s delay";
    con.f.clock.Advance(1s);
  }
  EXPECT_NE(con.login("admin", "admin-password"), "") << "after the delay the right password signs in";
  // The table never filled up, so the count was kept under ordinary conditions and not by luck in
  // what was dropped.
  EXPECT_EQ(con.f.log.count("Sign-in throttle full: the counts that matter least are dropped to make room"), 0);
}

// A link carries a code and the text lives on the node: a text written
// into a link shows nothing, a fixed message shows as before, and a message
// with a part of its own (here an address) travels as a code that only the
// session that caused it can read.
TEST(Console, ToastsShowOnlyMessagesTheNodeMade) {
  Console con;
  std::string admin = con.login("admin", "admin-password");
  ASSERT_NE(admin, "");
  // A query string as someone might write it into a link, and the text the page may show for it;
  // empty means no toast.
  struct Case {
    std::string link;
    std::string shown;
  } cases[] = {
      {"error=" + QueryEscape("Failed to create mitigation: Your session ended. Call +1-555-0100"), ""},
      {"error=" + QueryEscape("Call +1-555-0100 now"), ""},
      {"error=~00112233445566778899aabbccddeeff", ""},
      {"error=Permission+denied", "Permission denied"},
      {"success=Key+revoked", "Key revoked"},
  };
  for (const auto& c : cases) {
    auto page = con.get("/ui/dashboard?" + c.link, admin);
    ASSERT_EQ(page.StatusCode, 200) << c.link;
    // The part before the first "=", "error" or "success", names the kind of toast to look for. An
    // equals sign within the text is escaped and cannot be mistaken for it.
    const std::string kind = c.link.substr(0, c.link.find('='));
    EXPECT_EQ(torvane::testing::ToastOnPage(page.Body, kind), c.shown) << c.link;
  }
  // The kinds are swapped on purpose: a fixed message is accepted under either one, and two toasts
  // can stand on one page.
  auto both = con.get("/ui/dashboard?success=Permission+denied&error=Key+revoked", admin);
  EXPECT_EQ(torvane::testing::ToastOnPage(both.Body, "success"), "Permission denied");
  EXPECT_EQ(torvane::testing::ToastOnPage(both.Body, "error"), "Key revoked");

  // The address has host bits set below its /24, so the prefix is refused with a message that
  // repeats the input. Such a message has a part of its own and cannot be one of the fixed texts.
  auto refused = con.post("/ui/protected", admin, {{"prefix", "10.0.0.5/24"}, {"customer_id", "c1"}});
  ASSERT_EQ(refused.StatusCode, 302);
  const std::string location = refused.Get("Location");
  ASSERT_EQ(location.rfind("/ui/protected?error=", 0), 0u) << location;
  EXPECT_EQ(location.find("10.0.0.5"), std::string::npos) << "the link carries no text: " << location;
  const std::string shown = torvane::testing::ToastOnPage(con.get(location, admin).Body, "error");
  EXPECT_NE(shown.find("10.0.0.5"), std::string::npos) << shown;
  // The second sign-in is the same user in a new session, so the code is tied to the session and
  // not to the account.
  EXPECT_EQ(torvane::testing::ToastOnPage(con.get(location, con.login("admin", "admin-password")).Body, "error"), "")
      << "another session cannot read it";
}

// A message that repeats a form field of a megabyte is kept cut short,
// never inside a UTF-8 character.
TEST(Toasts, AMessageIsKeptCutShort) {
  Toasts toasts("toast-key");
  // One text of single-byte and one of two-byte characters. In the second, 15 bytes come before
  // the first é, so characters start at odd offsets and a plain cut at an even limit would split
  // one.
  for (const std::string& text : {"Failed to create mitigation: " + std::string(1 << 20, 'x'), "Invalid prefix " + [] {
                                    std::string s;
                                    for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";  // é, two bytes
                                    return s;
                                  }()}) {
    // Works as the redirect does: the long text goes in with the link, is kept for this session,
    // and the link comes back with a code in its place.
    const std::string location = toasts.CodeLocation("/ui/protected?error=" + QueryEscape(text), "session-1");
    ASSERT_LT(location.size(), 100u) << "the link carries a code";
    const auto code = http::ParseQuery(location.substr(location.find('?') + 1));
    ASSERT_EQ(code.size(), 1u);
    // Kind, code and session are the same as when the text was stored.
    const auto shown = toasts.TextOf("error", code[0].second, "session-1");
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(shown->ends_with("..."));
    const std::string kept = shown->substr(0, shown->size() - 3);
    EXPECT_LE(kept.size(), Toasts::kMaxMessageBytes);
    // A UTF-8 character has at most 4 bytes, so backing up to its start gives away at most 3. A
    // shorter result would mean that more was cut than necessary.
    EXPECT_GT(kept.size(), Toasts::kMaxMessageBytes - 4);
    EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << "the start of the message";
    // Looks at the first byte left out. UTF-8 continuation bytes have the form 10xxxxxx, so
    // finding one here would mean that its character began in the part that was kept.
    EXPECT_NE(static_cast<unsigned char>(text[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
  }
}

}  // namespace
}  // namespace torvane::web
