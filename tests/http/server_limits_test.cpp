// The HTTP server under hostile clients, driven by raw sockets over
// loopback: each bound of ServerOptions is hit and /health keeps answering.
// Attacking connections come from other loopback addresses (127.0.0.2 on)
// than the probe (127.0.0.1), since the per-address cap would otherwise
// refuse the probe itself.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_test_server.h"
#include "../support/raw_http.h"
#include "../support/router_server.h"
#include "../support/wide_json.h"
#include "http/bind.h"
#include "http/router.h"

using namespace std::chrono_literals;
using torvane::testing::Gate;
using torvane::testing::RawAnswer;
using torvane::testing::RawHTTP;
using torvane::testing::RouterServer;

namespace {

constexpr auto kLimit = 30s;  // generous bound on any single wait

void addRoutes(http::Router& r) {
  r.Get("/health", [](http::Context& c) { c.String(200, "ok"); });
  r.Get("/echo", [](http::Context& c) { c.String(200, c.Query("n")); });
  r.Post("/echo", [](http::Context& c) { c.String(200, c.Query("n") + ":" + std::to_string(c.Body().size())); });
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// One /health on a fresh connection from 127.0.0.1.
std::optional<RawAnswer> probe(int port) {
  RawHTTP c(port);
  if (!c.Send(get("/health"))) return std::nullopt;
  return c.ReadAnswer(kLimit);
}

std::string source(size_t i) { return "127.0.0." + std::to_string(2 + i); }

class ServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    RawHTTP::RaiseOpenFileLimit();
    addRoutes(router_);
  }
  void Start(http::ServerOptions opts) { srv_ = std::make_unique<RouterServer>(router_, opts); }
  int port() const { return srv_->port(); }
  http::ServerCounters counters() { return srv_->server().Counters(); }
  // Waits until the body bytes held by the server are n.
  bool waitBuffered(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
      if (counters().BodyBytesBuffered == n) return true;
      std::this_thread::yield();
    }
    return false;
  }

  http::Router router_;
  std::unique_ptr<RouterServer> srv_;
};

TEST_F(ServerLimits, SlowHeadsAreCutAtTheDeadlineWhileHealthAnswers) {
  http::ServerOptions opts;
  opts.Threads = 4;
  opts.HeadTimeout = 500ms;
  opts.ReadTimeout = 60s;  // the trickle keeps the connection busy; only the head deadline ends it
  Start(opts);

  constexpr size_t kSlow = 130;
  std::vector<std::unique_ptr<RawHTTP>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawHTTP>(port(), source(i % 2)));
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nX-Slow: "));
  }
  // One header byte at a time on every connection until each is closed.
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> closed(kSlow);
  std::thread trickle([&] {
    while (!stop.load()) {
      size_t open = 0;
      for (size_t i = 0; i < kSlow; ++i) {
        if (closed[i].load()) continue;
        if (!slow[i]->Send("a", 1s))
          closed[i] = true;
        else
          ++open;
      }
      if (open == 0) return;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto a = probe(port());
    ASSERT_TRUE(a) << "health did not answer while heads trickled";
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Body, "ok");
  }
  for (size_t i = 0; i < kSlow; ++i) EXPECT_TRUE(slow[i]->WaitClosed(kLimit)) << "connection " << i;
  stop = true;
  trickle.join();
  // Each was cut by the deadline, and counted before its close was seen.
  EXPECT_EQ(counters().HeadTimeouts, kSlow);
  EXPECT_EQ(probe(port())->Status, 200);
}

