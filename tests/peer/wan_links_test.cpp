// Peer links across a WAN path of the test's own (a relay that delays every
// byte): a keyed peer that restarts during a flood of connections from
// peer hosts gets in within seconds; a challenge played back to its own
// dialler, or one of another edge, is refused and the link comes back once
// the path is sound; a link whose frames go nowhere is given up and dialled
// again; and a global block made while a peer is down reaches it once its
// link is back, with or without a key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "heap_usage.h"
#include "peer/manager.h"
#include "peer_test_support.h"
#include "tcp_from.h"
#include "temp_dir.h"

namespace torvane::peer {
namespace {

using namespace std::chrono_literals;
using test::DelayRelay;
using test::Inbox;
using test::local;
using test::waitFor;
using testing::FreeTcpPort;

const std::string kSiteKey = "one key on every edge of this site, long and random";

using WanEdge = test::Edge;

// Heartbeats and acknowledgements at a pace a round trip of 80 ms leaves
// room for.
ManagerOptions wanOptions(const std::string& key = kSiteKey) {
  ManagerOptions o = test::quickOptions(key);
  o.conn.heartbeatInterval = 200ms;
  o.conn.ackTimeout = 2s;
  return o;
}

size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Opens connections to a port from the given loopback hosts in turn, at
// `perSecond`, holding the latest few open and sending nothing (the
// costliest kind for the receiver: each waits to be closed), until stopped
// or `limit` were opened.
class Flood {
 public:
  Flood(uint16_t port, std::vector<std::string> hosts, int perSecond, int limit)
      : port_(port), hosts_(std::move(hosts)) {
    constexpr int kThreads = 4;
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, t, perSecond, limit] {
        const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kThreads / perSecond);
        auto next = std::chrono::steady_clock::now();
        std::vector<int> open;
        for (size_t i = static_cast<size_t>(t); !stop_.load() && opened_.load() < limit; i += kThreads) {
          const int fd = testing::ConnectFrom(hosts_[i % hosts_.size()], port_);
          if (fd >= 0) {
            opened_.fetch_add(1);
            open.push_back(fd);
          }
          if (open.size() > 32) {
            ::close(open.front());
            open.erase(open.begin());
          }
          next += gap;
          std::this_thread::sleep_until(next);  // pacing, not waiting for a result
        }
        for (int fd : open) ::close(fd);
      });
    }
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int opened() const { return opened_.load(); }

 private:
  const uint16_t port_;
  const std::vector<std::string> hosts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

// The most of each figure seen while it runs, sampled every 10 ms.
class Peaks {
 public:
  explicit Peaks(Manager& m) : m_(m), heapBefore_(testing::HeapInUse()), threadsBefore_(threadCount()) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        inbound_ = std::max(inbound_.load(), m_.InboundCount());
        threads_ = std::max(threads_.load(), threadCount());
        const size_t heap = testing::HeapInUse();
        heap_ = std::max(heap_.load(), heap > heapBefore_ ? heap - heapBefore_ : 0);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Peaks() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }
  size_t inbound() const { return inbound_.load(); }
  size_t extraThreads() const { return threads_.load() > threadsBefore_ ? threads_.load() - threadsBefore_ : 0; }
  size_t heapGrowth() const { return heap_.load(); }

 private:
  Manager& m_;
  const size_t heapBefore_;
  const size_t threadsBefore_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> inbound_{0}, threads_{0}, heap_{0};
  std::thread sampler_;
};

