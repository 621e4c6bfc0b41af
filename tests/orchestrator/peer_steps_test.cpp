// The peer start step between two standalone nodes in one process: links
// come up, attacks are announced, block and unblock orders from a peer
// reach the mitigation engine without taking over another party's
// mitigation, and the handler chain passes what it does not consume.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/protection.h"
#include "netutil/cidr.h"
#include "orchestrator/orchestrator.h"
#include "peer/conn.h"
#include "peer/manager.h"
#include "storage/database.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "http/client.h"
#include "api_listening.h"
#include "steps_support.h"
#include "../peer/peer_test_support.h"
#include "../support/gobgpd.h"
#include "../support/refused_targets.h"

namespace torvane::orchestrator {

namespace {

using A = OrchestratorTestAccess;
using steps::Captured;
using steps::waitFor;
using namespace std::chrono_literals;

std::string local(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// A real peer in this process: a peer manager (with `key`, or none) and its
// sync coordinator over a rule store of its own, beating every 50 ms and
// reporting its status every `statusInterval`, on the test's clock.
struct RealPeer {
  RealPeer(const std::string& name, std::vector<std::string> peers, const std::string& key, base::Clock& clock,
           std::chrono::milliseconds statusInterval = 50ms, int64_t listenPort = 0) {
    models::Rule r;
    r.ID = "rule-of-" + name;
    r.Name = "from " + name;
    r.Action = models::RuleActionBlock;
    r.DestIP = "203.0.113.0/24";
    r.Direction = models::RuleDirectionInbound;
    r.Priority = 5;
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = clock.Now() - 1h;
    rules.Save(r);
    peer::ManagerOptions o = steps::quickPeerOptions();
    o.statusInterval = statusInterval;
    o.sharedKey = key;
    mgr =
        std::make_unique<peer::Manager>(name, listenPort, std::move(peers), nullptr, logging::Logger::Nop(), clock, o);
    peer::SyncSources src;
    src.Rules = &rules;
    peer::Manager* m = mgr.get();
    sync = std::make_unique<peer::SyncCoordinator>(
        [m](const std::string& edge, peer::Message msg) { return m->SendToPeerByName(edge, std::move(msg)); }, src,
        logging::Logger::Nop(), clock);
    mgr->SetCommandHandler(sync->Wrap(nullptr));
    mgr->SetStatusProvider([name] {
      peer::EdgeStatusData s;
      s.Name = name;
      return std::optional<peer::EdgeStatusData>(s);
    });
    mgr->Start();
  }
  // The links stop before the coordinator their handler calls goes (members
  // go in reverse order), also when a test ends early.
  ~RealPeer() { mgr->Stop(); }
  std::string addr() const { return local(mgr->ListenPort()); }

  testing::TempDir dir;
  storage::Database db{dir.file("peer.db")};
  storage::RuleDBStore rules{db};
  std::unique_ptr<peer::Manager> mgr;
  std::unique_ptr<peer::SyncCoordinator> sync;
};

// A connection from this host to a node's peer port, as any process on a
// peer's host can open one.
class RawPeerSocket {
 public:
  explicit RawPeerSocket(int64_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  }
  ~RawPeerSocket() { ::close(fd_); }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// A key holder's own connection to a node's peer port: it opens with a
// hello at the node's time, reads the node's challenge and numbers and tags
// its frames under it.
class KeyedPeerSocket : public peer::test::RawConn {
 public:
  KeyedPeerSocket(int64_t port, const std::string& key, base::Clock& clock) : RawConn(port) {
    EXPECT_TRUE(ReadChallenge(key, "", clock)) << "the node's challenge did not verify";
  }
  void Send(const std::string& bytes) { EXPECT_TRUE(RawConn::Send(bytes)) << "send: the node closed the connection"; }
};

peer::Message peerMessage(std::string_view type, const std::string& origin, int64_t ts,
                          const std::string& target = "") {
  peer::Message m;
  m.Type = std::string(type);
  m.Origin = origin;
  m.Timestamp = ts;
  m.TargetIP = target;
  if (type == peer::kTypeBlock) m.Mode = "null-route";
  if (type == peer::kTypeEdgeStatus) {
    m.EdgeStatus = peer::EdgeStatusData{};
    m.EdgeStatus->Name = origin;
  }
  return m;
}

class PeerStepsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Orchestrator> node(const std::string& name, int64_t port, std::vector<std::string> peers,
                                     Captured& log, bool mesh = false, const std::string& key = "") {
    auto cfg = steps::nodeConfig(dir_, name);
    cfg->Peer.Enabled = true;
    cfg->Peer.ListenPort = port;
    cfg->Peer.Peers = std::move(peers);
    cfg->Peer.SharedKey = key;
    cfg->Mesh.Enabled = mesh;
    auto o = std::make_unique<Orchestrator>("standalone", cfg, log.logger(), "test", "", clock_);
    o->Start();
    EXPECT_TRUE(steps::apiListening(*o));
    return o;
  }
  void TearDown() override {
    for (auto* o : {a_.get(), b_.get()})
      if (o) o->Stop();
  }
  void startPair() {
    const int64_t portB = testing::FreeTcpPort();
    a_ = node("edge-a", 0, {"127.0.0.1:" + std::to_string(portB)}, logA_);
    ASSERT_NE(a_->peerManager(), nullptr);
    b_ = node("edge-b", portB, {"127.0.0.1:" + std::to_string(a_->peerManager()->ListenPort())}, logB_);
    ASSERT_TRUE(waitFor([&] {
      return a_->peerManager()->LinkedAddrs().size() == 1 && b_->peerManager()->LinkedAddrs().size() == 1;
    })) << logA_.dump()
        << logB_.dump();
  }
  std::optional<models::MitigationAction> active(Orchestrator& o, const std::string& ip) const {
    for (auto& m : o.mitigator()->GetActiveMitigations())
      if (m.TargetIP == ip) return m;
    return std::nullopt;
  }
  models::Attack attack(const std::string& target) {
    models::Attack a;
    a.ID = "att-" + target;
    a.TargetIP = target;
    a.Direction = "inbound";
    a.AttackType = "udp_flood";
    a.Status = "active";
    a.CurrentPPS = a.PeakPPS = 500000;
    a.DetectedAt = a.UpdatedAt = clock_.Now();
    return a;
  }

  // The status names of the edges GET /api/v1/edges lists, after this
  // node's own entry, sorted.
  std::vector<std::string> listedEdges(Orchestrator& o) {
    if (apiKey_.empty()) apiKey_ = steps::addAPIKey(o, "admin");
    http::Request req;
    req.Method = "GET";
    req.URL = "http://127.0.0.1:" + std::to_string(o.apiServer()->Port()) + "/api/v1/edges";
    req.Header = {{"Authorization", "Bearer " + apiKey_}};
    req.Timeout = 30s;
    const auto r = http::Client().Do(req);
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    std::vector<std::string> out;
    const auto list = base::Parse(r.Body);
    for (size_t i = 1; i < list.size(); ++i) out.push_back(list[i]["status"].value("name", "?"));
    std::sort(out.begin(), out.end());
    return out;
  }

  // A process on the configured peer's host speaks first, under 1,100
  // made-up names, while the peer is down: the first name takes the link
  // of the peer's address. Once that process has gone (`closes`) or has
  // been silent for three status intervals, the real peer that starts next
  // binds its own name: it is listed and asked for its state.
  void madeUpNamesBeforeThePeerStarts(bool closes) {
    const int64_t portA = testing::FreeTcpPort();
    const int64_t portB = testing::FreeTcpPort();
    auto cfg = steps::nodeConfig(dir_, "edge-a");
    cfg->Peer.Enabled = true;
    cfg->Peer.ListenPort = portA;
    cfg->Peer.Peers = {local(portB)};
    a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
    a_->Start();
    ASSERT_TRUE(steps::apiListening(*a_));
    auto* mgr = a_->peerManager();
    ASSERT_TRUE(waitFor([&] { return mgr->DialledAddrs().size() == 1; })) << logA_.dump();

    auto ghost = std::make_unique<RawPeerSocket>(portA);
    std::string flood;
    for (int i = 0; i < 1100; ++i) {
      flood += peer::EncodeFrame(
          peerMessage(peer::kTypeEdgeStatus, "made-up-" + std::to_string(i), base::UnixSeconds(clock_.Now())));
    }
    ghost->Send(flood);
    ASSERT_TRUE(waitFor([&] { return mgr->Stats().Unattributed >= 1099; })) << logA_.dump();
    ASSERT_EQ(mgr->LinkOf("made-up-0"), local(portB));
    if (closes) {
      ghost.reset();
      ASSERT_TRUE(waitFor([&] { return mgr->InboundCount() == 0; }));
    } else {
      clock_.Advance(3 * 30s + 1s);
      EXPECT_EQ(mgr->InboundCount(), 1u);  // still open, only silent
    }
    EXPECT_EQ(mgr->LinkOf("made-up-0"), "");

    RealPeer b("edge-b", {local(portA)}, "", clock_, 50ms, portB);
    const std::string asked = "\"msg\":\"Sync requested from peer\",\"component\":\"sync\",\"peer\":\"edge-b\"";
    ASSERT_TRUE(waitFor([&] { return logA_.count(asked) == 1; }, 90s)) << logA_.dump();
    EXPECT_EQ(mgr->LinkOf("edge-b"), b.addr());
    const auto listed = listedEdges(*a_);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "edge-b"), listed.end());
    a_->Stop();
    a_.reset();
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  std::string apiKey_;
  Captured logA_, logB_;
  std::unique_ptr<Orchestrator> a_, b_;
};

TEST_F(PeerStepsTest, AttacksOnOneNodeAreAnnouncedToThePeer) {
  startPair();
  auto att = attack("203.0.113.10");
  A::detected(*a_, att);
  ASSERT_TRUE(waitFor([&] { return logB_.count("Peer reported attack\"") == 1; })) << logB_.dump();
  EXPECT_GE(logB_.count("\"peer\":\"edge-a\""), 1);
  // The announcement carries no order: edge-b mitigates nothing.
  EXPECT_FALSE(active(*b_, "203.0.113.10"));
  att.Status = "ended";
  A::ended(*a_, att);
  ASSERT_TRUE(waitFor([&] { return logB_.count("Peer reported attack ended") == 1; })) << logB_.dump();
}

TEST_F(PeerStepsTest, BlockFromAPeerReachesTheMitigationEngine) {
  startPair();
  a_->peerManager()->BroadcastBlock("203.0.113.50", "null-route", {}, "console-1");
  ASSERT_TRUE(waitFor([&] { return active(*b_, "203.0.113.50").has_value(); })) << logB_.dump();
  EXPECT_EQ(active(*b_, "203.0.113.50")->CreatedBy, "redis:peer:edge-a");
  EXPECT_FALSE(active(*a_, "203.0.113.50"));  // the sender's own engine is not asked

  // Another party's mitigation stays as it is and the refusal is logged.
  b_->mitigator()->ExecuteBlock("203.0.113.51", "null-route", {}, "operator-7");
  a_->peerManager()->BroadcastBlock("203.0.113.51", "filter", {"198.51.100.1"}, "console-2");
  ASSERT_TRUE(waitFor([&] { return logB_.count("leaving the existing mitigation in place") == 1; })) << logB_.dump();
  EXPECT_EQ(active(*b_, "203.0.113.51")->CreatedBy, "redis:operator-7");

  // A target that is no unicast address is refused and counted.
  const auto refused = b_->CommandsRefused();
  a_->peerManager()->BroadcastBlock("224.0.0.1", "null-route", {}, "console-3");
  ASSERT_TRUE(waitFor([&] { return b_->CommandsRefused() == refused + 1; }));

  peer::Message unblock;
  unblock.Type = "unblock";
  unblock.TargetIP = "203.0.113.50";
  a_->peerManager()->BroadcastMessage(unblock);
  ASSERT_TRUE(waitFor([&] { return !active(*b_, "203.0.113.50").has_value(); })) << logB_.dump();
}

// A global block still in force when the edge that ordered it restarts
// reaches an edge that had not taken it, also when that edge comes up long
// after the restart; one removed before the restart, and a block that was
// never global, are not offered. An edge that already holds the block
// takes it again after the next restart without a change.
TEST_F(PeerStepsTest, AGlobalBlockInForceAcrossARestartReachesTheEdgeThatMissedIt) {
  const std::string kTaken = "\"msg\":\"Global mitigation taken by edge\"";
  const std::string kStanding = "Global mitigation in force since before the restart";
  for (const std::string& key : {std::string("the peer key of this cluster, long and random"), std::string()}) {
    const std::string run = key.empty() ? "keyless" : "keyed";
    SCOPED_TRACE(run);
    // Each run on databases of its own; the logs go on in logA_ and logB_,
    // which outlive every node of the test.
    const std::string nameA = "edge-a-" + run, nameB = "edge-b-" + run;
    const int64_t portB = testing::FreeTcpPort();
    const int taken = logA_.count(kTaken), standing = logA_.count(kStanding);
    a_ = node(nameA, 0, {local(portB)}, logA_, false, key);
    struct Case {
      std::string target;
      bool global;
      bool removed;
    };
    const std::vector<Case> cases = {
        {"203.0.113.90", true, false}, {"203.0.113.91", true, true}, {"203.0.113.92", false, false}};
    for (const auto& c : cases) {
      mitigation::OrderRequest order;
      order.Channel = "console";
      order.TargetIP = c.target;
      order.Mode = models::MitigationTypeNullRoute;
      order.RequestID = "webui:" + c.target + ":1";
      order.Global = c.global;
      ASSERT_EQ(a_->mitigator()->Order(order).Result, mitigation::BlockResult::Applied) << c.target;
      if (c.global) {
        EXPECT_EQ(a_->peerManager()->BroadcastBlock(c.target, order.Mode, {}, order.RequestID).pending,
                  std::vector<std::string>{local(portB)});
      }
      if (c.removed) ASSERT_TRUE(a_->mitigator()->RemoveMitigation(c.target, "unblock:webui-remove:" + c.target));
    }

    // A restarts on its database: the one global block in force stands again.
    a_->Stop();
    a_ = node(nameA, 0, {local(portB)}, logA_, false, key);
    using Pending = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(a_->peerManager()->PendingBlocks(), (Pending{{"203.0.113.90", {local(portB)}}})) << logA_.dump();
    EXPECT_EQ(logA_.count(kStanding), standing + 1) << logA_.dump();

    // B comes up well over the keyed links' clock window after the restart.
    clock_.Advance(peer::kMaxClockSkew + 30s);
    b_ = node(nameB, portB, {local(a_->peerManager()->ListenPort())}, logB_, false, key);
    ASSERT_TRUE(waitFor([&] { return active(*b_, "203.0.113.90").has_value(); }, 90s)) << logA_.dump() << logB_.dump();
    EXPECT_EQ(active(*b_, "203.0.113.90")->CreatedBy, "redis:peer:" + nameA);
    ASSERT_TRUE(waitFor([&] { return a_->peerManager()->PendingBlocks().empty(); })) << logA_.dump();
    EXPECT_TRUE(waitFor([&] { return logA_.count(kTaken) == taken + 1; })) << logA_.dump();
    EXPECT_EQ(b_->peerManager()->Stats().FramesStale, 0u);
    EXPECT_FALSE(active(*b_, "203.0.113.91"));
    EXPECT_FALSE(active(*b_, "203.0.113.92"));

    // B holds it now: after A's next restart it takes the block again as a
    // target already blocked, and keeps its own record.
    const std::string heldID = active(*b_, "203.0.113.90")->ID;
    a_->Stop();
    a_ = node(nameA, 0, {local(portB)}, logA_, false, key);
    ASSERT_TRUE(waitFor([&] { return logA_.count(kTaken) == taken + 2; }, 90s)) << logA_.dump() << logB_.dump();
    EXPECT_TRUE(a_->peerManager()->PendingBlocks().empty());
    EXPECT_EQ(active(*b_, "203.0.113.90")->ID, heldID);
    EXPECT_EQ(b_->mitigator()->GetActiveMitigations().size(), 1u);
    b_->Stop();
    a_->Stop();
  }
}

// Blocks over a peer link for addresses outside the network or of a
// special kind never reach the engine.
TEST_F(PeerStepsTest, PeerBlocksOfForeignOrSpecialAddressesAreRefused) {
  startPair();
  const auto before = b_->CommandsRefused();
  for (const auto& t : testing::RefusedBlockTargets()) {
    a_->peerManager()->BroadcastBlock(t.ip, "null-route", {}, "console");
  }
  const auto n = testing::RefusedBlockTargets().size();
  ASSERT_TRUE(waitFor([&] { return b_->CommandsRefused() == before + n; })) << logB_.dump();
  EXPECT_TRUE(b_->mitigator()->GetActiveMitigations().empty());
  EXPECT_EQ(logB_.count("Refusing mitigation order"), 1);
}

// A process on a linked peer's host that gives itself a name of its own:
// its status makes the node ask nobody, its state "answer" with prefixes
// that cover the whole address space is refused, and its blocks of
// addresses outside the network never reach a real router. An in-network
// block sent after them shows they were handled, and is the only route.
TEST_F(PeerStepsTest, MadeUpNameFromAPeersHostCannotWidenWhatMayBeBlackholed) {
  const int nodeBgpPort = testing::FreeTcpPort();
  testing::Gobgpd router(testing::Gobgpd::Options::DialingNode(nodeBgpPort));

  // The real peer, edge-b, dials the node and is dialled by it.
  const int64_t portA = testing::FreeTcpPort();
  const peer::ManagerOptions fast = steps::quickPeerOptions();
  peer::Manager b("edge-b", 0, {"127.0.0.1:" + std::to_string(portA)}, nullptr, logging::Logger::Nop(),
                  base::SystemClock::Instance(), fast);
  b.Start();

  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = portA;
  cfg->Peer.Peers = {"127.0.0.1:" + std::to_string(b.ListenPort())};
  steps::withRouter(*cfg, nodeBgpPort);
  a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
  a_->Start();
  ASSERT_TRUE(steps::apiListening(*a_));
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << router.Log();
  ASSERT_TRUE(waitFor([&] { return a_->getRouterConnected(); }));
  ASSERT_TRUE(waitFor([&] { return !a_->peerManager()->LinkOf("edge-b").empty(); })) << logA_.dump();
  auto* sync = A::sync(*a_);
  ASSERT_NE(sync, nullptr);
  const auto refusedBefore = a_->CommandsRefused();

  peer::Message status;
  status.Type = std::string(peer::kTypeEdgeStatus);
  status.Origin = "edge-x";
  status.EdgeStatus = peer::EdgeStatusData{};
  status.EdgeStatus->Name = "edge-x";
  models::ProtectedPrefix low, high;
  low.ID = "wide-low";
  low.Prefix = "0.0.0.0/1";
  high.ID = "wide-high";
  high.Prefix = "128.0.0.0/1";
  for (auto* p : {&low, &high}) {
    p->ProtectionMode = models::ProtectionModeStandard;
    p->CreatedAt = p->UpdatedAt = clock_.Now() - 1h;
  }
  peer::Message answer;
  answer.Type = std::string(peer::kTypeSyncProtected);
  answer.Origin = "edge-x";
  answer.SyncData = base::Dump(base::Json::array({low.ToJson(), high.ToJson()}));
  answer.SyncChunk = answer.SyncTotal = 1;
  auto block = [](const std::string& ip) {
    peer::Message m;
    m.Type = std::string(peer::kTypeBlock);
    m.Origin = "edge-x";
    m.TargetIP = ip;
    m.Mode = "null-route";
    return m;
  };

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(portA));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  // The status first, on its own: the node would ask its sender now, and
  // the answer must look like the reply to that.
  auto sendFrames = [&](const std::vector<peer::Message>& msgs) {
    std::string bytes;
    for (const auto& m : msgs) bytes += peer::EncodeFrame(m);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  const auto unattributed = a_->peerManager()->Stats().Unattributed;
  sendFrames({status});
  ASSERT_TRUE(waitFor([&] { return a_->peerManager()->Stats().Unattributed == unattributed + 1; }));
  // A name no link goes by is not kept either.
  EXPECT_FALSE(a_->peerManager()->GetEdgeStatus("edge-x"));
  sendFrames({answer, block("8.8.8.8"), block("1.1.1.1"), block("203.0.113.77")});

  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.Rib("ipv4").contains("203.0.113.77/32"); }, 60s))
      << router.Rib("ipv4").dump() << logA_.dump();
  EXPECT_EQ(router.Rib("ipv4").size(), 1u) << router.Rib("ipv4").dump();
  EXPECT_EQ(a_->CommandsRefused(), refusedBefore + 2);
  EXPECT_EQ(sync->Counters().Unsolicited, 1u);
  EXPECT_EQ(sync->Counters().RecordsImported, 0u);
  EXPECT_EQ(logA_.count("\"msg\":\"Sync requested from peer\",\"component\":\"sync\",\"peer\":\"edge-x\""), 0)
      << logA_.dump();
  EXPECT_EQ(a_->peerManager()->LinkOf("edge-x"), "");
  // The refusal names the channel the orders came by.
  EXPECT_EQ(logA_.count("\"channel\":\"peer\",\"reason\":\"target is outside the network and protected prefixes\""), 1)
      << logA_.dump();
  ::close(fd);
  a_->Stop();
  a_.reset();
  b.Stop();
}

