// Peer managers with a shared key on loopback: a frame is bound to one
// connection of one receiver, so bytes recorded by a relay on the way act
// nowhere again (not after a restart, not at another edge, not as a
// heartbeat); connections that do not show the key neither keep a peer out
// nor starve its frames; a busy edge is never muted; and a flood of refused
// connections costs a few log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "peer/manager.h"
#include "peer_test_support.h"
#include "recording_relay.h"
#include "tcp_from.h"
#include "temp_dir.h"

namespace torvane::peer {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::local;
using test::RawConn;
using test::waitFor;
using testing::FreeTcpPort;

const std::string kKey = "the peer key of this cluster, long and random";

// Sets the flag when the test leaves, also early: the threads declared
// before it see it and end before they are joined.
struct StopOnExit {
  std::atomic<bool>& flag;
  ~StopOnExit() { flag.store(true); }
};

ManagerOptions keyedOptions(const std::string& key = kKey) { return test::quickOptions(key); }

// Every line a logger wrote.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  int count(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  size_t size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::string dump() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

// An edge, keyed unless told otherwise.
struct Node : test::Edge {
  Node(const std::string& name, int64_t port, std::vector<std::string> peers, ManagerOptions o = keyedOptions(),
       logging::Logger logger = logging::Logger::Nop(), base::Clock& clock = base::SystemClock::Instance())
      : Edge(name, port, std::move(peers), std::move(o), std::move(logger), clock) {}
};

Message order(std::string_view type, const std::string& target, const std::string& origin = "edge-b") {
  Message m;
  m.Type = std::string(type);
  m.Origin = origin;
  m.TargetIP = target;
  m.Timestamp = base::UnixSeconds(base::SystemClock::Instance().Now());
  if (type == kTypeBlock) m.Mode = "null-route";
  return m;
}

// The frames in a recorded stream towards a node, each with its type (the
// hello it opens with left out).
struct Recorded {
  std::string type;
  std::string bytes;
};
std::vector<Recorded> framesOf(const std::string& stream) {
  std::vector<Recorded> out;
  const HelloCheck hello = CheckHello(kKey, stream.substr(0, kMaxHelloSize));
  size_t pos = hello.complete ? hello.need : 0;
  while (pos + 4 <= stream.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    const size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | size_t{h[3]};
    if (n < kFrameSeqSize + kFrameTagSize || pos + 4 + n > stream.size()) break;
    const FrameResult r = DecodeMessage(std::string_view(stream).substr(pos + 4, n - kFrameSeqSize - kFrameTagSize));
    out.push_back({r.message.Type, stream.substr(pos, 4 + n)});
    pos += 4 + n;
  }
  return out;
}
std::string firstOf(const std::vector<Recorded>& frames, std::string_view type) {
  for (const auto& f : frames)
    if (f.type == type) return f.bytes;
  return "";
}

// Edge A's block is recorded on its way to B and B takes it. The recorded
// bytes, whole or only the block, played on a new connection to B while it
// runs and again after B restarted, act nowhere: B's challenge differs on
// every connection.
TEST(KeyedPeerLinks, RecordedFramesActNeitherOnTheRunningNodeNorAfterItRestarts) {
  const int64_t portB = FreeTcpPort();
  auto b = std::make_unique<Node>("edge-b", portB, std::vector<std::string>{"127.0.0.1:9"});
  testing::RecordingRelay relay(static_cast<uint16_t>(portB));
  {
    Node a("edge-a", 0, {relay.addr()});
    ASSERT_TRUE(waitFor([&] { return a.mgr->LinkedAddrs().size() == 1; }));
    a.mgr->BroadcastBlock("192.0.2.10", "null-route", {}, "req-1");
    ASSERT_TRUE(waitFor([&] { return b->inbox.count("block") == 1; }));
  }
  const std::string recorded = relay.upstream(0);
  const std::string block = firstOf(framesOf(recorded), kTypeBlock);
  ASSERT_FALSE(block.empty());
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "while it runs");
    if (restarted) {
      b.reset();
      b = std::make_unique<Node>("edge-b", portB, std::vector<std::string>{"127.0.0.1:9"});
    }
    // The whole stream opens with A's hello: while B runs it is refused as
    // one taken before; after the restart it opens a connection, whose
    // challenge the recorded frames were not tagged under. The block alone
    // opens with no hello.
    for (const std::string* bytes : {&recorded, &block}) {
      const bool helloTaken = !restarted && bytes == &recorded;
      const auto before = b->mgr->Stats();
      RawConn replay(portB);
      replay.Send(*bytes);
      EXPECT_TRUE(replay.ClosedByPeer());
      EXPECT_TRUE(waitFor([&] {
        const auto now = b->mgr->Stats();
        return now.FramesReplayed == before.FramesReplayed + (helloTaken ? 1 : 0) &&
               now.FramesUnauthenticated == before.FramesUnauthenticated + (helloTaken ? 0 : 1);
      }));
    }
    EXPECT_EQ(b->inbox.count("block"), restarted ? 0u : 1u);
  }
}