// WanEdge B reaches A over a path with a round trip of 80 ms and restarts while
// something without the key floods A with connections: from B's own host,
// or from 32 other peer hosts. B is linked again within 10 s, and A holds
// no more connections, threads or memory than its bounds allow.
TEST(KeyedLinksAcrossAWan, ARestartedPeerGetsInThroughAConnectionFlood) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    int perSecond;
  };
  std::vector<std::string> others;
  for (int i = 2; i < 34; ++i) others.push_back("127.0.0." + std::to_string(i));
  const Case cases[] = {
      {"from the peer's own host", {"127.0.0.1"}, 2500},
      {"from 32 other peer hosts", others, 4000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t portB = FreeTcpPort();
    std::vector<std::string> peersOfA{local(portB)};
    for (const auto& h : others) peersOfA.push_back(h + ":9");  // known hosts, nothing listens
    const ManagerOptions o = wanOptions();
    WanEdge a("edge-a", 0, peersOfA, o);
    DelayRelay path(static_cast<uint16_t>(a.port()), 40ms);
    auto b = std::make_unique<WanEdge>("edge-b", portB, std::vector<std::string>{path.addr()}, o);
    ASSERT_TRUE(waitFor([&] { return a.inbox.count("edge_status") > 0 && b->mgr->LinkedAddrs().size() == 1; }));

    Peaks peaks(*a.mgr);
    const auto floodStart = std::chrono::steady_clock::now();
    Flood flood(static_cast<uint16_t>(a.port()), k.hosts, k.perSecond, 60000);
    // The flood is on: connections are being closed to make room.
    ASSERT_TRUE(waitFor([&] { return a.mgr->Stats().InboundEvicted >= 300; }));

    b.reset();
    const uint64_t evictedAtRestart = a.mgr->Stats().InboundEvicted;
    const size_t statusesBefore = a.inbox.count("edge_status");
    const auto restart = std::chrono::steady_clock::now();
    b = std::make_unique<WanEdge>("edge-b", portB, std::vector<std::string>{path.addr()}, o);
    // Linked: the restarted B's statuses reach A and A takes its frames.
    EXPECT_TRUE(waitFor([&] { return a.inbox.count("edge_status") > statusesBefore + 2; }, 10s))
        << "evicted " << a.mgr->Stats().InboundEvicted << ", opened " << flood.opened();
    const auto linkedAfter = std::chrono::steady_clock::now() - restart;
    // The flood goes on past the bounds many times over since the restart,
    // and B's link, proven, is not among what it displaces.
    EXPECT_TRUE(waitFor([&] { return a.mgr->Stats().InboundEvicted >= evictedAtRestart + 300; }));
    const BlockReport report = b->mgr->BroadcastBlock("192.0.2.70", "null-route", {}, "req-1");
    EXPECT_EQ(report.taken.size(), 1u);
    EXPECT_TRUE(report.pending.empty());
    const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    flood.Stop();
    peaks.Stop();

    // How fast the flood went depends on how busy this machine is; it is
    // shown, not judged.
    EXPECT_LE(peaks.inbound(), o.maxUnproven + o.maxInbound);
    // Unproven connections cost the receiver no thread each: the flood's
    // own four, the path's and the edges' own.
    EXPECT_LE(peaks.extraThreads(), 24u);
    EXPECT_LE(peaks.heapGrowth(), 16u * 1024 * 1024);
    std::cout << k.name << ": linked " << std::chrono::duration_cast<std::chrono::milliseconds>(linkedAfter).count()
              << " ms after the restart; " << flood.opened() << " connections in " << floodSeconds << " s; "
              << a.mgr->Stats().InboundEvicted << " closed to make room; at most " << peaks.inbound() << " held, "
              << peaks.extraThreads() << " threads more\n";
  }
}