TEST_F(ServerLimits, HeadsOverTheCapsAreRefused) {
  http::ServerOptions opts;
  opts.MaxHeaderBytes = 8 << 10;
  opts.MaxHeaderCount = 50;
  Start(opts);

  auto many = [](size_t n) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  };
  struct Case {
    const char* name;
    std::string extra;
    int status;
  } cases[] = {
      {"at both caps", many(48) + "X-Big: " + std::string(6000, 'b') + "\r\n", 200},
      {"one header over the bytes", "X-Big: " + std::string(9000, 'b') + "\r\n", 431},
      {"more headers than the count", many(51), 431},
      {"head larger than the connection's memory", "X-Big: " + std::string(64 << 10, 'b') + "\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHTTP c(port(), source(0));
    c.Send(get("/health", tc.extra));
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, tc.status);
    if (tc.status != 200) {
      EXPECT_EQ(a->Get("Connection"), "close");
    }
  }
  EXPECT_GE(counters().HeaderRefusals, 2u);

  // A head that never ends: the server answers and closes long before the
  // client runs out of header lines to send.
  RawHTTP endless(port(), source(1));
  endless.Send("GET /health HTTP/1.1\r\nHost: t\r\n");
  size_t sent = 0;
  const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  while (sent < (256u << 20) && endless.Send(line, 2s)) sent += line.size();
  EXPECT_LT(sent, 256u << 20) << "the server read a 256 MB head";
  auto a = endless.ReadAnswer(kLimit);
  if (a) {
    EXPECT_EQ(a->Status, 431);
  }
  EXPECT_EQ(probe(port())->Status, 200);
}

TEST_F(ServerLimits, BodiesPastTheCapAreRefusedWhateverTheEncoding) {
  http::ServerOptions opts;
  opts.MaxBodyBytes = 64 << 10;
  Start(opts);
  auto chunked = [](size_t total) {
    std::string out;
    for (size_t left = total; left > 0;) {
      size_t n = std::min<size_t>(left, 4096);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };

  {
    SCOPED_TRACE("chunked within the cap reaches the handler whole");
    RawHTTP c(port());
    c.Send("POST /echo?n=c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(64 << 10));
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "c:65536");
  }
  {
    SCOPED_TRACE("declared length over the cap: refused before the body");
    RawHTTP c(port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n");
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 413);
    EXPECT_TRUE(c.WaitClosed(kLimit));
  }
  {
    SCOPED_TRACE("chunked past the cap: refused without reading the rest");
    RawHTTP c(port(), source(0));
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
    size_t sent = 0;
    while (sent < (256u << 20) && c.Send(chunk, 2s)) sent += 4096;
    EXPECT_LT(sent, 256u << 20) << "the server read a 256 MB chunked body";
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 413);
    EXPECT_EQ(a->Body, "request body too large");
  }
  EXPECT_GE(counters().BodyRefusals, 2u);
  EXPECT_EQ(probe(port())->Status, 200);
}

// What a proxy in front could read differently from this server: each is
// refused before any body byte is read and the connection closed, so the
// body is never read as a request of its own.
TEST_F(ServerLimits, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  http::ServerOptions opts;
  opts.ReadTimeout = 600s;  // an answer that waits for the read time-out fails the wait below
  opts.HeadTimeout = 600s;
  opts.AnswerHeaders = {{"X-Frame-Options", "DENY"}};
  Start(opts);
  const std::string smuggled = "GET /echo?n=smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post = "POST /echo?n=p HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of an answer that is no refusal
    // Refused by the library's own head parser (a length it cannot read),
    // whose answer has none of the owner's headers.
    bool byLibrary = false;
  } cases[] = {
      {"differing lengths", post + "Content-Length: 2\r\nContent-Length: 60\r\n\r\n{}" + smuggled, 400, ""},
      {"differing lengths in one list", post + "Content-Length: 2, 60\r\n\r\n{}" + smuggled, 400, "", true},
      {"length and chunked",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled, 400, ""},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 48\r\n\r\n0\r\n\r\n" + smuggled, 400,
       ""},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\nxyz", 501, ""},
      {"unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"unknown coding in a second header",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: x-custom\r\n\r\n0\r\n\r\n", 501, ""},
      {"equal lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "p:5"},
      {"chunked in capitals", post + "transfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "p:3"},
  };
  uint64_t refused = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHTTP c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(a->Body, tc.body);
      continue;
    }
    EXPECT_EQ(a->Get("Connection"), "close");
    if (!tc.byLibrary) {
      ++refused;
      EXPECT_EQ(a->Get("X-Frame-Options"), "DENY");
    }
    // One answer, then the close: nothing after the head was served.
    EXPECT_FALSE(c.ReadAnswer(kLimit)) << "a second answer came";
    EXPECT_TRUE(c.WaitClosed(kLimit));
  }
  EXPECT_EQ(counters().FramingRefusals, refused);
  EXPECT_EQ(probe(port())->Status, 200);
}