// Edge B orders block, unblock, block of one target at A and at C, one
// frame each. A's copy of the unblock (and all A's recorded bytes), played
// at C or at A again, act nowhere: C keeps the block B ordered last.
TEST(KeyedPeerLinks, AFrameSentToOneEdgeActsAtNoOther) {
  Node a("edge-a", 0, {"127.0.0.1:9"});
  Node c("edge-c", 0, {"127.0.0.1:9"});
  testing::RecordingRelay toA(static_cast<uint16_t>(a.port())), toC(static_cast<uint16_t>(c.port()));
  Node b("edge-b", 0, {toA.addr(), toC.addr()});
  ASSERT_TRUE(waitFor([&] { return b.mgr->LinkedAddrs().size() == 2; }));
  const std::string target = "192.0.2.20";
  b.mgr->BroadcastBlock(target, "null-route", {}, "req-1");
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 1 && c.inbox.count("block") == 1; }));
  Message unblock;
  unblock.Type = std::string(kTypeUnblock);
  unblock.TargetIP = target;
  b.mgr->BroadcastMessage(unblock);
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("unblock") == 1 && c.inbox.count("unblock") == 1; }));
  b.mgr->BroadcastBlock(target, "null-route", {}, "req-2");
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 2 && c.inbox.count("block") == 2; }));

  const std::string recordedAtA = toA.upstream(0);
  const std::string unblockOfA = firstOf(framesOf(recordedAtA), kTypeUnblock);
  ASSERT_FALSE(unblockOfA.empty());
  struct Case {
    const char* name;
    Node* at;
    const std::string* bytes;
  } cases[] = {
      {"A's unblock at C", &c, &unblockOfA},
      {"all A's bytes at C", &c, &recordedAtA},
      {"A's unblock at A again", &a, &unblockOfA},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A's hello names A: at C it is refused for the name, at A again as
    // one taken before; the frames alone open with no hello.
    auto refusals = [&] { return k.at->mgr->Stats().FramesUnauthenticated + k.at->mgr->Stats().FramesReplayed; };
    const auto before = refusals();
    RawConn replay(k.at->port());
    replay.Send(*k.bytes);
    EXPECT_TRUE(replay.ClosedByPeer());
    EXPECT_TRUE(waitFor([&] { return refusals() == before + 1; }));
  }
  for (Node* n : {&a, &c}) {
    EXPECT_EQ(n->inbox.count("unblock"), 1u);
    EXPECT_EQ(n->inbox.lastOrder(target), "block");
  }
}