// A process on the configured peer's host that takes the peer's place
// while it is down and speaks first under a made-up name is bound to the
// link and asked for its state. Its answer names foreign prefixes as
// protected and it orders blocks of addresses inside them: nothing it says
// puts a route outside the network on a real router, in the first run or
// after the node restarts (a new run that binds and asks it again).
TEST_F(PeerStepsTest, GhostAnsweringForAPeerCannotBlackholeOutsideTheNetworkInAnyRun) {
  const int nodeBgpPort = testing::FreeTcpPort();
  testing::Gobgpd router(testing::Gobgpd::Options::DialingNode(nodeBgpPort));

  const int64_t portA = testing::FreeTcpPort();
  const int64_t portB = testing::FreeTcpPort();  // the real peer's, taken by the ghost
  const std::string nodeAddr = "127.0.0.1:" + std::to_string(portA);
  peer::ManagerOptions fast = steps::quickPeerOptions();
  fast.statusInterval = 50ms;
  peer::Manager ghost("ghost-" + std::to_string(portB), portB, {nodeAddr}, nullptr, logging::Logger::Nop(),
                      base::SystemClock::Instance(), fast);
  std::atomic<int> asked{0};
  ghost.SetStatusProvider([] { return std::optional<peer::EdgeStatusData>(peer::EdgeStatusData{}); });
  ghost.SetCommandHandler([&](const peer::Message& m) {
    if (m.Type != peer::kTypeSyncRequest) return;
    const int run = ++asked;
    base::Json foreign = base::Json::array();
    for (const char* cidr : {"8.8.0.0/16", "1.1.0.0/16"}) {
      models::ProtectedPrefix p;
      p.ID = std::string("ghost-") + cidr;
      p.Prefix = cidr;
      p.ProtectionMode = models::ProtectionModeStandard;
      p.CreatedAt = p.UpdatedAt = clock_.Now() - 1h;
      foreign.push_back(p.ToJson());
    }
    peer::Message answer;
    answer.Type = std::string(peer::kTypeSyncProtected);
    answer.SyncData = base::Dump(foreign);
    answer.SyncChunk = answer.SyncTotal = 1;
    ghost.SendToPeer(nodeAddr, answer);
    // The last block is inside the network: once its route is up, the ones
    // before it have been handled.
    for (const std::string& ip :
         {std::string("8.8.8.8"), std::string("1.1.1.1"), "203.0.113.7" + std::to_string(run)}) {
      peer::Message block;
      block.Type = std::string(peer::kTypeBlock);
      block.TargetIP = ip;
      block.Mode = "null-route";
      ghost.SendToPeer(nodeAddr, block);
    }
  });
  ghost.Start();

  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = portA;
  cfg->Peer.Peers = {"127.0.0.1:" + std::to_string(portB)};
  steps::withRouter(*cfg, nodeBgpPort);
  auto outsideTheNetwork = [&] {
    std::vector<std::string> out;
    const auto own = netutil::Prefix::MustParse("203.0.113.0/24");
    const auto rib = router.Rib("ipv4");
    for (const auto& [prefix, paths] : rib.items()) {
      auto p = netutil::Prefix::Parse(prefix);
      if (!p || !own.Covers(*p)) out.push_back(prefix);
    }
    return out;
  };

  for (int run = 1; run <= 2; ++run) {
    a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
    a_->Start();
    ASSERT_TRUE(steps::apiListening(*a_));
    auto* sync = A::sync(*a_);
    ASSERT_NE(sync, nullptr);
    const std::string marker = "203.0.113.7" + std::to_string(run) + "/32";
    ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.Rib("ipv4").contains(marker); }, 60s))
        << "run " << run << router.Rib("ipv4").dump() << logA_.dump();
    EXPECT_EQ(asked.load(), run);
    EXPECT_EQ(outsideTheNetwork(), std::vector<std::string>{}) << "run " << run;
    EXPECT_EQ(sync->Counters().ScopeRefused, 2u) << "run " << run;
    EXPECT_FALSE(A::protectedStore(*a_).IsProtected("8.8.8.8", nullptr));
    a_->Stop();
    a_.reset();
  }
  EXPECT_EQ(logA_.count("\"msg\":\"Refused synced protected prefix: it would widen the protected scope\""), 2)
      << logA_.dump();
  ghost.Stop();
}