// Every head is read one way by the transport and by the check before the
// router: a case is either refused (one 400 or 501 with the owner's
// headers, then the close, the request behind it never served) or served
// as sent, the request pipelined behind it answered too.
TEST_F(ServerLimits, EveryHeadIsReadOneWay) {
  http::ServerOptions opts;
  opts.ReadTimeout = 600s;  // an answer that waits for a time-out fails the wait below
  opts.HeadTimeout = 600s;
  opts.AnswerHeaders = {{"X-Frame-Options", "DENY"}};
  Start(opts);
  const std::string next = "GET /echo?n=next HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post = "POST /echo?n=p HTTP/1.1\r\nHost: t\r\n";
  const std::string chunk = "\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;   // of an answer that is no refusal
    bool head = false;  // a HEAD request: its answer has no body
  } cases[] = {
      // A name with white space before its colon is no Content-Length to
      // the transport: the body would run as a request of its own.
      {"space before the colon of a length", post + "Content-Length : 36\r\n\r\n" + next, 400, ""},
      {"space before the colon of a coding", post + "Transfer-Encoding : chunked" + chunk + next, 400, ""},
      {"tab before the colon", post + "Content-Length\t: 36\r\n\r\n" + next, 400, ""},
      // A Transfer-Encoding the transport reads as a body up to the close.
      {"empty coding beside a length", post + "Transfer-Encoding: \r\nContent-Length: 2\r\n\r\n{}" + next, 400, ""},
      {"only commas beside a length", post + "Transfer-Encoding: , ,\r\nContent-Length: 2\r\n\r\n{}" + next, 400, ""},
      {"empty coding alone", post + "Transfer-Encoding:\r\n\r\n" + next, 400, ""},
      {"chunked and a space", post + "Transfer-Encoding: chunked " + chunk + next, 400, ""},
      {"chunked and a tab", post + "Transfer-Encoding: chunked\t" + chunk + next, 400, ""},
      {"vertical tab before chunked", post + "Transfer-Encoding: \vchunked" + chunk + next, 400, ""},
      {"chunked and a comma", post + "Transfer-Encoding: chunked," + chunk + next, 400, ""},
      {"an empty line before chunked", post + "Transfer-Encoding: \r\nTransfer-Encoding: chunked" + chunk + next, 400,
       ""},
      {"a length and an empty one", post + "Content-Length: 2\r\nContent-Length: \r\n\r\n{}" + next, 400, ""},
      {"control character in a value", "GET /echo?n=x HTTP/1.1\r\nHost: t\r\nX-A: a\x01b\r\n\r\n" + next, 400, ""},
      // Host (RFC 9112 section 3.2).
      {"two Host lines", "GET /echo?n=x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next, 400, ""},
      {"no Host on HTTP/1.1", "GET /echo?n=x HTTP/1.1\r\n\r\n" + next, 400, ""},
      {"a Host that is no authority", "GET /echo?n=x HTTP/1.1\r\nHost: a/b\r\n\r\n" + next, 400, ""},
      // Targets.
      {"no origin form", "GET echo HTTP/1.1\r\nHost: t\r\n\r\n" + next, 400, ""},
      {"absolute form", "GET http://t/echo?n=abs HTTP/1.1\r\nHost: t\r\n\r\n" + next, 200, "abs"},
      {"absolute form in capitals", "GET HTTP://T:80/echo?n=cap HTTP/1.1\r\nHost: t\r\n\r\n" + next, 200, "cap"},
      {"absolute form without a path", "GET http://t HTTP/1.1\r\nHost: t\r\n\r\n" + next, 404, "404 page not found"},
      {"absolute form without a host", "GET http:///echo HTTP/1.1\r\nHost: t\r\n\r\n" + next, 400, ""},
      // Served as sent.
      {"HEAD of a GET route", "HEAD /echo?n=abc HTTP/1.1\r\nHost: t\r\n\r\n" + next, 200, "", true},
      {"HEAD of no route", "HEAD /none HTTP/1.1\r\nHost: t\r\n\r\n" + next, 404, "", true},
      {"chunked alone", post + "Transfer-Encoding: chunked" + chunk + next, 200, "p:2"},
      {"equal lengths on two lines", post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}" + next, 200, "p:2"},
      {"Host with a port and white space", "GET /echo?n=h HTTP/1.1\r\nHost: [::1]:80 \r\n\r\n" + next, 200, "h"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto before = counters();
    RawHTTP c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto a = c.ReadAnswer(kLimit, tc.head);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, tc.status);
    if (tc.status < 400 || tc.status == 404) {
      EXPECT_EQ(a->Body, tc.body);
      if (tc.head && tc.status == 200) EXPECT_EQ(a->Get("Content-Length"), "3");
      auto b = c.ReadAnswer(kLimit);
      ASSERT_TRUE(b) << "the request behind it was not answered";
      EXPECT_EQ(b->Status, 200);
      EXPECT_EQ(b->Body, "next");
      continue;
    }
    EXPECT_EQ(a->Get("Connection"), "close");
    EXPECT_EQ(a->Get("X-Frame-Options"), "DENY");
    EXPECT_FALSE(c.ReadAnswer(kLimit)) << "a second answer came";
    EXPECT_TRUE(c.WaitClosed(kLimit));
    auto after = counters();
    EXPECT_EQ(after.HeadRefusals + after.FramingRefusals, before.HeadRefusals + before.FramingRefusals + 1);
  }
  // HTTP/1.0 needs no Host; its connection closes after the answer.
  RawHTTP old(port());
  ASSERT_TRUE(old.Send("GET /echo?n=old HTTP/1.0\r\n\r\n"));
  auto a = old.ReadAnswer(kLimit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Body, "old");
}