// C's heartbeats are recorded on their way to A. C stops; a process on
// another configured peer's host, without the key, plays them to A: A
// binds no name to that host's link, and C, once back, is bound and listed.
TEST(KeyedPeerLinks, AHeartbeatPlayedAgainBindsNoName) {
  const int64_t portC = FreeTcpPort();
  const std::string otherPeer = "127.0.0.2:" + std::to_string(FreeTcpPort());
  Node a("edge-a", 0, {local(portC), otherPeer});
  testing::RecordingRelay relay(static_cast<uint16_t>(a.port()));
  auto c = std::make_unique<Node>("edge-c", portC, std::vector<std::string>{relay.addr()});
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-c") == local(portC); }));
  ASSERT_TRUE(waitFor([&] { return framesOf(relay.upstream(0)).size() >= 3; }));
  c.reset();
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-c").empty(); }));

  std::string beats;
  for (const auto& f : framesOf(relay.upstream(0)))
    if (f.type == kTypeHeartbeat) beats += f.bytes;
  const std::string heartbeats = beats;
  ASSERT_FALSE(heartbeats.empty());
  const std::string latest = framesOf(heartbeats).back().bytes;
  for (const std::string* bytes : {&latest, &heartbeats}) {
    const auto before = a.mgr->Stats().FramesUnauthenticated;
    RawConn replay(a.port(), "127.0.0.2");
    replay.Send(*bytes);
    EXPECT_TRUE(replay.ClosedByPeer());
    EXPECT_TRUE(waitFor([&] { return a.mgr->Stats().FramesUnauthenticated == before + 1; }));
    EXPECT_EQ(a.mgr->LinkOf("edge-c"), "");
  }

  Node back("edge-c", portC, {relay.addr()});
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-c") == local(portC) && a.mgr->GetEdgeStatus("edge-c"); }));
}

// Four connections from the peer's host that send nothing and reopen as
// soon as they are closed: the keyed peer still gets in at once, and its
// frames act.
TEST(KeyedPeerLinks, FourSquattingConnectionsDoNotKeepTheKeyedPeerOut) {
  ManagerOptions o = keyedOptions();
  o.proofTimeout = 300ms;
  const int64_t portB = FreeTcpPort();
  Node a("edge-a", 0, {local(portB)}, o);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::jthread> squatters;
  for (int i = 0; i < 4; ++i) {
    squatters.emplace_back([&] {
      while (!stop.load()) {
        RawConn squat(a.port());
        ++opened;
        squat.ClosedByPeer();
      }
    });
  }
  StopOnExit stopping{stop};
  ASSERT_TRUE(waitFor([&] { return a.mgr->Stats().InboundUnproven >= 8; }));

  Node b("edge-b", portB, {a.addr()});
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-b") == b.addr() && a.mgr->GetEdgeStatus("edge-b"); }));
  b.mgr->BroadcastBlock("192.0.2.30", "null-route", {}, "req-1");
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 1; }));
  const int openedThen = opened.load();
  ASSERT_TRUE(waitFor([&] { return opened.load() >= openedThen + 4; }));  // still squatting
  EXPECT_EQ(a.mgr->Stats().InboundEvicted, 0u);
  EXPECT_EQ(a.mgr->Stats().InboundOverLimit, 0u);
  EXPECT_EQ(b.mgr->LinkedAddrs(), std::vector<std::string>{a.addr()});
  stop.store(true);
}

// The bounds with a key: unproven connections over their bound close the
// oldest unproven one; a proven one over its bound closes the oldest
// proven one of its host; neither refuses the newcomer.
TEST(KeyedPeerLinks, NewcomersCloseTheOldestOfTheirKindAndAreNeverRefused) {
  ManagerOptions o = keyedOptions();
  o.maxUnprovenPerHost = 2;
  o.maxInboundPerHost = 1;
  o.proofTimeout = 30s;
  Node a("edge-a", 0, {"127.0.0.1:9"}, o);

  RawConn first(a.port()), second(a.port());
  ASSERT_TRUE(waitFor([&] { return a.mgr->InboundCount() == 2; }));
  RawConn third(a.port());
  EXPECT_TRUE(first.ClosedByPeer());
  EXPECT_TRUE(waitFor([&] { return a.mgr->Stats().InboundEvicted == 1; }));
  ASSERT_TRUE(waitFor([&] { return a.mgr->InboundCount() == 2; }));

  // Two key holders from one host, one proven connection allowed: the
  // newer one in, the older closed.
  RawConn older(a.port());  // closes `second`, the oldest unproven
  EXPECT_TRUE(second.ClosedByPeer());
  ASSERT_TRUE(older.ReadChallenge(kKey));
  older.Send(older.Frame(order(kTypeBlock, "192.0.2.41")));
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 1; }));
  RawConn newer(a.port());  // unproven beside `third`: within the bound
  ASSERT_TRUE(newer.ReadChallenge(kKey));
  newer.Send(newer.Frame(order(kTypeBlock, "192.0.2.42")));
  EXPECT_TRUE(older.ClosedByPeer());
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 2; }));
  EXPECT_TRUE(waitFor([&] { return a.mgr->Stats().InboundEvicted == 3; }));
  EXPECT_EQ(a.mgr->Stats().InboundOverLimit, 0u);
  newer.Send(newer.Frame(order(kTypeBlock, "192.0.2.43")));
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == 3; }));
}

