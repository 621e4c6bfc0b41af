/*
 * Checks a peer link from the far end: the test owns a loopback listener, accepts what the link
 * dials, and exchanges frames with it by hand. The address and backoff rules are plain functions
 * and are checked first, without sockets. After start() the link dials, reads and sends heartbeats
 * in the background, so results are polled with waitFor, and whatever the message callback touches
 * is atomic or behind a mutex. Those variables and the listener are declared before the link, so
 * they outlive it.
 */
#include "peer/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "peer_test_support.h"

namespace torvane::peer {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// Returns an empty string when nothing is thrown, so comparing with an expected message also fails
// if the call succeeds.
std::string errorOf(auto&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Message msg(std::string type, std::string target = "") {
  Message m;
  m.Type = std::move(type);
  m.Origin = "edge-test";
  m.TargetIP = std::move(target);
  return m;
}

// Pauses start at 20 ms instead of the default second, so tests that need several dials finish
// quickly.
PeerConnOptions fastOptions() {
  PeerConnOptions o;
  o.minBackoff = 20ms;
  o.maxBackoff = 200ms;
  o.heartbeatInterval = 20ms;
  return o;
}

TEST(PeerAddress, SplitAndJoin) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"10.0.0.2:9090", true, "10.0.0.2", "9090"},
      {"[2001:db8::1]:9090", true, "2001:db8::1", "9090"},
      {"[::1]:1", true, "::1", "1"},
      {"peer.example:9090", true, "peer.example", "9090"},
      {"2001:db8::1:9090", false, "", ""},  // an IPv6 host needs brackets
      {"10.0.0.2", false, "", ""},
      {"10.0.0.2:", false, "", ""},
      {"[2001:db8::1]9090", false, "", ""},
      {"[2001:db8::1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr);
    ASSERT_EQ(hp.has_value(), c.ok) << c.addr;
    // A rejected address gives an empty optional, which must not be dereferenced below.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
    // The way back has to restore the brackets: host 2001:db8::1 with port 9090 becomes
    // [2001:db8::1]:9090.
    EXPECT_EQ(base::JoinHostPort(hp->host, hp->port), c.addr);
  }
  // Different spellings of one address come out as the same text, so they can be compared as
  // strings; a host name is not an address and gives no value.
  EXPECT_EQ(CanonicalIP("::ffff:10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(CanonicalIP("2001:DB8:0::1"), "2001:db8::1");
  EXPECT_EQ(CanonicalIP("peer.example"), std::nullopt);
}

TEST(PeerConnBackoff, DoublesToThirtySecondsAndShortSessionsKeepIt) {
  // Uses the default options, not fastOptions(), because the expected numbers are the defaults: 1
  // s at first and at most 30 s.
  PeerConnOptions o;
  std::vector<long> seen;
  auto p = o.minBackoff;
  for (int i = 0; i < 8; ++i) {
    // Milliseconds to whole seconds. After 16 the doubling would give 32, which is cut to 30 and
    // stays there.
    seen.push_back(static_cast<long>(p.count() / 1000));
    p = NextBackoff(p, o);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

  // The pause to make after a session of that length when the current backoff is 8 s; no value
  // means dial at once. The limit is inclusive: 9999 ms keeps the 8 s, exactly 10 s drops it.
  struct Case {
    std::chrono::nanoseconds lasted;
    std::optional<std::chrono::milliseconds> pause;
  } cases[] = {
      {0s, 8000ms},  // accepted and dropped at once: no reconnect storm
      {9999ms, 8000ms},
      {10s, std::nullopt},  // a session that held: dial again at once
      {5min, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PauseAfterSession(8000ms, c.lasted, o), c.pause) << c.lasted.count();
}

// A peer for one link: accepts on loopback and reads or writes frames.
struct FakePeer {
  // Port 0 lets the system pick a free port. The socket listens from construction on, so the link
  // can connect before the test calls Accept().
  TcpListener listener{"127.0.0.1", 0};
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener.Port()); }
};

TEST(PeerConn, SendOutsideASessionNamesTheAddress) {
  int64_t port;
  {
    // Closed at the end of this block, which leaves a port number that was just free, so dialling
    // it is refused.
    TcpListener gone("127.0.0.1", 0);
    port = gone.Port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  PeerConn link(addr, "edge-test", logging::Logger::Nop(), nullptr, base::SystemClock::Instance(), fastOptions());
  // Before start() a send throws at once instead of being kept for later.
  EXPECT_EQ(errorOf([&] { link.send(msg("block")); }), "not connected to " + addr);
  link.start();
  ASSERT_TRUE(waitFor([&] { return link.dialFailures() >= 3; }));  // keeps trying with its pause
  EXPECT_EQ(errorOf([&] { link.send(msg("block")); }), "not connected to " + addr);
  link.stop();  // cuts the pause short
  link.stop();  // a second call returns at once
}

TEST(PeerConn, DeliversEveryTypeButHeartbeatInOrder) {
  FakePeer peer;
  std::mutex mu;
  std::vector<std::string> got;
  PeerConn link(
      peer.addr(), "edge-test", logging::Logger::Nop(),
      [&](const Message& m) {
        // The callback runs on the link's side while the test thread polls the same vector.
        std::lock_guard lock(mu);
        got.push_back(m.Type + ":" + m.TargetIP);
      },
      base::SystemClock::Instance(), fastOptions());
  link.start();
  auto conn = peer.listener.Accept();
  ASSERT_NE(conn, nullptr);
  // The unknown type is sent on purpose: the link filters out heartbeats only and leaves other
  // types to the receiver.
  for (const auto& m : {msg("heartbeat"), msg("block", "192.0.2.1"), msg("heartbeat"),
                        msg("attack_detected", "192.0.2.2"), msg("nonsense", "192.0.2.3")}) {
    writeMessage(*conn, m);
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return got.size() >= 3;
  }));
  std::lock_guard lock(mu);
  // The last frame comes after both heartbeats, so by now a heartbeat that was wrongly delivered
  // would already be in the list.
  EXPECT_EQ(got, (std::vector<std::string>{"block:192.0.2.1", "attack_detected:192.0.2.2", "nonsense:192.0.2.3"}));
}

TEST(PeerConn, HeartbeatsAndConcurrentLargeSendsStayWholeFrames) {
  FakePeer peer;
  PeerConn link(peer.addr(), "edge-test", logging::Logger::Nop(), nullptr, base::SystemClock::Instance(),
                fastOptions());
  link.start();
  auto conn = peer.listener.Accept();
  ASSERT_NE(conn, nullptr);
  // Accept() can return before the link counts itself as connected, and until then send() throws.
  ASSERT_TRUE(waitFor([&] { return link.connected(); }));

  constexpr int kPerThread = 4;
  Message big = msg("sync_rules");
  // The quotes make the payload a JSON string. At 524,290 bytes it is large, yet well under the 4
  // MiB frame limit.
  big.SyncData = "\"" + std::string(512 << 10, 'x') + "\"";  // 512 KiB
  std::atomic<int> sendFailures{0};
  std::vector<std::jthread> senders;
  // Two threads send 4 frames each, 8 in all, while the link adds a heartbeat every 20 ms on the
  // same socket.
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        try {
          link.send(big);
        } catch (const std::exception&) {
          // An exception leaving the thread would end the whole program. The count also lowers the
          // number of frames the read loop waits for.
          sendFailures.fetch_add(1);
        }
      }
    });
  }
  int large = 0, heartbeats = 0;
  // A frame that never arrives then ends the read with an error instead of hanging the test.
  conn->SetReadDeadline(30s);
  while (large < 2 * kPerThread - sendFailures.load()) {
    Message m = readMessage(*conn).message;  // a torn frame would fail to decode
    if (m.Type == "heartbeat") {
      ++heartbeats;
      EXPECT_EQ(m.Origin, "edge-test");
      EXPECT_GT(m.Timestamp, 0);
    } else {
      ASSERT_EQ(m.SyncData, big.SyncData);
      ++large;
    }
  }
  // Destroying the jthreads joins them, so the failure count read next is final.
  senders.clear();
  EXPECT_EQ(sendFailures.load(), 0);
  // Heartbeats keep coming between the large frames.
  while (heartbeats == 0) {
    if (readMessage(*conn).message.Type == "heartbeat") ++heartbeats;
  }
}