// The answers the transport makes itself carry the headers its owner gives
// it, as the router's middleware sets them on every other answer.
TEST_F(ServerLimits, TheTransportsOwnAnswersCarryTheAnswerHeaders) {
  router_.Get("/throw", [](http::Context&) -> void { throw std::runtime_error("boom"); });
  http::ServerOptions opts;
  opts.MaxHeaderBytes = 4 << 10;
  opts.MaxBodyBytes = 16 << 10;
  opts.AnswerHeaders = {{"X-Frame-Options", "DENY"},
                        {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "same-origin"}};
  Start(opts);
  std::string chunks;
  for (int i = 0; i < 8; ++i) chunks += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header over the cap", get("/health", "X-Big: " + std::string(5000, 'b') + "\r\n"), 431},
      {"declared body over the cap", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16385\r\n\r\n", 413},
      {"chunked body past the cap", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       413},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: br\r\n\r\n", 501},
      {"handler that threw", get("/throw"), 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHTTP c(port());
    c.Send(tc.request);
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, tc.status);
    for (const auto& [name, value] : opts.AnswerHeaders) EXPECT_EQ(a->Get(name), value) << name;
  }
}

// A body of 200,000 members (2.7 MB) is read into a record in time linear
// in its size (the test's time-out bounds it); unknown members are ignored.
TEST_F(ServerLimits, ABodyOfManyMembersIsBound) {
  router_.Post("/bind", [](http::Context& c) {
    std::string name;
    http::JSONBinder b(c.Body());
    b.Field("name", name, http::Required);
    b.Validate();
    c.String(200, name);
  });
  Start({});
  const std::string body =
      torvane::testing::WideJsonObject(torvane::testing::kWideMembers, R"("name":"udp-flood-edge",)");
  RawHTTP c(port());
  ASSERT_TRUE(c.Send("POST /bind HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  auto a = c.ReadAnswer(kLimit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Body, "udp-flood-edge");
}

TEST_F(ServerLimits, BodiesBeingReceivedShareOneBudget) {
  http::ServerOptions opts;
  opts.MaxBodyBytes = 200 << 10;
  opts.MaxBufferedBodyBytes = 256 << 10;
  Start(opts);
  const std::string head = "POST /echo?n=a HTTP/1.1\r\nHost: t\r\nContent-Length: 204800\r\n\r\n";

  RawHTTP first(port(), source(0));
  // Past half its declared length, the first body's buffer holds all of it.
  first.Send(head + std::string(150 << 10, 'a'));
  ASSERT_TRUE(waitBuffered(200 << 10));

  RawHTTP second(port(), source(1));
  second.Send(head + std::string(200 << 10, 'b'));
  auto refused = second.ReadAnswer(kLimit);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 503);
  EXPECT_EQ(counters().BusyRefusals, 1u);
  // The refused body's bytes are given back when its connection ends.
  ASSERT_TRUE(waitBuffered(200 << 10));

  first.Send(std::string(50 << 10, 'a'));
  auto done = first.ReadAnswer(kLimit);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Body, "a:204800");
  // The budget is given back once the handler has the body.
  RawHTTP third(port(), source(1));
  third.Send(head + std::string(200 << 10, 'c'));
  auto later = third.ReadAnswer(kLimit);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Body, "a:204800");
}

