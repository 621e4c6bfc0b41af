// A node stopped in the middle of a flood and started again on its SQLite
// file, with a real gobgpd as its router and detection's windows closed by
// the test on a manual clock. The new run's baselines know nothing of the
// flood, so no attack is raised again; the restored blackhole stays at the
// router while the target's traffic stays at or above its floor (half the
// stored attack's peak rate), well past the grace period and the mitigation's expiry sweeps,
// without the flood being learned as the target's normal traffic. Once the
// flood has fallen the route leaves by the rule of an attack's end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/gobgpd.h"
#include "base/clock.h"
#include "detection/engine.h"
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "steps_support.h"
#include "storage/mitigations_db.h"

namespace torvane::orchestrator {
namespace {

using A = OrchestratorTestAccess;
using namespace std::chrono_literals;

constexpr char kFloodTarget[] = "203.0.113.10";
constexpr uint32_t kFloodTargetAddr = (203u << 24) | (113u << 8) | 10u;

// `pps` packets per second at the target over one 10-second window, from
// `sources` sources of 198.18.0.0/15.
std::vector<ipfix::Flow> trafficAt(uint64_t pps, uint32_t sources) {
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < sources; ++i) {
    ipfix::Flow f;
    f.SrcIP = (198u << 24) | (18u << 16) | (i + 1);
    f.DstIP = kFloodTargetAddr;
    f.Protocol = 17;
    f.SrcPort = static_cast<uint16_t>(40000 + i);
    f.DstPort = 53;
    f.Packets = pps * 10 / sources;
    f.Octets = f.Packets * 500;
    f.Direction = ipfix::FlowDirection::Inbound;
    flows.push_back(f);
  }
  return flows;
}

bool routeAt(const testing::Gobgpd& router) { return router.Rib("ipv4").contains(std::string(kFloodTarget) + "/32"); }

class RestoredHoldTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) node_->Stop();
  }

  // A node of its own database and router; detection's windows are the
  // test's to close.
  void startNode() {
    node_ = std::make_unique<Orchestrator>("standalone", cfg_, log_.logger(), "test", "", clock_);
    node_->Start();
    ASSERT_NE(node_->detectionEngine(), nullptr);
    node_->detectionEngine()->Stop();
  }
  void window(const std::vector<ipfix::Flow>& flows) {
    if (!flows.empty()) node_->detectionEngine()->HandleFlows(flows);
    clock_.Advance(10s);
    node_->detectionEngine()->processWindow();
  }
  std::optional<models::MitigationAction> activeOnTarget() const {
    for (auto& m : node_->mitigator()->GetActiveMitigations()) {
      if (m.TargetIP == kFloodTarget) return m;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  base::ManualClock clock_{base::SystemClock::Instance().Now()};
  steps::Captured log_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<Orchestrator> node_;
};

TEST_F(RestoredHoldTest, ARestartDuringAFloodKeepsTheRouteUntilTheFloodEnds) {
  const int bgpPort = testing::FreeTcpPort();
  testing::Gobgpd router(testing::Gobgpd::Options::DialingNode(bgpPort));
  cfg_ = steps::nodeConfig(dir_, "edge-a");
  steps::withRouter(*cfg_, bgpPort);

  // The first run learns the target's steady traffic, detects the flood and
  // null-routes the target.
  startNode();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; })) << router.Log();
  for (int i = 0; i < 8; ++i) window(trafficAt(i % 2 ? 1800 : 2200, 20));
  window(trafficAt(200000, 500));
  window(trafficAt(200000, 500));
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return routeAt(router); })) << router.Rib("ipv4").dump() << log_.dump();
  const auto first = activeOnTarget();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->CreatedBy.starts_with("redis:detection:")) << first->CreatedBy;
  const std::string firstAttack = first->CreatedBy.substr(std::string("redis:detection:").size());

  // The node goes down while the flood goes on; its route leaves the router
  // with the session.
  node_->Stop();
  node_.reset();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(router); })) << router.Rib("ipv4").dump();
  clock_.Advance(1min);

  startNode();
  EXPECT_EQ(node_->detectionEngine()->HeldTargetCount(), 1u);
  EXPECT_EQ(log_.count("Restored attack mitigations stay while their target's traffic stays at or above"), 1)
      << log_.dump();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return routeAt(router); }))
      << "restored blackhole not announced: " << router.Rib("ipv4").dump();

  // 70 minutes of flood, swept every 30 s: past the grace period, and past
  // the hour the record had left to live.
  const detection::TrafficKey key{kFloodTarget, ipfix::FlowDirection::Inbound};
  ASSERT_TRUE(first->ExpiresAt.has_value());
  for (int i = 1; i <= 420; ++i) {
    window(trafficAt(200000, 500));
    if (i % 3 == 0) node_->mitigator()->SweepExpired();
    ASSERT_TRUE(activeOnTarget().has_value()) << "window " << i << "\n" << log_.dump();
  }
  EXPECT_EQ(activeOnTarget()->ID, first->ID);
  EXPECT_GT(*activeOnTarget()->ExpiresAt, clock_.Now() + 30min);
  EXPECT_GT(clock_.Now(), *first->ExpiresAt);
  EXPECT_TRUE(routeAt(router)) << router.Rib("ipv4").dump();
  EXPECT_EQ(node_->detectionEngine()->ActiveAttackCount(), 0);
  auto baseline = node_->detectionEngine()->Baselines().Get(key);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->PacketRate.Samples, 0) << "the flood was learned";

  // The flood falls to the target's normal traffic, 2,000 packets per
  // second: above the minimum rate, but below half the stored attack's
  // peak. 30 s later the route goes, as an attack's would.
  window(trafficAt(2000, 20));
  window(trafficAt(2000, 20));
  node_->mitigator()->SweepExpired();
  ASSERT_TRUE(activeOnTarget().has_value());
  window(trafficAt(2000, 20));
  EXPECT_FALSE(activeOnTarget().has_value());
  EXPECT_EQ(node_->detectionEngine()->HeldTargetCount(), 0u);
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(router); })) << router.Rib("ipv4").dump();
  const auto history = A::mitigationStore(*node_).GetHistory(clock_.Now() - 3h, clock_.Now() + 1h, -1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ID, first->ID);
  EXPECT_EQ(history[0].RemovalReason, "unblock:detection-ended:" + firstAttack);

  // Its normal traffic is learned from then on.
  window(trafficAt(2000, 20));
  EXPECT_EQ(node_->detectionEngine()->Baselines().Get(key)->PacketRate.Samples, 1);
}

}  // namespace
}  // namespace torvane::orchestrator
