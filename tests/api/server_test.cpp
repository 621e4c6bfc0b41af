/*
 * Drives the HTTP API over real connections and checks status codes, exact bodies, headers and log
 * lines. The APIServer tests start a whole server through APIFixture, whose Start hook can change
 * components and settings before the server is built. The APIMiddleware tests mount the middleware
 * on a small router of their own instead, so access rules and logging can be checked without the
 * real handlers. Keys, session cookies, the clock and the captured log come from the fixture in
 * both groups, and tests move that clock by hand where time matters.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/middleware/middleware.h"
#include "api_fixture.h"
#include "raw_http.h"
#include "router_server.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;

TEST(APIServer, HealthOptionsAndOpenSetupRoutes) {
  APIFixture f;
  f.Start();

  auto health = f.call("GET", "/health");
  EXPECT_EQ(health.StatusCode, 200);
  EXPECT_EQ(health.Body, R"({"status":"ok"})");
  EXPECT_EQ(health.Get("Access-Control-Allow-Origin"), "*");

  // The list mixes an open route, one that needs credentials and one that does not exist. All get
  // the same 204 without credentials, so a preflight must be answered before authentication and
  // route lookup.
  for (const char* path : {"/health", "/api/v1/status", "/nowhere", "/api/v1/setup/status"}) {
    SCOPED_TRACE(path);
    auto opt = f.call("OPTIONS", path);
    EXPECT_EQ(opt.StatusCode, 204);
    EXPECT_EQ(opt.Body, "");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }

  // Changed after Start and still expected in the answer: setup status reads the configuration on
  // each request, unlike /api/v1/status, which keeps the values it was built with.
  f.cfg->Edge.Name = "edge-7";
  auto setup = f.call("GET", "/api/v1/setup/status");
  EXPECT_EQ(setup.StatusCode, 200);
  EXPECT_EQ(setup.Body, R"({"setup_complete":false,"edge_name":"edge-7","region":"default"})");
  auto complete = f.call("POST", "/api/v1/setup/complete");
  EXPECT_EQ(complete.StatusCode, 200);
  EXPECT_EQ(complete.Body, R"({"message":"Use the web UI at /setup to complete setup"})");
  f.cfg->SetupComplete = true;
  auto again = f.call("POST", "/api/v1/setup/complete");
  EXPECT_EQ(again.StatusCode, 409);
  EXPECT_EQ(again.Body, R"({"error":"Setup already completed"})");

  auto noCreds = f.call("GET", "/api/v1/status");
  EXPECT_EQ(noCreds.StatusCode, 401);
  // Only the shape is pinned here: a JSON object with a single member. The exact texts for refused
  // keys are in KeyCheckTable.
  EXPECT_EQ(base::Parse(noCreds.Body).size(), 1u);

  // The path exists for GET, yet another method on it gives 404 rather than 405. No credentials
  // are sent either, so the missing route is reported ahead of the 401.
  auto patch = f.call("PATCH", "/api/v1/status");
  EXPECT_EQ(patch.StatusCode, 404);
  // An unknown API route answers in the REST shape; other paths keep the
  // plain-text page.
  EXPECT_EQ(patch.Body, R"({"error":"not found"})");
  // rfind with position 0 is a starts-with test, which lets a charset parameter follow the media
  // type.
  EXPECT_EQ(patch.Get("Content-Type").rfind("application/json", 0), 0u);
  auto page = f.call("GET", "/no/such/page");
  EXPECT_EQ(page.StatusCode, 404);
  EXPECT_EQ(page.Body, "404 page not found");
  // Eleven requests come before this line, four of them OPTIONS. With one line per request, a
  // count of 8 can only be reached if preflights are logged as well.
  EXPECT_GE(f.log.count("\"msg\":\"HTTP request\""), 8);
}

// The transport refuses these before the router sees them; its answers
// carry the headers every other answer carries.
TEST(APIServer, TransportRefusalsCarryTheHardeningHeaders) {
  APIFixture f;
  f.Start();
  // Left without the closing blank line, so that each case can add its own headers and end the
  // head itself.
  const std::string head = "POST /api/v1/rules HTTP/1.1\r\nHost: x\r\n";
  // The first case sends one header of 20 << 10 = 20480 bytes. The 413 case declares 1073741824
  // bytes but sends no body at all, so the refusal has to come from the declared length alone.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"head over the cap", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 << 10, 'b') + "\r\n\r\n",
       431},
      {"declared body over the cap", head + "Content-Length: 1073741824\r\n\r\n", 413},
      {"differing lengths", head + "Content-Length: 2\r\nContent-Length: 60\r\n\r\n{}", 400},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Requests are written as raw bytes because they are malformed or incomplete on purpose. Each
    // case opens its own connection, so one refusal cannot affect the next.
    torvane::testing::RawHTTP c(f.server->Port());
    c.Send(tc.request);
    auto a = c.ReadAnswer(std::chrono::seconds(30));
    // Must be ASSERT: the lines below dereference the answer, which is empty if none could be
    // read.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, tc.status);
    EXPECT_EQ(a->Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(a->Get("Content-Security-Policy"), middleware::kAPIContentSecurityPolicy);
    EXPECT_EQ(a->Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a->Get("Referrer-Policy"), "same-origin");
  }
}

TEST(APIServer, KeyCheckTable) {
  APIFixture f;
  std::string valid = f.addKey("admin");
  std::string revoked = f.addKey("admin", true);
  // One second in the past is expired, while an expiry equal to the present instant is still
  // admitted, so the check is "expiry before now". This pair pins the boundary and works only
  // because the fixture's clock stands still between here and the requests.
  std::string expired = f.addKey("admin", false, f.clock.Now() - std::chrono::seconds(1));
  std::string expiresNow = f.addKey("viewer", false, f.clock.Now());
  f.Start();

  // A key is "qh_" plus hex digits, and its first 11 characters are the prefix a record is looked
  // up by. This key changes only that prefix, so no record is found. The next two keep the prefix
  // and spoil the rest, once with characters that are not hex and once with a decodable but wrong
  // secret. All three must get the same answer, which does not tell whether the prefix exists.
  std::string unknownPrefix = "qh_ffffffff" + valid.substr(11);
  std::string nonHex = valid.substr(0, 11) + std::string(valid.size() - 11, 'z');
  std::string wrongSecret = valid.substr(0, 11) + std::string(valid.size() - 11, '0');
  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"short", {{"Authorization", "Bearer qh_1234567"}}, 401, R"({"error":"invalid API key format"})"},
      {"other prefix",
       {{"Authorization", "Bearer xx_" + valid.substr(3)}},
       401,
       R"({"error":"invalid API key format"})"},
      {"unknown", APIFixture::bearer(unknownPrefix), 401, R"({"error":"invalid API key"})"},
      {"non-hex", APIFixture::bearer(nonHex), 401, R"({"error":"invalid API key"})"},
      {"wrong secret", APIFixture::bearer(wrongSecret), 401, R"({"error":"invalid API key"})"},
      {"revoked", APIFixture::bearer(revoked), 401, R"({"error":"API key is revoked or expired"})"},
      {"expired", APIFixture::bearer(expired), 401, R"({"error":"API key is revoked or expired"})"},
      {"expires this instant", APIFixture::bearer(expiresNow), 200, ""},
      {"valid", APIFixture::bearer(valid), 200, ""},
      {"valid with spaces", {{"Authorization", "Bearer   " + valid + "  "}}, 200, ""},
      {"basic scheme", {{"Authorization", "Basic abc"}}, 401, ""},
      {"scheme in lower case", {{"Authorization", "bearer " + valid}}, 200, ""},
      {"scheme in upper case", {{"Authorization", "BEARER " + valid}}, 200, ""},
      {"scheme without a space", {{"Authorization", "Bearer" + valid}}, 401, ""},
      {"longer scheme name", {{"Authorization", "Bearers " + valid}}, 401, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = f.call("GET", "/api/v1/status", tc.headers);
    EXPECT_EQ(resp.StatusCode, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(resp.Body, tc.body);
    }
  }
  // The hash is of the 32 raw bytes, not of the key text.
  auto rec = f.keys->GetByPrefix(valid.substr(0, 11));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(web::CheckAPIKeyBytes(valid, rec->KeyHash));
  // substr(3) drops "qh_", and the remaining hex decodes to the bytes that were hashed.
  EXPECT_TRUE(web::CheckAPIKeyBytes(*base::HexDecode(valid.substr(3)), rec->KeyHash));
  // The last use is recorded off the request's path.
  f.server->Stop();
  // The record has to be read again after Stop. Before Stop returns, the write of the last use may
  // still be pending, and the field could be empty.
  rec = f.keys->GetByPrefix(valid.substr(0, 11));
  EXPECT_TRUE(rec->LastUsedAt.has_value());
}

TEST(APIServer, StatusAnswersFromTheBuildTimeCopy) {
  APIFixture f;
  f.cfg->Edge.Name = "edge-a";
  f.cfg->Edge.Region = "eu";
  f.Start();
  // The uptime is cut to whole seconds: 1500 ms is reported as 1. The expected started_at stays at
  // the moment of the start.
  f.clock.Advance(std::chrono::milliseconds(1500));
  f.cfg->Edge.Name = "renamed";
  // The key is added while the server is already running, so keys are looked up in the store per
  // request and not loaded at start.
  auto resp = f.call("GET", "/api/v1/status", APIFixture::bearer(f.addKey("viewer")));
  ASSERT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body,
            R"({"edge_name":"edge-a","region":"eu","version":"1.2.3","online":true,"active_blocks":0,"uptime":1,)"
            R"("started_at":"2026-03-01T12:00:00Z","bgp_enabled":false,"bgp_established":false,"bgp_active_paths":0})");
}

TEST(APIServer, SessionCookieAdmitsAndABadBearerIsNotRescuedByIt) {
  APIFixture f;
  f.Start();
  auto cookie = f.sessionCookie("operator");
  EXPECT_EQ(f.call("GET", "/api/v1/status", {{"Cookie", cookie}}).StatusCode, 200);
  // This bearer has the right form but matches no key, hence "invalid API key" and not the format
  // error. Once an Authorization header is present it alone decides, even next to a valid cookie.
  auto bad = f.call("GET", "/api/v1/status", {{"Cookie", cookie}, {"Authorization", "Bearer qh_deadbeef00"}});
  EXPECT_EQ(bad.StatusCode, 401);
  EXPECT_EQ(bad.Body, R"({"error":"invalid API key"})");
  // A tampered cookie is refused.
  std::string tampered = cookie;
  // Both strings are 8 characters long, so only the content changes and not the length. The role
  // must stand in the cookie as plain text: if it were not found, replace would throw.
  tampered.replace(tampered.find("operator"), 8, "admin123");
  EXPECT_EQ(f.call("GET", "/api/v1/status", {{"Cookie", tampered}}).StatusCode, 401);
}

TEST(APIServer, SensorHasNoConsoleSoCookiesDoNotAdmit) {
  APIFixture f;
  f.Start([](node::Components&, Settings& s) { s.mode = "sensor"; });
  EXPECT_EQ(f.call("GET", "/api/v1/status", {{"Cookie", f.sessionCookie("admin")}}).StatusCode, 401);
  // The key still works, which shows that the 401 above concerns the cookie and not the route.
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(f.addKey("viewer"))).StatusCode, 200);
}

TEST(APIServer, AbsentCollaboratorsLeaveTheirRoutesOut) {
  APIFixture f;
  f.Start([](node::Components& d, Settings&) { d.storage.attackStore = nullptr; });
  // An admin key rules out authentication and role as reasons for the 404s below. The answer is
  // the router's own text for an unknown route.
  auto key = APIFixture::bearer(f.addKey("admin"));
  auto attacks = f.call("GET", "/api/v1/attacks", key);
  EXPECT_EQ(attacks.StatusCode, 404);
  EXPECT_EQ(attacks.Body, R"({"error":"not found"})");
  auto bgp = f.call("GET", "/api/v1/bgp/status", key);
  EXPECT_EQ(bgp.StatusCode, 404);
  EXPECT_EQ(bgp.Body, R"({"error":"not found"})");
  EXPECT_EQ(f.call("GET", "/api/v1/mitigations", key).StatusCode, 200);
}

TEST(APIServer, StopWithoutStartDoesNothingAndStartReturnsAfterStop) {
  APIFixture f;
  const auto deps = f.baseDeps();
  // This second server is never started. It shares the log with the fixture's server, so the
  // single "HTTP server starting" line expected at the end also shows that it logged no start.
  auto s = Server::NewServer(f.configAccess(), f.logger(), deps, f.baseSettings());
  EXPECT_NO_THROW(s->Stop());
  f.Start();
  f.server->Stop();
  // Would hang if Stop did not make Start return. Joining before the log count also means the
  // serving thread has finished.
  f.serving.join();  // Start returned without error (the fixture checks)
  EXPECT_EQ(f.log.count("HTTP server starting"), 1);
}

// A wait begun before Start ends when the server stops, not at its own
// deadline, and Port answers meanwhile.
TEST(APIServer, AWaitForTheListenerEndsWithStop) {
  APIFixture f;
  const auto deps = f.baseDeps();
  auto s = Server::NewServer(f.configAccess(), f.logger(), deps, f.baseSettings());
  std::atomic<bool> waiting{false};
  auto waiter = std::async(std::launch::async, [&] {
    // Set just before the wait, so Stop may still run first. Both orders must give false: a wait
    // that Stop interrupts and one begun on a stopped server.
    waiting = true;
    return s->WaitListening(24h);
  });
  while (!waiting) std::this_thread::yield();
  // 0 means that there is no listener yet.
  EXPECT_EQ(s->Port(), 0);
  s->Stop();
  EXPECT_FALSE(waiter.get());
}

// ---- middleware on a router of the test's own ------------------------------------

struct MiddlewareRig {
  // Declaration order matters. Members are destroyed in reverse, so srv goes before the sessions,
  // the router and the fixture, whose stores and clock the middleware points to.
  APIFixture f;
  http::Router router;
  std::unique_ptr<web::Sessions> sessions;
  std::unique_ptr<torvane::testing::RouterServer> srv;

  // With false, a null sessions pointer goes to APIAccessAuth, which is how a server without a
  // console looks to the middleware.
  explicit MiddlewareRig(bool withSessions = true) {
    if (withSessions) sessions = std::make_unique<web::Sessions>(f.sessionKey, f.clock);
    // Recovery comes first and so wraps Logger. An exception from a handler passes through Logger
    // before Recovery turns it into a 500, which is why a failed request has no request line in
    // the log.
    router.Use(middleware::Recovery(f.logger()));
    router.Use(middleware::Logger(f.logger()));
    router.Use(middleware::corsMiddleware());
    auto v1 = router.Group("/api/v1");
    // Authentication belongs to the group only, so /boom below can be called without a key.
    v1.Use(middleware::APIAccessAuth(f.keys.get(), f.users.get(), sessions.get(), nullptr, f.clock));
    // The handlers answer with fixed values, so a 200 or 201 in a test shows that the request got
    // past the access check.
    v1.Get("/rules", [](http::Context& c) { c.JSON(200, base::Json::array()); });
    v1.Post("/rules", [](http::Context& c) { c.JSON(201, base::Json{{"created", true}}); });
    v1.Delete("/rules/:id", [](http::Context& c) { c.JSON(200, base::Json{{"deleted", true}}); });
    router.Get("/boom", [](http::Context&) -> void { throw std::runtime_error("kaboom"); });
    srv = std::make_unique<torvane::testing::RouterServer>(router);
  }
  http::Response call(const std::string& method, const std::string& path, http::Headers h = {}, std::string body = "") {
    http::Request req;
    req.Method = method;
    req.URL = srv->url(path);
    req.Header = std::move(h);
    req.Body = std::move(body);
    req.Timeout = 60s;
    return f.client.Do(req);
  }
};

TEST(APIMiddleware, RoleRuleForKeysAndCookies) {
  MiddlewareRig rig;
  auto viewer = APIFixture::bearer(rig.f.addKey("viewer"));
  auto op = APIFixture::bearer(rig.f.addKey("operator"));
  http::Headers json = {{"Content-Type", "application/json"}};
  // Takes the first list by value and appends to the copy, so viewer and op stay unchanged for
  // later cases.
  auto with = [](http::Headers a, const http::Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With a key only the role counts: viewers may read, and operators may write with any content
  // type. With a cookie, a write must also be declared as JSON, or it gets 415, even a DELETE. The
  // viewer cookie POST does send JSON, so its 403 can come only from the role. HEAD has no route
  // of its own here and is answered as GET is.
  struct Case {
    std::string name, method, path;
    http::Headers headers;
    int status;
  } cases[] = {
      {"viewer GET", "GET", "/api/v1/rules", viewer, 200},
      {"viewer HEAD", "HEAD", "/api/v1/rules", viewer, 200},
      {"viewer POST", "POST", "/api/v1/rules", with(viewer, json), 403},
      {"viewer DELETE", "DELETE", "/api/v1/rules/1", viewer, 403},
      {"operator POST", "POST", "/api/v1/rules", with(op, json), 201},
      {"operator POST form type by key", "POST", "/api/v1/rules", with(op, {{"Content-Type", "text/plain"}}), 201},
      {"viewer cookie GET", "GET", "/api/v1/rules", {{"Cookie", rig.f.sessionCookie("viewer")}}, 200},
      {"viewer cookie HEAD", "HEAD", "/api/v1/rules", {{"Cookie", rig.f.sessionCookie("viewer")}}, 200},
      {"viewer cookie POST", "POST", "/api/v1/rules", with({{"Cookie", rig.f.sessionCookie("viewer")}}, json), 403},
      {"admin cookie JSON POST", "POST", "/api/v1/rules", with({{"Cookie", rig.f.sessionCookie("admin")}}, json), 201},
      {"admin cookie JSON with charset",
       "POST",
       "/api/v1/rules",
       {{"Cookie", rig.f.sessionCookie("admin")}, {"Content-Type", "Application/JSON; charset=utf-8"}},
       201},
      {"admin cookie form POST",
       "POST",
       "/api/v1/rules",
       {{"Cookie", rig.f.sessionCookie("admin")}, {"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"admin cookie DELETE without type",
       "DELETE",
       "/api/v1/rules/1",
       {{"Cookie", rig.f.sessionCookie("admin")}},
       415},
      {"nothing", "POST", "/api/v1/rules", json, 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(rig.call(tc.method, tc.path, tc.headers, "{}").StatusCode, tc.status);
  }
  auto denied = rig.call("POST", "/api/v1/rules", with(viewer, json), "{}");
  EXPECT_EQ(denied.Body, R"({"error":"Permission denied"})");
  // Refusals are logged at warning level.
  auto lines = rig.f.log.with("\"status\":403");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"level\":\"warn\""), std::string::npos) << lines.back();
}

TEST(APIMiddleware, WithoutConsoleOnlyKeysAdmit) {
  MiddlewareRig rig(false);
  // Even an admin cookie on a plain read is refused, although a viewer cookie is enough when
  // sessions are present.
  EXPECT_EQ(rig.call("GET", "/api/v1/rules", {{"Cookie", rig.f.sessionCookie("admin")}}).StatusCode, 401);
}

TEST(APIMiddleware, HandlerFailureAnswers500AndSkipsTheRequestLine) {
  MiddlewareRig rig;
  auto resp = rig.call("GET", "/boom?x=1");
  EXPECT_EQ(resp.StatusCode, 500);
  EXPECT_EQ(resp.Body, R"({"error":"Internal server error"})");
  auto panics = rig.f.log.with("Panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  auto j = base::Parse(panics[0]);
  EXPECT_EQ(j["error"], "kaboom");
  EXPECT_EQ(j["path"], "/boom");
  EXPECT_EQ(j["method"], "GET");
  // The panic line holds the path too, so searching for the path alone would match it. The path
  // directly followed by "query" is the field sequence of a request line.
  EXPECT_EQ(rig.f.log.count("\"path\":\"/boom\",\"query\""), 0);
  // The listener goes on serving.
  EXPECT_EQ(rig.call("GET", "/api/v1/rules", APIFixture::bearer(rig.f.addKey("viewer"))).StatusCode, 200);
}

TEST(APIMiddleware, RequestLogFields) {
  MiddlewareRig rig;
  rig.call("GET", "/api/v1/rules?a=b", APIFixture::bearer(rig.f.addKey("viewer")));
  auto lines = rig.f.log.with("\"msg\":\"HTTP request\"");
  ASSERT_EQ(lines.size(), 1u);
  auto j = base::Parse(lines[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "/api/v1/rules");
  EXPECT_EQ(j["query"], "a=b");
  EXPECT_EQ(j["ip"], "127.0.0.1");
  EXPECT_TRUE(j.contains("latency"));
  // The handler sends an empty JSON array, "[]", which is 2 bytes.
  EXPECT_EQ(j["size"], 2);
  EXPECT_FALSE(j.contains("error"));
  // Keys of the fields in their order.
  std::vector<std::string> keys;
  // Relies on base::Json keeping members in the order they were parsed. Sorted by name, "method"
  // would come before "status" and the first comparison below would fail.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("status"), pos("method"));
  EXPECT_LT(pos("query"), pos("ip"));
  EXPECT_LT(pos("latency"), pos("size"));
}

}  // namespace
}  // namespace torvane::api