// With a shared key, a process on the peer's host that lacks it gets
// nothing in: no name bound, no status, no order, no sync; it is counted.
// The real peer, with the key, is bound, syncs and orders; one of its
// frames played again over a minute after it was made is refused.
TEST_F(PeerStepsTest, WithASharedKeyOnlyTheKeyedPeerGetsIn) {
  const std::string key = "the peer key of this cluster, long and random";
  const int64_t portA = testing::FreeTcpPort();
  RealPeer b("edge-b", {local(portA)}, key, clock_);
  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = portA;
  cfg->Peer.Peers = {b.addr()};
  cfg->Peer.SharedKey = key;
  a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
  a_->Start();
  ASSERT_TRUE(steps::apiListening(*a_));
  auto* mgr = a_->peerManager();
  ASSERT_TRUE(waitFor([&] { return mgr->LinkOf("edge-b") == b.addr(); })) << logA_.dump();

  // The keyless process speaks as a peer would, and as the peer itself.
  const int64_t now = base::UnixSeconds(clock_.Now());
  {
    RawPeerSocket ghost(portA);
    ghost.Send(peer::EncodeFrame(peerMessage(peer::kTypeHeartbeat, "ghost", now)) +
               peer::EncodeFrame(peerMessage(peer::kTypeEdgeStatus, "ghost", now)) +
               peer::EncodeFrame(peerMessage(peer::kTypeBlock, "edge-b", now, "203.0.113.80")));
    ASSERT_TRUE(waitFor([&] { return mgr->Stats().FramesUnauthenticated == 1; }));
  }
  // The keyed peer: its rules arrive (it is asked once its status is in)
  // and its block applies.
  ASSERT_TRUE(waitFor([&] { return A::ruleStore(*a_).Get("rule-of-edge-b").has_value(); }, 90s)) << logA_.dump();
  b.mgr->BroadcastBlock("203.0.113.81", "null-route", {}, "console-1");
  ASSERT_TRUE(waitFor([&] { return active(*a_, "203.0.113.81").has_value(); })) << logA_.dump();
  EXPECT_FALSE(active(*a_, "203.0.113.80"));
  EXPECT_FALSE(mgr->GetEdgeStatus("ghost"));
  EXPECT_EQ(mgr->LinkOf("ghost"), "");
  EXPECT_EQ(logA_.count("\"msg\":\"Peer link bound to edge name\""), 1) << logA_.dump();
  EXPECT_EQ(logA_.count("Peer links accept any process on the peer hosts"), 0);

  // A key holder's frame made over a minute ago: refused by its time, and
  // the connection goes on to the next.
  const int64_t recordedAt = now - (peer::kMaxClockSkew + 1s).count();
  KeyedPeerSocket holder(portA, key, clock_);
  holder.Send(holder.Frame(peerMessage(peer::kTypeBlock, "edge-b", recordedAt, "203.0.113.82")) +
              holder.Frame(peerMessage(peer::kTypeBlock, "edge-b", now, "203.0.113.83")));
  ASSERT_TRUE(waitFor([&] { return active(*a_, "203.0.113.83").has_value(); })) << logA_.dump();
  EXPECT_FALSE(active(*a_, "203.0.113.82"));
  EXPECT_EQ(mgr->Stats().FramesStale, 1u);
  b.mgr->Stop();
}