TEST(PeerConn, PeerClosingTheLinkIsDialledAgain) {
  FakePeer peer;
  std::atomic<int> delivered{0};
  PeerConn link(
      peer.addr(), "edge-test", logging::Logger::Nop(), [&](const Message&) { delivered.fetch_add(1); },
      base::SystemClock::Instance(), fastOptions());
  link.start();
  for (int session = 1; session <= 3; ++session) {
    auto conn = peer.listener.Accept();
    ASSERT_NE(conn, nullptr);
    writeMessage(*conn, msg("block", "192.0.2.9"));
    // Waits for delivery before closing, and the exact count shows that each session delivered its
    // one frame once.
    ASSERT_TRUE(waitFor([&] { return delivered.load() == session; }));
    conn.reset();  // the peer goes away
  }
  // Not an exact count: the listener is still open, so the link may already have begun a fourth
  // session.
  EXPECT_GE(link.sessions(), 3u);
}

TEST(PeerConn, BadFrameFromThePeerEndsOnlyThatSession) {
  FakePeer peer;
  std::atomic<int> delivered{0};
  PeerConn link(
      peer.addr(), "edge-test", logging::Logger::Nop(), [&](const Message&) { delivered.fetch_add(1); },
      base::SystemClock::Instance(), fastOptions());
  link.start();
  auto first = peer.listener.Accept();
  ASSERT_NE(first, nullptr);
  // The frame's length prefix, high byte first: 0x00400001 is 4,194,305. No body follows, so the
  // link has to refuse on the prefix alone.
  const char oversize[4] = {0x00, 0x40, 0x00, 0x01};  // 4 MiB + 1
  first->WriteAll(oversize, 4);
  // The first connection is still held open here, so the new dial comes from the link dropping the
  // session itself.
  auto second = peer.listener.Accept();  // the link dials again
  ASSERT_NE(second, nullptr);
  writeMessage(*second, msg("block", "192.0.2.9"));
  ASSERT_TRUE(waitFor([&] { return delivered.load() == 1; }));
}

}  // namespace
}  // namespace torvane::peer