TEST_F(ServerLimits, IdleConnectionsHoldNoWorkerAndTheCapsHold) {
  http::ServerOptions opts;
  opts.Threads = 2;
  opts.MaxConnectionsPerAddress = 100;
  opts.HeadTimeout = 120s;
  opts.ReadTimeout = 120s;
  Start(opts);

  constexpr size_t kIdle = 2000;
  std::vector<std::unique_ptr<RawHTTP>> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawHTTP>(port(), source(i / 100)));
  for (int i = 0; i < 5; ++i) {
    auto a = probe(port());
    ASSERT_TRUE(a) << "health did not answer beside idle connections";
    EXPECT_EQ(a->Status, 200);
  }
  // Idle connections are still served when they finally ask: the last one,
  // and all of the first address, whose cap is then known to be full.
  std::vector<size_t> asks(opts.MaxConnectionsPerAddress);
  std::iota(asks.begin(), asks.end(), 0);
  asks.push_back(kIdle - 1);
  for (size_t i : asks) {
    idle[i]->Send(get("/echo?n=" + std::to_string(i)));
    auto a = idle[i]->ReadAnswer(kLimit);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->Body, std::to_string(i));
  }
  // One connection past the per-address cap is closed at once.
  RawHTTP over(port(), source(0));
  EXPECT_TRUE(over.WaitClosed(kLimit));
  EXPECT_EQ(probe(port())->Status, 200);
}

TEST_F(ServerLimits, PipelinedRequestsAreAnsweredInOrder) {
  http::ServerOptions opts;
  opts.Threads = 8;
  Start(opts);
  std::string batch;
  for (int i = 1; i <= 10; ++i) {
    if (i == 4) {
      batch += "POST /echo?n=4 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
    } else if (i == 7) {
      batch += "POST /echo?n=7 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    } else {
      batch += get("/echo?n=" + std::to_string(i));
    }
  }
  RawHTTP c(port());
  ASSERT_TRUE(c.Send(batch));
  for (int i = 1; i <= 10; ++i) {
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a) << "answer " << i;
    std::string want = std::to_string(i);
    if (i == 4) want += ":5";
    if (i == 7) want += ":3";
    EXPECT_EQ(a->Body, want);
  }
}

TEST_F(ServerLimits, ASlowHandlerHoldsOnlyItsWorker) {
  Gate gate;
  router_.Get("/slow", [&](http::Context& c) {
    gate.Wait();
    c.String(200, "slow");
  });
  http::ServerOptions opts;
  opts.Threads = 2;
  Start(opts);
  RawHTTP slow(port());
  slow.Send(get("/slow"));
  gate.AwaitWaiting(1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe(port())->Status, 200);
  gate.Open();
  auto a = slow.ReadAnswer(kLimit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "slow");
}

TEST_F(ServerLimits, InlinePathsAnswerWhileEveryWorkerIsHeld) {
  Gate gate;
  router_.Get("/slow", [&](http::Context& c) {
    gate.Wait();
    c.String(200, "slow");
  });
  http::ServerOptions opts;
  opts.Threads = 1;
  opts.InlinePaths = {"/health"};
  Start(opts);
  RawHTTP slow(port());
  slow.Send(get("/slow"));
  gate.AwaitWaiting(1);
  // The only worker is held: /health answers from the event loop, and a
  // path that is not inline waits for the worker.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(port())->Status, 200);
  RawHTTP queued(port());
  queued.Send(get("/echo?n=q"));
  RawHTTP posted(port());
  posted.Send("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
  // Neither may be answered before the worker is free (the worker is held,
  // so an answer here is a fault, whatever the wait).
  EXPECT_FALSE(queued.ReadAnswer(200ms)) << "a path that is not inline was answered without a worker";
  EXPECT_FALSE(posted.ReadAnswer(50ms)) << "a request with a body was answered without a worker";
  gate.Open();
  auto a = slow.ReadAnswer(kLimit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "slow");
  auto q = queued.ReadAnswer(kLimit);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Body, "q");
  // A request with a body goes to a worker even on an inline path.
  EXPECT_TRUE(posted.ReadAnswer(kLimit));
}

