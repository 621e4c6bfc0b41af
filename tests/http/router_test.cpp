#include "http/router.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "../support/http_test_server.h"
#include "../support/router_server.h"
#include "http/bind.h"
#include "http/client.h"
#include "http/embed.h"

namespace testfs {
const http::EmbeddedFS& TestFiles();
}

using namespace std::chrono_literals;
using torvane::testing::Gate;
using torvane::testing::RouterServer;

namespace {

http::Response send(const std::string& method, const std::string& url, http::Headers headers = {},
                    std::string body = "") {
  http::Client client;
  http::Request req;
  req.Method = method;
  req.URL = url;
  req.Header = std::move(headers);
  req.Body = std::move(body);
  req.Timeout = 30s;
  return client.Do(req);
}

http::HandlerFunc answer(std::string text) {
  return [text](http::Context& c) {
    std::string out = text;
    for (const char* p : {"id", "x", "filepath"})
      if (!c.Param(p).empty()) out += " " + std::string(p) + "=" + c.Param(p);
    c.String(200, out);
  };
}

TEST(Router, StaticBeatsParamBeatsCatchAllWhateverTheOrder) {
  // Registered in the least helpful order: parameters and catch-alls first.
  http::Router r;
  r.Get("/files/*filepath", answer("files"));
  r.Get("/attacks/:id", answer("attack"));
  r.Get("/attacks/:id/stats", answer("stats"));
  r.Get("/attacks/global", answer("global"));
  r.Get("/attacks/active", answer("active"));
  r.Get("/files/special", answer("special"));
  r.Get("/a/:x/c", answer("axc"));
  r.Get("/a/b", answer("ab"));
  r.Delete("/labels/:id", answer("delete-label"));
  r.Get("/labels/resolve", answer("resolve"));
  RouterServer srv(r);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/attacks/global", 200, "global"},
      {"GET", "/attacks/active", 200, "active"},
      {"GET", "/attacks/42", 200, "attack id=42"},
      {"GET", "/attacks/global/stats", 200, "stats id=global"},
      {"GET", "/files/special", 200, "special"},
      {"GET", "/files/css/site.css", 200, "files filepath=/css/site.css"},
      {"GET", "/a/b", 200, "ab"},
      {"GET", "/a/b/c", 200, "axc x=b"},  // backtracks from the fixed "b"
      {"DELETE", "/labels/resolve", 200, "delete-label id=resolve"},
      {"GET", "/attacks", 404, "404 page not found"},
      {"GET", "/attacks/", 404, "404 page not found"},
      {"POST", "/attacks/global", 404, "404 page not found"},  // never 405
      {"PATCH", "/attacks/42", 404, "404 page not found"},
      {"GET", "/nowhere", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto resp = send(tc.method, srv.url(tc.path));
    EXPECT_EQ(resp.StatusCode, tc.status);
    EXPECT_EQ(resp.Body, tc.body);
    if (tc.status == 404) {
      EXPECT_EQ(resp.Get("Content-Type"), "text/plain");
    }
  }
}

TEST(Router, DuplicateAndConflictingRoutesAreRefused) {
  http::Router r;
  r.Get("/x/:id", answer("x"));
  EXPECT_THROW(r.Get("/x/:id", answer("again")), base::Error);
  EXPECT_THROW(r.Get("/x/:name", answer("other name")), base::Error);
  EXPECT_THROW(r.Get("/y/*rest/more", answer("bad")), base::Error);
  EXPECT_THROW(r.Get("nope", answer("bad")), base::Error);
}

TEST(Router, MiddlewareRunsInOrderAndGroupsKeepTheirOwn) {
  http::Router r;
  std::vector<std::string> seen;
  std::mutex mu;
  auto mark = [&](std::string name) {
    return [&, name](http::Context& c) {
      {
        std::lock_guard lock(mu);
        seen.push_back(name + ">");
      }
      c.Next();
      std::lock_guard lock(mu);
      seen.push_back("<" + name);
    };
  };
  r.Use(mark("engine"));
  auto g = r.Group("/api", {mark("group")});
  g.Get("/x", [&](http::Context& c) {
    {
      std::lock_guard lock(mu);
      seen.push_back("handler");
    }
    c.String(200, "x");
  });
  auto gate = r.Group("/closed");
  gate.Use([](http::Context& c) { c.AbortWithError(403, "Permission denied"); });
  gate.Get("/y", answer("never"));
  r.Get("/open", answer("open"));  // outside the group: no group middleware
  RouterServer srv(r);

  EXPECT_EQ(send("GET", srv.url("/api/x")).Body, "x");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"engine>", "group>", "handler", "<group", "<engine"}));
    seen.clear();
  }
  auto closed = send("GET", srv.url("/closed/y"));
  EXPECT_EQ(closed.StatusCode, 403);
  EXPECT_EQ(closed.Body, R"({"error":"Permission denied"})");
  EXPECT_EQ(closed.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(send("GET", srv.url("/open")).Body, "open");

  // The no-route chain runs the router's middleware, not the groups'.
  {
    std::lock_guard lock(mu);
    seen.clear();
  }
  EXPECT_EQ(send("GET", srv.url("/api/missing")).StatusCode, 404);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"engine>", "<engine"}));
}