// An edge reporting a carpet attack on 2,600 addresses, detected and ended,
// and blocking each, inside a minute: every frame acts, and what the
// receiver keeps to refuse replays does not grow with them.
TEST(KeyedPeerLinks, ABusyEdgeIsNeverMuted) {
  Node a("edge-a", 0, {"127.0.0.1:9"});
  Node b("edge-b", 0, {a.addr()});
  ASSERT_TRUE(waitFor([&] { return b.mgr->LinkedAddrs().size() == 1 && a.mgr->LinkOf("edge-b") != ""; }));
  const size_t memoryBefore = a.mgr->FrameMemoryBytes();
  EXPECT_GT(memoryBefore, 0u);
  constexpr int kTargets = 2600;
  auto target = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (const auto type : {kTypeAttackDetected, kTypeAttackEnded, kTypeBlock}) {
    for (int i = 0; i < kTargets; ++i) {
      Message m;
      m.Type = std::string(type);
      m.TargetIP = target(i);
      m.Mode = type == kTypeBlock ? "null-route" : "inbound";
      b.mgr->BroadcastMessage(m);
    }
  }
  ASSERT_TRUE(waitFor([&] {
    return a.inbox.count("attack_detected") == kTargets && a.inbox.count("attack_ended") == kTargets &&
           a.inbox.count("block") == kTargets;
  }));
  EXPECT_EQ(a.mgr->FrameMemoryBytes(), memoryBefore);
  EXPECT_LE(a.mgr->FrameMemoryBytes(), 64u * 1024);
  EXPECT_EQ(a.mgr->Stats().FramesReplayed, 0u);
  EXPECT_EQ(a.mgr->Stats().FramesUnauthenticated, 0u);
}

// Beside a flood of connections with frames under another key, 4 MiB
// headers and stalled frames, every block of the keyed peer acts.
TEST(KeyedPeerLinks, AWrongKeyFloodDoesNotStarveTheRealFrames) {
  ManagerOptions o = keyedOptions();
  o.proofTimeout = 300ms;
  const int64_t portB = FreeTcpPort();
  Node a("edge-a", 0, {local(portB)}, o);
  Node b("edge-b", portB, {a.addr()});
  ASSERT_TRUE(waitFor([&] { return a.mgr->LinkOf("edge-b") == b.addr(); }));

  std::atomic<bool> stop{false};
  const std::string big(4 * 1024 * 1024, 'x');
  std::vector<std::function<void()>> kinds = {
      [&] {  // a connection that sends nothing
        RawConn f(a.port());
        f.ClosedByPeer();
      },
      [&] {  // a frame under another key
        RawConn f(a.port());
        f.ReadChallenge("not the key");
        f.Send(f.Frame(order(kTypeUnblock, "192.0.2.50")));
        f.ClosedByPeer();
      },
      [&] {  // a 4 MiB frame
        RawConn f(a.port());
        f.Send(std::string("\x00\x40\x00\x00", 4) + big);
        f.ClosedByPeer();
      },
      [&] {  // a frame that stalls after its header
        RawConn f(a.port());
        f.Send(std::string("\x00\x00\x10\x00", 4) + "{\"type\":");
        f.ClosedByPeer();
      },
  };
  std::vector<std::jthread> flood;
  for (int copy = 0; copy < 2; ++copy) {
    for (auto& kind : kinds) {
      flood.emplace_back([&] {
        while (!stop.load()) kind();
      });
    }
  }
  StopOnExit stopping{stop};
  ASSERT_TRUE(
      waitFor([&] { return a.mgr->Stats().FramesUnauthenticated >= 10 && a.mgr->Stats().InboundUnproven >= 10; }));
  for (int i = 0; i < 10; ++i) {
    b.mgr->BroadcastBlock("192.0.2." + std::to_string(60 + i), "null-route", {}, "req");
    ASSERT_TRUE(waitFor([&] { return a.inbox.count("block") == static_cast<size_t>(i + 1); })) << i;
  }
  EXPECT_EQ(a.inbox.count("unblock"), 0u);
  EXPECT_EQ(b.mgr->LinkedAddrs(), std::vector<std::string>{a.addr()});
  stop.store(true);
}