TEST_F(ServerLimits, ShutdownClosesWaitingConnectionsAndAnswersRunningRequests) {
  Gate gate;
  router_.Get("/slow", [&](http::Context& c) {
    gate.Wait();
    c.String(200, "slow");
  });
  Start({});
  RawHTTP idle(port());
  RawHTTP halfHead(port());
  halfHead.Send("GET /health HTTP/1.1\r\nHo");
  RawHTTP running(port());
  running.Send(get("/slow"));
  gate.AwaitWaiting(1);

  std::thread stopper([&] {
    try {
      srv_->server().Shutdown(30s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_TRUE(idle.WaitClosed(kLimit));
  EXPECT_TRUE(halfHead.WaitClosed(kLimit));
  gate.Open();
  auto a = running.ReadAnswer(kLimit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "slow");
  EXPECT_EQ(a->Get("Connection"), "close");
  stopper.join();
}

// Stops while clients open connections, send heads and wait for answers
// from the event loop and from the workers: every stop returns, none ends
// the process, and the port is free again once the server has returned.
TEST(ServerStop, StopsUnderLoadAndReleasesThePort) {
  RawHTTP::RaiseOpenFileLimit();
  http::Router r;
  addRoutes(r);
  constexpr int kStops = 150;
  constexpr int kClients = 6;
  for (int round = 0; round < kStops; ++round) {
    SCOPED_TRACE(round);
    http::ServerOptions opts;
    opts.Threads = 4;
    opts.EventThreads = 4;
    opts.InlinePaths = {"/health"};
    int port = 0;
    {
      RouterServer srv(r, opts);
      port = srv.port();
      std::atomic<bool> stop{false};
      std::atomic<int> answered{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
          const std::string ask = i % 3 == 0   ? get("/health")
                                  : i % 3 == 1 ? get("/echo?n=" + std::to_string(i))
                                               : "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}";
          while (!stop.load()) {
            try {
              RawHTTP c(port, source(static_cast<size_t>(i)));
              // A few requests on one connection, then a fresh one.
              for (int n = 0; n < 3 && !stop.load(); ++n) {
                if (!c.Send(ask, 5s) || !c.ReadAnswer(5s)) break;
                ++answered;
              }
            } catch (const std::runtime_error&) {
              // Refused once the port is closed.
            }
          }
        });
      }
      // Stop once every kind of client has been answered.
      for (auto until = std::chrono::steady_clock::now() + kLimit;
           answered.load() < 3 * kClients && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
      EXPECT_GE(answered.load(), 3 * kClients);
      srv.server().Shutdown(kLimit);
      stop = true;
      for (auto& t : clients) t.join();
    }
    http::ServerOptions again;
    again.Host = "127.0.0.1";
    again.Port = port;
    EXPECT_NO_THROW(http::Listener::Open(again)) << "port " << port << " still held";
  }
}

TEST(ServerListen, EveryInterfaceServesIPv4AndIPv6) {
  http::Router r;
  r.Get("/ip", [](http::Context& c) { c.String(200, c.ClientIP()); });
  http::ServerOptions opts;
  opts.Port = 0;  // Host empty: every interface
  http::Server server(r, opts);
  std::thread serving([&] { server.ListenAndServe(); });
  ASSERT_TRUE(server.WaitBound(kLimit));
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    RawHTTP c(server.BoundPort(), "", host);
    c.Send(get("/ip"));
    auto a = c.ReadAnswer(kLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, host);
  }
  server.Shutdown(30s);
  serving.join();
}

}  // namespace