// Without a key, made-up names from the peer's host do not keep the real
// edge out: their statuses are not kept, the real edge is listed and
// synced, and an edge that falls silent leaves the list three status
// intervals after its last status.
TEST_F(PeerStepsTest, MadeUpNamesCannotKeepTheRealEdgeOutAndSilentEdgesLeaveTheList) {
  const int64_t portA = testing::FreeTcpPort();
  // Its first status comes well after the heartbeats that bind its name.
  RealPeer b("edge-b", {local(portA)}, "", clock_, 3s);
  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = portA;
  cfg->Peer.Peers = {b.addr()};
  a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
  a_->Start();
  ASSERT_TRUE(steps::apiListening(*a_));
  auto* mgr = a_->peerManager();
  EXPECT_EQ(logA_.count("Peer links accept any process on the peer hosts"), 1);
  ASSERT_TRUE(waitFor([&] { return mgr->LinkOf("edge-b") == b.addr(); })) << logA_.dump();

  const auto unattributed = mgr->Stats().Unattributed;
  {
    RawPeerSocket ghost(portA);
    std::string flood;
    for (int i = 0; i < 1100; ++i) {
      flood += peer::EncodeFrame(
          peerMessage(peer::kTypeEdgeStatus, "made-up-" + std::to_string(i), base::UnixSeconds(clock_.Now())));
    }
    ghost.Send(flood);
    ASSERT_TRUE(waitFor([&] { return mgr->Stats().Unattributed >= unattributed + 1100; })) << logA_.dump();
  }
  ASSERT_TRUE(waitFor([&] { return A::ruleStore(*a_).Get("rule-of-edge-b").has_value(); }, 90s)) << logA_.dump();
  EXPECT_EQ(listedEdges(*a_), std::vector<std::string>{"edge-b"});
  EXPECT_EQ(mgr->Stats().StatusesDropped, 0u);

  // edge-b stops: listed until three status intervals (30 s each) after
  // its last status, then gone.
  b.mgr->Stop();
  // Whatever edge-b sent before it stopped has been read: this node's ends
  // of both links are closed, so no status moves LastSeen past the clock.
  ASSERT_TRUE(waitFor([&] {
    const auto linked = mgr->LinkedAddrs();
    return mgr->InboundCount() == 0 && std::find(linked.begin(), linked.end(), b.addr()) == linked.end();
  })) << logA_.dump();
  const auto last = mgr->GetEdgeStatus("edge-b");
  ASSERT_TRUE(last);
  clock_.Set(last->LastSeen + 90s);
  EXPECT_EQ(listedEdges(*a_), std::vector<std::string>{"edge-b"});
  clock_.Advance(1s);
  EXPECT_EQ(listedEdges(*a_), std::vector<std::string>{});
}