// What a process on a peer's host sends without the key, or under another
// key, is refused at its first frame; a key holder's messages outside the
// clock window are dropped and counted while its connection goes on.
TEST(KeyedPeerLinks, UntaggedForeignAndStaleFramesAreRefusedBeforeTheyAreRead) {
  Node a("edge-a", 0, {"127.0.0.1:9"});
  auto msg = [](const std::string& type, int64_t ts) {
    Message m;
    m.Type = type;
    m.Origin = "ghost";
    m.Timestamp = ts;
    if (type == kTypeEdgeStatus) m.EdgeStatus = EdgeStatusData{};
    return m;
  };
  const int64_t now = base::UnixSeconds(base::SystemClock::Instance().Now());
  for (const std::string key : {"", "a key of its own"}) {
    SCOPED_TRACE(key.empty() ? "no key" : "another key");
    const auto before = a.mgr->Stats().FramesUnauthenticated;
    RawConn ghost(a.port());
    EXPECT_EQ(ghost.ReadChallenge(key.empty() ? kKey : key), key.empty());
    const auto frame = [&](const Message& m) { return key.empty() ? EncodeFrame(m) : ghost.Frame(m); };
    ghost.Send(frame(msg(std::string(kTypeHeartbeat), now)) + frame(msg(std::string(kTypeEdgeStatus), now)) +
               frame(msg(std::string(kTypeUnblock), now)));
    EXPECT_TRUE(ghost.ClosedByPeer());
    EXPECT_TRUE(waitFor([&] { return a.mgr->Stats().FramesUnauthenticated == before + 1; }));
  }
  RawConn holder(a.port());
  ASSERT_TRUE(holder.ReadChallenge(kKey));
  const int64_t skew = kMaxClockSkew.count();
  for (int64_t ts : {now - skew - 5, now + skew + 5, int64_t{0}}) {
    holder.Send(holder.Frame(msg(std::string(kTypeEdgeStatus), ts)) + holder.Frame(msg(std::string(kTypeUnblock), ts)));
  }
  holder.Send(holder.Frame(msg(std::string(kTypeAttackDetected), now)));
  ASSERT_TRUE(waitFor([&] { return a.inbox.count("attack_detected") == 1; }));
  EXPECT_EQ(a.mgr->Stats().FramesStale, 6u);
  EXPECT_EQ(a.inbox.count("unblock"), 0u);
  EXPECT_FALSE(a.mgr->GetEdgeStatus("ghost"));
}

