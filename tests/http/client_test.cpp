#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/http_test_server.h"
#include "../support/temp_dir.h"

using namespace std::chrono_literals;
using torvane::testing::Gate;
using torvane::testing::HttpTestServer;

namespace {

struct Seen {
  std::mutex mu;
  std::string method, body, contentType, userAgent, custom, expect;
};

TEST(HttpClient, PostsBodyAndHeadersAndReadsTheAnswer) {
  Seen seen;
  HttpTestServer srv([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen.mu);
      seen.method = req.method;
      seen.body = req.body;
      seen.contentType = req.get_header_value("Content-Type");
      seen.userAgent = req.get_header_value("User-Agent");
      seen.custom = req.get_header_value("X-Custom");
      seen.expect = req.get_header_value("Expect");
      res.status = 201;
      res.set_header("X-Answer", "yes");
      res.set_content("created", "text/plain");
    });
  });
  http::Client client;
  http::Request req;
  req.Method = "POST";
  req.URL = srv.url("/echo");
  req.Header = {{"Content-Type", "application/json"}, {"User-Agent", "Test/1.0"}, {"X-Custom", "a b"}};
  req.Body = std::string(200000, 'x');  // large enough that curl would ask for 100-continue
  req.Timeout = 10s;
  http::Response resp = client.Do(req);
  EXPECT_EQ(resp.StatusCode, 201);
  EXPECT_EQ(resp.Body, "created");
  EXPECT_EQ(resp.Get("x-answer"), "yes");
  EXPECT_EQ(resp.Get("Missing"), "");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.Body);
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.userAgent, "Test/1.0");
  EXPECT_EQ(seen.custom, "a b");
  EXPECT_EQ(seen.expect, "");
}

TEST(HttpClient, StatusCodesAreAnswersNotErrors) {
  HttpTestServer srv([](httplib::Server& s) {
    s.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/204", 302); });
  });
  http::Client client;
  EXPECT_EQ(client.Get(srv.url("/204"), 5s).StatusCode, 204);
  auto r500 = client.Get(srv.url("/500"), 5s);
  EXPECT_EQ(r500.StatusCode, 500);
  EXPECT_EQ(r500.Body, "boom");
  EXPECT_EQ(client.Get(srv.url("/nowhere"), 5s).StatusCode, 404);

  // Redirects are not followed unless asked for.
  auto redirect = client.Get(srv.url("/redirect"), 5s);
  EXPECT_EQ(redirect.StatusCode, 302);
  EXPECT_EQ(redirect.Get("Location"), "/204");
  http::Request follow;
  follow.URL = srv.url("/redirect");
  follow.FollowRedirects = true;
  EXPECT_EQ(client.Do(follow).StatusCode, 204);
}

TEST(HttpClient, BodyLimitDiscardAndSink) {
  HttpTestServer srv([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
  });
  http::Client client;
  http::Request req;
  req.URL = srv.url("/big");
  req.MaxBodyBytes = 1000;
  try {
    client.Do(req);
    ADD_FAILURE() << "body limit not applied";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("response body too large"), std::string::npos) << e.what();
  }

  req.DiscardBody = true;
  auto discarded = client.Do(req);
  EXPECT_EQ(discarded.StatusCode, 200);
  EXPECT_TRUE(discarded.Body.empty());

  req.DiscardBody = false;
  size_t got = 0;
  req.BodySink = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  EXPECT_EQ(client.Do(req).StatusCode, 200);
  EXPECT_EQ(got, 100000u);
}

TEST(HttpClient, UnusableRequestsAreRequestErrors) {
  http::Client client;
  // libcurl itself takes "http:/..." (and sends its user-info); every
  // other reader of URLs expects "//" after the scheme.
  for (const char* url :
       {"", "notaurl", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://", "://x", "http://exa mple.com/",
        "http://127.0.0.1/\r\nX-Injected: 1", "http:/erin:Secret@127.0.0.1/hook", "HTTPS:/127.0.0.1/",
        "http:127.0.0.1:1/x", "http:\\\\127.0.0.1/x"}) {
    http::Request req;
    req.URL = url;
    EXPECT_THROW(client.Do(req), http::RequestError) << url;
    EXPECT_THROW(http::ValidateURL(url), http::RequestError) << url;
  }
  for (const char* url : {"https://hooks.example.com:8443/path?q=1", "HTTP://127.0.0.1/in;token=x",
                          "http://[::1]:8080/", "http://2852039166/"}) {
    EXPECT_NO_THROW(http::ValidateURL(url)) << url;
  }

  http::Request inject;
  inject.URL = "http://127.0.0.1:1/";
  inject.Header = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_THROW(client.Do(inject), http::RequestError);
  inject.Header = {{"X A", "v"}};
  EXPECT_THROW(client.Do(inject), http::RequestError);
}

TEST(HttpClient, RefusedConnectionIsAnExchangeError) {
  int port = torvane::testing::FreeTcpPort();  // nothing listens there
  http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  try {
    client.Post(url, "application/json", "{}", 5s);
    ADD_FAILURE() << "no error";
  } catch (const http::RequestError& e) {
    ADD_FAILURE() << "wrong kind: " << e.what();
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Post \"" + url + "\": ")) << e.what();
  }
}

TEST(HttpClient, TimeoutAndCancellationAbortAStalledExchange) {
  Gate gate;
  HttpTestServer srv([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      gate.Wait();
      res.status = 200;
    });
  });
  http::Client client;

  EXPECT_THROW(client.Get(srv.url("/stall"), 100ms), base::Error);

  std::stop_source stop;
  std::thread canceller([&] {
    gate.AwaitWaiting(2);  // the stalled first request and this one
    stop.request_stop();
  });
  try {
    client.Get(srv.url("/stall"), 0ms, stop.get_token());
    ADD_FAILURE() << "not cancelled";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Get \"" + srv.url("/stall") + "\": context canceled");
  }
  canceller.join();

  // A token that is already stopped fails before any exchange.
  EXPECT_THROW(client.Get(srv.url("/stall"), 0ms, stop.get_token()), base::Error);
  gate.Open();
}

}  // namespace
