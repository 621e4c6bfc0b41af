// The peer start step between two standalone nodes in one process: links
// come up, attacks are announced, block and unblock orders from a peer
// reach the mitigation engine without taking over another party's
// mitigation, and the handler chain passes what it does not consume.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "api_listening.h"
#include "steps_support.h"
#include "../support/refused_targets.h"

namespace torvane::orchestrator {

namespace {

using A = OrchestratorTestAccess;
using steps::Captured;
using steps::waitFor;
using namespace std::chrono_literals;

class PeerStepsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Orchestrator> node(const std::string& name, int64_t port, std::vector<std::string> peers,
                                     Captured& log, bool mesh = false) {
    auto cfg = steps::nodeConfig(dir_, name);
    cfg->Peer.Enabled = true;
    cfg->Peer.ListenPort = port;
    cfg->Peer.Peers = std::move(peers);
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
    })) << logA_.dump() << logB_.dump();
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

  testing::TempDir dir_;
  base::ManualClock clock_;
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

TEST_F(PeerStepsTest, StatusAndChainedHandlers) {
  startPair();
  // Status reports of the node, as its peers receive them.
  const auto s = b_->peerStatus();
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