// 6,250 connections: untagged frames where a hello is due, hellos that are
// not followed by a frame, connections from an unknown host, and keyless
// connections over the bound and within it. Each reason and host writes
// one line, however many come, and so does a keyless node's acceptance;
// every refusal is counted. (The manual clock never lets the throttle's
// quiet span pass.)
TEST(KeyedPeerLinks, RefusedConnectionsAreLoggedOncePerReasonAndHost) {
  constexpr int kEach = 1250;
  base::ManualClock clock;
  LogLines log;
  Node keyed("edge-a", 0, {"127.0.0.1:9"}, keyedOptions(), log.logger(), clock);
  ManagerOptions keyless = keyedOptions("");
  keyless.maxInboundPerHost = 0;
  Node open("edge-k", 0, {"127.0.0.1:9"}, keyless, log.logger(), clock);
  LogLines acceptLog;
  Node accepting("edge-o", 0, {"127.0.0.1:9"}, keyedOptions(""), acceptLog.logger(), clock);
  Message hb;
  hb.Type = std::string(kTypeHeartbeat);
  hb.Origin = "ghost";
  const std::string untagged = EncodeFrame(hb);
  // The links' own lines of their failed dials to the port where nothing
  // listens, and of the statuses they could not send, are left out.
  auto lines = [&] {
    return log.size() -
           static_cast<size_t>(log.count("Failed to connect to peer") + log.count("Failed to send to peer"));
  };
  const size_t linesBefore = lines();

  for (int i = 0; i < kEach; ++i) {
    {
      RawConn c(keyed.port());
      c.Send(untagged);
      ASSERT_TRUE(c.ClosedByPeer());
    }
    {
      RawConn c(keyed.port());
      c.ReadChallenge(kKey, "", clock);
    }
    {
      RawConn c(keyed.port(), "127.0.0.5");
      c.Send(untagged);
      ASSERT_TRUE(c.ClosedByPeer());
    }
    {
      RawConn c(open.port());
      c.Send(untagged);
      ASSERT_TRUE(c.ClosedByPeer());
    }
    { RawConn c(accepting.port()); }
  }
  ASSERT_TRUE(waitFor([&] {
    const auto s = keyed.mgr->Stats();
    return s.FramesUnauthenticated == kEach && s.InboundUnproven == kEach && s.InboundUnknownHost == kEach &&
           open.mgr->Stats().InboundOverLimit == kEach &&
           // A connection may find the last ones still being wound up.
           accepting.mgr->Stats().InboundAccepted + accepting.mgr->Stats().InboundOverLimit == kEach &&
           accepting.mgr->InboundCount() == 0;
  })) << "keyed: unauthenticated "
      << keyed.mgr->Stats().FramesUnauthenticated << ", unproven " << keyed.mgr->Stats().InboundUnproven
      << ", unknown host " << keyed.mgr->Stats().InboundUnknownHost << ", evicted " << keyed.mgr->Stats().InboundEvicted
      << "; keyless over limit " << open.mgr->Stats().InboundOverLimit << "; accepting "
      << accepting.mgr->Stats().InboundAccepted << " + " << accepting.mgr->Stats().InboundOverLimit << ", open "
      << accepting.mgr->InboundCount();
  EXPECT_GE(accepting.mgr->Stats().InboundAccepted, kEach / 2u);
  EXPECT_EQ(log.count("Refused peer connection whose hello shows no valid tag"), 1);
  EXPECT_EQ(log.count("\"msg\":\"Closed peer connection that showed no valid tag\""), 1);
  EXPECT_EQ(log.count("Refused peer connection from unknown host"), 1);
  EXPECT_EQ(log.count("Refused peer connection: too many connections"), 1);
  EXPECT_EQ(log.count("Accepted peer connection"), 0);
  EXPECT_EQ(acceptLog.count("Accepted peer connection"), 1);
  // Its listener's start, the keyless warning, the one accepted line and,
  // when a connection found the last ones still being wound up, one line of
  // that refusal.
  EXPECT_LE(acceptLog.count("Refused peer connection: too many connections"), 1);
  EXPECT_LE(acceptLog.count("\"level\":\"info\"") + acceptLog.count("\"level\":\"warn\"") -
                acceptLog.count("Refused peer connection: too many connections"),
            3)
      << acceptLog.dump().substr(0, 20000);
  EXPECT_LE(lines() - linesBefore, 10u) << log.dump().substr(0, 20000);
}

}  // namespace
}  // namespace torvane::peer