TEST(Router, NoRouteHandlersMayAnswerOrFallBackTo404) {
  http::Router r;
  // What a request log sees once the chain has run.
  std::mutex mu;
  std::vector<int> logged;
  r.Use([&](http::Context& c) {
    c.Next();
    std::lock_guard lock(mu);
    logged.push_back(c.StatusCode());
  });
  r.NoRoute({[](http::Context& c) {
    if (c.Path() == "/old") c.Redirect(302, "/new");
  }});
  RouterServer srv(r);
  auto moved = send("GET", srv.url("/old"));
  EXPECT_EQ(moved.StatusCode, 302);
  EXPECT_EQ(moved.Get("Location"), "/new");
  auto missing = send("GET", srv.url("/other"));
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, "404 page not found");
  auto posted = send("POST", srv.url("/other"));
  EXPECT_EQ(posted.StatusCode, 404);
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, (std::vector<int>{302, 404, 404}));
}

TEST(Router, ContextReadsQueryFormHeadersCookiesAndPeer) {
  http::Router r;
  r.Post("/echo/:id", [](http::Context& c) {
    base::Json out = base::Json::object();
    out["id"] = c.Param("id");
    out["q"] = c.Query("q");
    out["has_missing"] = c.GetQuery("missing").has_value();
    out["empty_present"] = c.GetQuery("e").has_value();
    out["def"] = c.DefaultQuery("d", "fallback");
    out["form"] = c.PostForm("name");
    out["header"] = c.GetHeader("x-custom");
    out["cookie"] = c.Cookie("session").value_or("none");
    out["no_cookie"] = c.Cookie("other").has_value();
    out["ip"] = c.ClientIP();
    out["full"] = c.FullPath();
    c.Set("n", 7);
    out["value"] = *c.GetAs<int>("n");
    c.SetCookie("k", "v", {});
    c.JSON(201, out);
  });
  RouterServer srv(r);
  auto resp = send("POST", srv.url("/echo/a%20b?q=x+y%26z&e=&q=second"),
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                    {"X-Custom", "yes"},
                    {"X-Forwarded-For", "203.0.113.9"},
                    {"REMOTE_ADDR", "203.0.113.10"},
                    {"Cookie", "a=1; session=abc.def; b=2"}},
                   "name=Jo%C3%ABl&x=1");
  ASSERT_EQ(resp.StatusCode, 201);
  auto j = base::Parse(resp.Body);
  EXPECT_EQ(j["id"], "a b");
  EXPECT_EQ(j["q"], "x y&z");
  EXPECT_EQ(j["has_missing"], false);
  EXPECT_EQ(j["empty_present"], true);
  EXPECT_EQ(j["def"], "fallback");
  EXPECT_EQ(j["form"], "Jo\xc3\xabl");
  EXPECT_EQ(j["header"], "yes");
  EXPECT_EQ(j["cookie"], "abc.def");
  EXPECT_EQ(j["no_cookie"], false);
  EXPECT_EQ(j["ip"], "127.0.0.1");  // the socket's peer, not a forwarded header
  EXPECT_EQ(j["full"], "/echo/:id");
  EXPECT_EQ(j["value"], 7);
  EXPECT_EQ(resp.Get("Set-Cookie"), "k=v; Path=/; HttpOnly; SameSite=Lax");
}

TEST(Router, SlowClientDoesNotHoldOthers) {
  http::Router r;
  r.Get("/ping", answer("pong"));
  http::ServerOptions opts;
  opts.Threads = 4;
  RouterServer srv(r, opts);

  // Clients that open a connection and send half a request line, then stall.
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "GET /pi", 7, 0), 7);
    stalled.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("GET", srv.url("/ping")).Body, "pong");
  for (int fd : stalled) ::close(fd);
}