TEST_F(PeerStepsTest, MadeUpNamesFromAConnectionThatClosedLeaveThePeersLinkToIt) {
  madeUpNamesBeforeThePeerStarts(true);
}

TEST_F(PeerStepsTest, MadeUpNamesSilentForThreeStatusIntervalsLeaveThePeersLinkToIt) {
  madeUpNamesBeforeThePeerStarts(false);
}

// With a shared key, a frame recorded on the way and played again within
// the clock window acts nowhere: on a new connection it fails its tag (the
// node's challenge differs), on its own connection its number; a lifted
// block stays lifted, a request played twenty times is answered once. The
// same order made anew is taken; a frame older than the window is refused
// by its time. The frames carry their own times: the clock stays put while
// the real peer's frames fly.
TEST_F(PeerStepsTest, WithASharedKeyEachTaggedFrameActsOnce) {
  const std::string key = "the peer key of this cluster, long and random";
  const int64_t portA = testing::FreeTcpPort();
  RealPeer b("edge-b", {local(portA)}, key, clock_);
  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = portA;
  cfg->Peer.Peers = {b.addr()};
  cfg->Peer.SharedKey = key;
  a_ = std::make_unique<Orchestrator>("standalone", cfg, logA_.logger(), "test", "", clock_);
  a_->Start();
  ASSERT_TRUE(steps::apiListening(*a_));
  auto* mgr = a_->peerManager();
  auto* sync = A::sync(*a_);
  ASSERT_NE(sync, nullptr);
  // Linked both ways: edge-b was asked and its answer came.
  ASSERT_TRUE(waitFor([&] { return A::ruleStore(*a_).Get("rule-of-edge-b").has_value(); }, 90s)) << logA_.dump();
  ASSERT_EQ(mgr->LinkOf("edge-b"), b.addr());

  const int64_t now = base::UnixSeconds(clock_.Now());
  auto block = [&](const std::string& ip, int64_t ts) { return peerMessage(peer::kTypeBlock, "edge-b", ts, ip); };
  // Frames on one connection are handled in order: once the marker's
  // block is in, everything sent before it on that connection was handled.
  KeyedPeerSocket wire(portA, key, clock_);
  auto sendThenMark = [&](const std::string& bytes, const std::string& marker) {
    wire.Send(bytes + wire.Frame(block(marker, now)));
    return waitFor([&] { return active(*a_, marker).has_value(); });
  };

  const std::string recorded = wire.Frame(block("203.0.113.90", now));
  const std::string request = wire.Frame(peerMessage(peer::kTypeSyncRequest, "edge-b", now));
  // edge-b asks for its own initial sync once it has A's status, about when
  // its answer to A's arrives: that answer is counted before the wire's.
  ASSERT_TRUE(waitFor([&] { return sync->Counters().RequestsAnswered >= 1; })) << logA_.dump();
  const auto answered = sync->Counters().RequestsAnswered;
  ASSERT_TRUE(sendThenMark(recorded + request, "203.0.113.91")) << logA_.dump();
  ASSERT_TRUE(active(*a_, "203.0.113.90"));
  ASSERT_TRUE(waitFor([&] { return sync->Counters().RequestsAnswered == answered + 1; })) << logA_.dump();
  ASSERT_TRUE(a_->mitigator()->RemoveMitigation("203.0.113.90", "unblock:operator"));

  // Played on new connections: the first frame fails its tag.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += request;
  for (const std::string* bytes : {&recorded, static_cast<const std::string*>(&twenty)}) {
    const auto before = mgr->Stats().FramesUnauthenticated;
    KeyedPeerSocket again(portA, key, clock_);
    again.Send(*bytes);
    EXPECT_TRUE(again.ClosedByPeer());
    EXPECT_TRUE(waitFor([&] { return mgr->Stats().FramesUnauthenticated == before + 1; }));
  }
  // The same order made anew, in the same second, is taken; one older than
  // the window is refused by its time.
  ASSERT_TRUE(sendThenMark(wire.Frame(block("203.0.113.94", now)), "203.0.113.95")) << logA_.dump();
  const auto stale = mgr->Stats().FramesStale;
  const int64_t old = now - (peer::kMaxClockSkew + 1s).count();
  ASSERT_TRUE(sendThenMark(wire.Frame(block("203.0.113.96", old)), "203.0.113.97")) << logA_.dump();
  EXPECT_FALSE(active(*a_, "203.0.113.96"));
  EXPECT_EQ(mgr->Stats().FramesStale, stale + 1);
  // Played again on its own connection: not the next frame there, and the
  // connection ends.
  wire.Send(recorded);
  EXPECT_TRUE(wire.ClosedByPeer());
  EXPECT_TRUE(waitFor([&] { return mgr->Stats().FramesReplayed == 1; }));
  EXPECT_FALSE(active(*a_, "203.0.113.90"));
  EXPECT_EQ(sync->Counters().RequestsAnswered, answered + 1);
  b.mgr->Stop();
}