// A dials B over a path that first plays A's own challenge back to it
// (A does not know B's name yet), then, once B's name is known, hands A to
// edge C, then swallows A's frames: the first two are refused at once, the
// third given up within a few heartbeats; nothing of A acts at C; and once
// the path passes bytes to B unchanged, A's link comes back and B takes
// its block.
TEST(KeyedLinksAcrossAWan, ReflectedCrossedAndSwallowedLinksAreRefusedAndComeBack) {
  const ManagerOptions o = wanOptions();
  const int64_t portA = FreeTcpPort();
  DelayRelay path(static_cast<uint16_t>(portA), 20ms);  // to A itself, at first
  WanEdge a("edge-a", portA, {path.addr()}, o);
  WanEdge c("edge-c", 0, {"127.0.0.1:9"}, o);

  // Reflected: A's own challenge, refused by A's dialler.
  ASSERT_TRUE(waitFor([&] { return a.mgr->Stats().ChallengesRefused >= 2; }));
  EXPECT_TRUE(a.mgr->LinkedAddrs().empty());

  // B dials A, so A learns the name of the edge its link is for.
  WanEdge b("edge-b", 0, {a.addr()}, o);
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-b") == path.addr(); }));

  // Crossed: the path hands A to C. A's hello names edge-b; C refuses it.
  const auto cRefusedBefore = c.mgr->Stats().FramesUnauthenticated;
  path.Target(static_cast<uint16_t>(c.port()));
  path.CutAll();
  ASSERT_TRUE(waitFor([&] { return c.mgr->Stats().FramesUnauthenticated >= cRefusedBefore + 2; }));
  EXPECT_TRUE(a.mgr->LinkedAddrs().empty());
  const BlockReport missed = a.mgr->BroadcastBlock("192.0.2.80", "null-route", {}, "req-1");
  EXPECT_EQ(missed.pending, std::vector<std::string>{"edge-b"});
  EXPECT_EQ(c.inbox.count("block"), 0u);

  // Sound again: A's link reaches B, and the block A made meanwhile with it.
  path.Target(static_cast<uint16_t>(b.port()));
  path.CutAll();
  ASSERT_TRUE(waitFor([&] { return b.inbox.lastOrder("192.0.2.80") == "block"; }));
  ASSERT_TRUE(waitFor([&] { return a.mgr->PendingBlocks().empty(); }));

  // Swallowed: the session stays up while its frames go nowhere. A gives
  // it up for want of acknowledgements and, once the path is sound, B
  // takes A's next block.
  path.Swallow(true);
  ASSERT_TRUE(waitFor([&] { return a.mgr->Stats().Unacknowledged >= 1; }));
  path.Swallow(false);
  path.CutAll();
  ASSERT_TRUE(waitFor([&] {
    return a.mgr->BroadcastBlock("192.0.2.81", "null-route", {}, "req-2").taken == std::vector<std::string>{"edge-b"};
  }));
  EXPECT_EQ(b.inbox.lastOrder("192.0.2.81"), "block");
  EXPECT_EQ(c.inbox.count("block"), 0u);
}

// A global block made while the peer is down: reported as not taken by
// that edge, and taken once the peer is back, with or without a key; one no
// longer in force by then is not offered.
TEST(PeerLinks, AGlobalBlockMadeWhileThePeerIsDownReachesItWhenItIsBack) {
  for (const std::string& key : {kSiteKey, std::string()}) {
    for (const bool stillInForce : {true, false}) {
      SCOPED_TRACE(std::string(key.empty() ? "keyless" : "keyed") + (stillInForce ? "" : ", withdrawn meanwhile"));
      const ManagerOptions o = wanOptions(key);
      const int64_t portB = FreeTcpPort();
      WanEdge a("edge-a", 0, {local(portB)}, o);
      std::atomic<bool> inForce{true};
      a.mgr->SetBlockInForce([&](const Message& m) { return m.TargetIP == "192.0.2.90" && inForce.load(); });
      {
        WanEdge b("edge-b", portB, {a.addr()}, o);
        ASSERT_TRUE(waitFor([&] { return a.mgr->LinkedAddrs().size() == 1 && a.mgr->LinkOf("edge-b") != ""; }));
      }
      ASSERT_TRUE(waitFor([&] { return a.mgr->LinkedAddrs().empty(); }));

      const BlockReport report = a.mgr->BroadcastBlock("192.0.2.90", "null-route", {}, "webui:192.0.2.90:1");
      EXPECT_TRUE(report.taken.empty());
      ASSERT_EQ(report.pending.size(), 1u);
      const auto pending = a.mgr->PendingBlocks();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].first, "192.0.2.90");
      inForce.store(stillInForce);

      WanEdge b("edge-b", portB, {a.addr()}, o);
      ASSERT_TRUE(waitFor([&] { return a.mgr->LinkedAddrs().size() == 1 && b.inbox.count("edge_status") > 2; }));
      if (stillInForce) {
        ASSERT_TRUE(waitFor([&] { return b.inbox.lastOrder("192.0.2.90") == "block"; }));
        EXPECT_EQ(b.inbox.last("block")->RequestID, "webui:192.0.2.90:1");
        EXPECT_TRUE(waitFor([&] { return a.mgr->PendingBlocks().empty(); }));
      } else {
        // Several status intervals: time for an offer to have gone out.
        ASSERT_TRUE(waitFor([&] { return a.mgr->PendingBlocks().empty(); }));
        const size_t statuses = b.inbox.count("edge_status");
        ASSERT_TRUE(waitFor([&] { return b.inbox.count("edge_status") > statuses + 3; }));
        EXPECT_EQ(b.inbox.count("block"), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace torvane::peer