TEST(Router, ShutdownReportsTheDeadlineWhileARequestRuns) {
  http::Router r;
  Gate gate;
  r.Get("/slow", [&](http::Context& c) {
    gate.Wait();
    c.String(200, "done");
  });
  auto srv = std::make_unique<RouterServer>(r);
  std::thread client([&] { EXPECT_EQ(send("GET", srv->url("/slow")).Body, "done"); });
  gate.AwaitWaiting(1);
  try {
    srv->server().Shutdown(100ms);
    ADD_FAILURE() << "shutdown returned while a request ran";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  gate.Open();
  client.join();
  srv.reset();  // the serving thread ends once the request is done
}

TEST(Router, ShutdownBeforeListenDoesNothing) {
  http::Router r;
  http::Server server(r, {});
  EXPECT_NO_THROW(server.Shutdown(10ms));
}

TEST(Router, ListenFailureIsReported) {
  http::Router r;
  RouterServer first(r);
  http::ServerOptions opts;
  opts.Host = "127.0.0.1";
  opts.Port = first.port();
  http::Server second(r, opts);
  try {
    second.ListenAndServe();
    ADD_FAILURE() << "second listener on a taken port";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
  }
}

TEST(Router, BodyOverTheLimitIsRefused) {
  http::Router r;
  r.Post("/upload", [](http::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  http::ServerOptions opts;
  opts.MaxBodyBytes = 1000;
  RouterServer srv(r, opts);
  EXPECT_EQ(send("POST", srv.url("/upload"), {{"Content-Type", "text/plain"}}, std::string(1000, 'a')).Body, "1000");
  EXPECT_EQ(send("POST", srv.url("/upload"), {{"Content-Type", "text/plain"}}, std::string(1001, 'a')).StatusCode, 413);
}

TEST(Router, ServesTheEmbeddedTree) {
  http::Router r;
  http::StaticFS(r, "/static", testfs::TestFiles());
  RouterServer srv(r);
  auto css = send("GET", srv.url("/static/css/site.css"));
  EXPECT_EQ(css.StatusCode, 200);
  EXPECT_EQ(css.Body, "body{color:red}\n");
  EXPECT_EQ(css.Get("Content-Type"), "text/css; charset=utf-8");
  auto html = send("GET", srv.url("/static/index.html"));
  EXPECT_EQ(html.Body, "<h1>docs</h1>\n");
  EXPECT_EQ(html.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(send("GET", srv.url("/static/empty.txt")).StatusCode, 200);
  EXPECT_EQ(send("GET", srv.url("/static/missing.js")).StatusCode, 404);
  EXPECT_EQ(send("GET", srv.url("/static/../CMakeLists.txt")).StatusCode, 404);
  EXPECT_EQ(testfs::TestFiles().Size(), 3u);
  // A directory lists its entries, subdirectories with a trailing slash.
  auto root = send("GET", srv.url("/static/"));
  EXPECT_EQ(root.StatusCode, 200);
  EXPECT_EQ(root.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.Body,
            "<pre>\n<a href=\"css/\">css/</a>\n<a href=\"empty.txt\">empty.txt</a>\n"
            "<a href=\"index.html\">index.html</a>\n</pre>\n");
  EXPECT_EQ(send("GET", srv.url("/static/css")).Body, "<pre>\n<a href=\"site.css\">site.css</a>\n</pre>\n");
  EXPECT_EQ(send("GET", srv.url("/static/cs")).StatusCode, 404);
}

// ---- JSON binding ----------------------------------------------------------------

struct Req {
  std::string Prefix;
  std::string Name;
  std::optional<bool> AutoProtect;
  std::optional<std::string> Description;
  int64_t Port = 0;
};

Req bindReq(std::string_view body) {
  Req r;
  http::JSONBinder b(body);
  b.Field("prefix", r.Prefix, http::Required);
  b.Field("name", r.Name);
  b.Optional("auto_protect", r.AutoProtect);
  b.Optional("description", r.Description);
  b.Field("port", r.Port);
  b.Validate();
  return r;
}

TEST(JSONBinder, DecodeAndRequiredRules) {
  struct Case {
    std::string body;
    std::string error;  // empty: binds
  } cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"[1]", "invalid request body: expected a JSON object, got array"},
      {R"({"prefix": 5})", "invalid value for field prefix: expected a string, got number 5"},
      {R"({"prefix": "10.0.0.0/8", "auto_protect": "yes"})",
       "invalid value for field auto_protect: expected true or false, got string"},
      {R"({"prefix": "10.0.0.0/8", "port": 1.5})", "invalid value for field port: expected an integer, got number 1.5"},
      {R"({"name": "x"})", "missing required field prefix"},
      {R"({"prefix": ""})", "missing required field prefix"},
      {R"({"prefix": null})", "missing required field prefix"},
      {R"({"prefix": "10.0.0.0/8"})", ""},
      {R"({"PREFIX": "10.0.0.0/8", "unknown": [1,2]})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    if (tc.error.empty()) {
      EXPECT_NO_THROW(bindReq(tc.body));
      continue;
    }
    try {
      bindReq(tc.body);
      ADD_FAILURE() << "bound";
    } catch (const http::BindError& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
  }
  EXPECT_THROW(bindReq("{\"prefix\": "), http::BindError);
}

TEST(JSONBinder, PresenceOfOptionalMembers) {
  auto absent = bindReq(R"({"prefix": "p"})");
  EXPECT_FALSE(absent.AutoProtect.has_value());
  EXPECT_FALSE(absent.Description.has_value());
  auto nulls = bindReq(R"({"prefix": "p", "auto_protect": null, "description": null})");
  EXPECT_FALSE(nulls.AutoProtect.has_value());
  EXPECT_FALSE(nulls.Description.has_value());
  auto given = bindReq(R"({"prefix": "p", "auto_protect": false, "description": ""})");
  ASSERT_TRUE(given.AutoProtect.has_value());
  EXPECT_FALSE(*given.AutoProtect);
  ASSERT_TRUE(given.Description.has_value());
  EXPECT_EQ(*given.Description, "");
}

}  // namespace