TEST_F(PeerStepsTest, StatusAndChainedHandlers) {
  startPair();
  // Status reports of the node, as its peers receive them.
  const auto s = b_->statusFigures();
  EXPECT_EQ(s.Name, "edge-b");
  EXPECT_EQ(s.Region, "eu-west");
  EXPECT_EQ(s.Version, "test");
  EXPECT_EQ(s.TotalRouters, 0);

  // A later step consumes its types and passes the rest on.
  std::mutex mu;
  std::vector<std::string> consumed;
  auto* mgr = b_->peerManager();
  mgr->SetCommandHandler(ChainPeerHandler(
      {"sync_rules"},
      [&](const peer::Message& m) {
        std::lock_guard lk(mu);
        consumed.push_back(m.Type);
      },
      mgr->Handler()));
  peer::Message sync;
  sync.Type = "sync_rules";
  sync.TargetIP = "203.0.113.60";
  a_->peerManager()->BroadcastMessage(sync);
  a_->peerManager()->BroadcastBlock("203.0.113.61", "null-route", {}, "console-4");
  ASSERT_TRUE(waitFor([&] { return active(*b_, "203.0.113.61").has_value(); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(consumed, std::vector<std::string>{"sync_rules"});
}

TEST_F(PeerStepsTest, MeshTakesPrecedence) {
  auto o = node("edge-m", 0, {}, logA_, /*mesh=*/true);
  EXPECT_EQ(o->peerManager(), nullptr);
  EXPECT_EQ(logA_.count("Peer system disabled: mesh is enabled and takes precedence over legacy peer."), 1);
  o->Stop();
}

}  // namespace
}  // namespace torvane::orchestrator
