// A node stopped in the middle of a flood and started again on its SQLite
// file, with a real gobgpd as its router and detection's windows closed by
// the test on a manual clock. The attack whose mitigation the first run left
// in force carries on in the new run, judged against its target's baseline
// as it stood when the attack was detected, whether or not the baselines
// themselves are kept: the restored blackhole stays while the traffic stands
// above what the target carried before, and leaves by the rule of an
// attack's end once it is back inside it. The attack stays open meanwhile
// and its end is told to the webhooks; a console filter is announced again.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/gobgpd.h"
#include "../support/http_test_server.h"
#include "api_listening.h"
#include "base/clock.h"
#include "base/json.h"
#include "console_access.h"
#include "detection/engine.h"
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "steps_support.h"
#include "storage/attacks_db.h"
#include "storage/mitigations_db.h"
#include "storage/webhooks_db.h"

namespace torvane::orchestrator {
namespace {

using A = OrchestratorTestAccess;
using steps::Access;
using steps::waitFor;
using namespace std::chrono_literals;

constexpr char kFloodTarget[] = "203.0.113.10";
constexpr uint32_t kFloodTargetAddr = (203u << 24) | (113u << 8) | 10u;
const detection::TrafficKey kFloodKey{kFloodTarget, ipfix::FlowDirection::Inbound};

// `pps` packets per second at the target over one 10-second window, from
// `sources` sources of 198.18.0.0/16, the first one at `firstSource`.
void addTraffic(std::vector<ipfix::Flow>& flows, uint64_t pps, uint32_t sources, uint32_t firstSource) {
  for (uint32_t i = 0; i < sources; ++i) {
    ipfix::Flow f;
    f.SrcIP = (198u << 24) | (18u << 16) | (firstSource + i);
    f.DstIP = kFloodTargetAddr;
    f.Protocol = 17;
    f.SrcPort = static_cast<uint16_t>(40000 + i);
    f.DstPort = 53;
    f.Packets = pps * 10 / sources;
    f.Octets = f.Packets * 500;
    f.Direction = ipfix::FlowDirection::Inbound;
    flows.push_back(f);
  }
}

// The target's own traffic from its 20 usual sources, and a flood's from
// 500 others.
std::vector<ipfix::Flow> trafficAt(uint64_t ownPPS, uint64_t floodPPS = 0) {
  std::vector<ipfix::Flow> flows;
  if (ownPPS > 0) addTraffic(flows, ownPPS, 20, 1);
  if (floodPPS > 0) addTraffic(flows, floodPPS, 500, 1000);
  return flows;
}

bool routeAt(const testing::Gobgpd& router) { return router.Rib("ipv4").contains(std::string(kFloodTarget) + "/32"); }

class RestoredHoldTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) node_->Stop();
  }

  // A node's settings (its database named after it) and its own router.
  void withRouter(const std::string& name = "edge-a") {
    const int bgpPort = testing::FreeTcpPort();
    router_ = std::make_unique<testing::Gobgpd>(testing::Gobgpd::Options::DialingNode(bgpPort));
    cfg_ = steps::nodeConfig(dir_, name);
    cfg_->SetupComplete = true;
    steps::withRouter(*cfg_, bgpPort);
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
  // The target learns `pps` (within 5 %) for two minutes.
  void learn(uint64_t pps) {
    for (int i = 0; i < 12; ++i) window(trafficAt(i % 2 ? pps * 95 / 100 : pps * 105 / 100));
  }
  std::optional<models::MitigationAction> activeOnTarget() const {
    for (auto& m : node_->mitigator()->GetActiveMitigations()) {
      if (m.TargetIP == kFloodTarget) return m;
    }
    return std::nullopt;
  }
  // The first run's flood is detected and null-routed; answers its attack.
  std::string floodUntilRouted(uint64_t ownPPS, uint64_t floodPPS) {
    window(trafficAt(ownPPS, floodPPS));
    window(trafficAt(ownPPS, floodPPS));
    EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return routeAt(*router_); }))
        << router_->Rib("ipv4").dump() << log_.dump();
    const auto m = activeOnTarget();
    if (!m || !m->CreatedBy.starts_with("redis:detection:")) {
      ADD_FAILURE() << "no mitigation of the attack: " << log_.dump();
      return "";
    }
    return m->CreatedBy.substr(std::string("redis:detection:").size());
  }
  // The node goes down while the flood goes on (its route leaves the
  // router with the session) and comes back a minute later.
  void restart() {
    node_->Stop();
    node_.reset();
    ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(*router_); })) << router_->Rib("ipv4").dump();
    clock_.Advance(1min);
    startNode();
    ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return routeAt(*router_); }))
        << "restored blackhole not announced: " << router_->Rib("ipv4").dump();
  }
  std::optional<models::Attack> stored(const std::string& id) { return A::attackStore(*node_).Get(id); }
  std::string removalReasonOf(const std::string& mitigationID) {
    for (const auto& h : A::mitigationStore(*node_).GetHistory(clock_.Now() - 24h, clock_.Now() + 1h, -1)) {
      if (h.ID == mitigationID) return h.Status + " " + h.RemovalReason;
    }
    return "missing";
  }

  testing::TempDir dir_;
  base::ManualClock clock_{base::SystemClock::Instance().Now()};
  steps::Captured log_;
  std::unique_ptr<testing::Gobgpd> router_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<Orchestrator> node_;
};

TEST_F(RestoredHoldTest, ARestartDuringAFloodKeepsTheRouteUntilTheFloodEnds) {
  withRouter();
  startNode();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->NeighborState() == "established"; })) << router_->Log();
  learn(2000);
  const std::string firstAttack = floodUntilRouted(0, 200000);
  ASSERT_FALSE(firstAttack.empty());
  const auto first = activeOnTarget();

  restart();
  EXPECT_EQ(node_->detectionEngine()->HeldTargetCount(), 0u);
  EXPECT_EQ(log_.count("Attacks of restored mitigations carry on against their target's baseline"), 1) << log_.dump();
  ASSERT_EQ(node_->detectionEngine()->ActiveAttackCount(), 1);
  EXPECT_EQ(node_->detectionEngine()->ActiveAttacks()[0].ID, firstAttack);

  // 70 minutes of flood, swept every 30 s: past the grace period, and past
  // the hour the record had left to live, which the attack's updates renew.
  ASSERT_TRUE(first->ExpiresAt.has_value());
  for (int i = 1; i <= 420; ++i) {
    window(trafficAt(0, 200000));
    ASSERT_TRUE(waitFor([&] {
      auto m = activeOnTarget();
      return m && *m->ExpiresAt - clock_.Now() >= 29min;
    })) << "window "
        << i << "\n"
        << log_.dump();
    if (i % 3 == 0) node_->mitigator()->SweepExpired();
    ASSERT_TRUE(activeOnTarget().has_value()) << "window " << i << "\n" << log_.dump();
  }
  EXPECT_EQ(activeOnTarget()->ID, first->ID);
  EXPECT_GT(clock_.Now(), *first->ExpiresAt);
  EXPECT_TRUE(routeAt(*router_)) << router_->Rib("ipv4").dump();
  EXPECT_EQ(node_->detectionEngine()->ActiveAttackCount(), 1);
  auto baseline = node_->detectionEngine()->Baselines().Get(kFloodKey);
  ASSERT_TRUE(baseline.has_value());
  // Learned bounded only, as under any attack: far below the flood.
  EXPECT_LT(baseline->PacketRate.Mean, 20000) << "the flood was learned";

  // The flood falls to the target's normal traffic, 2,000 packets per
  // second. 30 s later the route goes, with its attack's end.
  window(trafficAt(2000));
  window(trafficAt(2000));
  node_->mitigator()->SweepExpired();
  ASSERT_TRUE(activeOnTarget().has_value());
  window(trafficAt(2000));
  EXPECT_TRUE(waitFor([&] { return !activeOnTarget().has_value(); })) << log_.dump();
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(*router_); })) << router_->Rib("ipv4").dump();
  EXPECT_EQ(removalReasonOf(first->ID), "removed unblock:detection-ended:" + firstAttack);

  // Its normal traffic is learned at full weight from then on.
  const int64_t samples = node_->detectionEngine()->Baselines().Get(kFloodKey)->PacketRate.Samples;
  EXPECT_FALSE(node_->detectionEngine()->Baselines().Get(kFloodKey)->UnderAttack);
  window(trafficAt(2000));
  EXPECT_EQ(node_->detectionEngine()->Baselines().Get(kFloodKey)->PacketRate.Samples, samples + 1);
}

// The flood after the restart against the target's own traffic: a busy
// target's flood that ends, and a flood that weakens but stays far above the
// target's normal; with and without the baselines kept across restarts.
TEST_F(RestoredHoldTest, ARestartedAttackEndsWhenItsTargetIsBackInsideItsBaselineFromBeforeIt) {
  struct Case {
    const char* name;
    uint64_t own;         // the target's own packet rate
    uint64_t flood;       // the first run's flood on top of it
    uint64_t floodAfter;  // the flood after the restart
    int windowsAfter;     // how long it lasts
  };
  const Case cases[] = {
      {"busy target", 6000, 4000, 4000, 3},
      {"weakening flood past the grace", 2000, 30000, 10000, 18},
  };
  int run = 0;
  for (const bool persistence : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (persistence ? ", baselines kept" : ", baselines not kept"));
      withRouter("edge-" + std::to_string(++run));
      cfg_->Detection.BaselinePersistence = persistence;
      startNode();
      ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->NeighborState() == "established"; }))
          << router_->Log();
      learn(c.own);
      const std::string attack = floodUntilRouted(c.own, c.flood);
      ASSERT_FALSE(attack.empty());
      const std::string mitigation = activeOnTarget()->ID;

      restart();
      for (int i = 0; i < c.windowsAfter; ++i) {
        window(trafficAt(c.own, c.floodAfter));
        ASSERT_TRUE(activeOnTarget().has_value()) << "window " << i << "\n" << log_.dump();
      }
      EXPECT_TRUE(routeAt(*router_));
      const auto live = node_->detectionEngine()->ActiveAttacks();
      EXPECT_EQ(live.size(), 1u);
      if (!live.empty()) EXPECT_EQ(live[0].ID, attack);

      // Back to its own traffic: the route leaves 30 s after the flood.
      for (int i = 0; i < 3; ++i) window(trafficAt(c.own));
      EXPECT_TRUE(waitFor([&] { return !activeOnTarget().has_value(); })) << log_.dump();
      EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(*router_); })) << router_->Rib("ipv4").dump();
      EXPECT_EQ(removalReasonOf(mitigation), "removed unblock:detection-ended:" + attack);
      EXPECT_EQ(node_->detectionEngine()->ActiveAttackCount(), 0);
      ASSERT_TRUE(waitFor([&] { return stored(attack)->Status == "ended"; }));
      EXPECT_EQ(*stored(attack)->EndedAt, clock_.Now());

      node_->Stop();
      node_.reset();
      router_.reset();
    }
  }
}

// The operator removes the restored route on the console while the flood
// goes on: the attack goes on unmitigated, as it would have without the
// restart, and ends with the flood. The target is judged from then on: a new
// flood is an attack of its own and is null-routed again.
TEST_F(RestoredHoldTest, ARestoredRouteRemovedOnTheConsoleLeavesTheTargetWatched) {
  withRouter();
  startNode();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->NeighborState() == "established"; })) << router_->Log();
  learn(6000);
  const std::string attack = floodUntilRouted(6000, 4000);
  ASSERT_FALSE(attack.empty());

  restart();
  ASSERT_TRUE(steps::apiListening(*node_));
  Access access(*node_);
  ASSERT_TRUE(access.signIn());
  window(trafficAt(6000, 4000));
  EXPECT_EQ(access.post("/ui/mitigations/remove", std::string("target_ip=") + kFloodTarget),
            std::string("/ui/mitigations?success=Mitigation+removed+for+") + kFloodTarget);
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return !routeAt(*router_); })) << router_->Rib("ipv4").dump();
  for (int i = 0; i < 3; ++i) window(trafficAt(6000, 4000));
  EXPECT_FALSE(activeOnTarget().has_value());
  EXPECT_FALSE(routeAt(*router_));
  EXPECT_EQ(node_->detectionEngine()->ActiveAttackCount(), 1);

  // The flood ends, and its attack 30 s later. The target's baseline is
  // the one from before the flood, learning again.
  for (int i = 0; i < 3; ++i) window(trafficAt(6000));
  EXPECT_EQ(node_->detectionEngine()->ActiveAttackCount(), 0);
  ASSERT_TRUE(waitFor([&] { return stored(attack)->Status == "ended"; }));
  auto baseline = node_->detectionEngine()->Baselines().Get(kFloodKey);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_FALSE(baseline->UnderAttack);
  EXPECT_GE(baseline->PacketRate.Samples, 10);
  EXPECT_NEAR(baseline->PacketRate.Mean, 6000, 600);

  // Past the cooldown after an end, a new flood of 40,000 packets per
  // second is a new attack, and the target is null-routed again.
  for (int i = 0; i < 30; ++i) window(trafficAt(6000));
  window(trafficAt(6000, 40000));
  window(trafficAt(6000, 40000));
  ASSERT_EQ(node_->detectionEngine()->ActiveAttackCount(), 1);
  EXPECT_NE(node_->detectionEngine()->ActiveAttacks()[0].ID, attack);
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return routeAt(*router_); })) << router_->Rib("ipv4").dump();
}

// The attack of a restored mitigation is not closed by the restart: the REST
// API lists it as active while the flood goes on, and its end is recorded
// when the flood ends and reaches the webhooks, once.
TEST_F(RestoredHoldTest, TheAttackOfARestoredMitigationStaysOpenAndItsEndReachesTheWebhooks) {
  std::mutex mu;
  std::vector<nlohmann::json> bodies;
  testing::HttpTestServer receiver([&](httplib::Server& s) {
    s.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(nlohmann::json::parse(req.body));
      res.status = 200;
    });
  });
  auto events = [&](const std::string& event) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies)
      if (b.value("event", "") == event) out.push_back(b);
    return out;
  };
  withRouter();
  cfg_->Webhooks.Enabled = true;
  startNode();
  models::Webhook w;
  w.ID = "wh-1";
  w.URL = receiver.url("/hook");
  w.Secret = "s3cret";
  w.Events = std::vector<std::string>{"attack_detected", "attack_ended"};
  w.Enabled = true;
  w.CreatedAt = w.UpdatedAt = clock_.Now();
  A::webhookStore(*node_).Save(w);
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->NeighborState() == "established"; })) << router_->Log();
  learn(2000);
  const std::string attack = floodUntilRouted(0, 200000);
  ASSERT_FALSE(attack.empty());
  const base::Time detectedAt = stored(attack)->DetectedAt;
  ASSERT_TRUE(waitFor([&] { return events("attack_detected").size() == 1; }));

  restart();
  EXPECT_EQ(log_.count("Closed attacks left open by the previous run"), 0) << log_.dump();
  ASSERT_TRUE(steps::apiListening(*node_));
  Access access(*node_);
  for (int i = 0; i < 6; ++i) window(trafficAt(0, 200000));
  auto listed = access.rest("GET", "/attacks/active", "");
  ASSERT_EQ(listed.StatusCode, 200) << listed.Body;
  auto active = nlohmann::json::parse(listed.Body);
  ASSERT_EQ(active.size(), 1u) << listed.Body;
  EXPECT_EQ(active[0]["id"], attack);
  EXPECT_EQ(active[0]["status"], "active");
  EXPECT_TRUE(events("attack_ended").empty());

  // The flood ends: 30 s later so does the attack, two minutes and a half
  // after the restart.
  for (int i = 0; i < 3; ++i) window(trafficAt(2000));
  const base::Time endedAt = clock_.Now();
  ASSERT_TRUE(waitFor([&] { return events("attack_ended").size() == 1; }, 60s)) << log_.dump();
  const auto ended = events("attack_ended")[0]["data"];
  EXPECT_EQ(ended["id"], attack);
  EXPECT_EQ(ended["status"], "ended");
  auto shown = access.rest("GET", "/attacks/" + attack, "");
  ASSERT_EQ(shown.StatusCode, 200) << shown.Body;
  EXPECT_EQ(nlohmann::json::parse(shown.Body)["status"], "ended");
  EXPECT_EQ(*stored(attack)->EndedAt, endedAt);
  EXPECT_EQ(stored(attack)->DetectedAt, detectedAt);
  EXPECT_TRUE(nlohmann::json::parse(access.rest("GET", "/attacks/active", "").Body).empty());
  EXPECT_EQ(events("attack_detected").size(), 1u);
}

// Whether the router holds a FlowSpec rule for that target and source.
bool sourceBlockAt(const testing::Gobgpd& router, const std::string& target, const std::string& source) {
  const auto rib = router.Rib("ipv4-flowspec");
  for (const auto& [rule, paths] : rib.items()) {
    if (rule.find(target + "/32") != std::string::npos && rule.find(source + "/32") != std::string::npos) return true;
  }
  return false;
}

// A filter ordered on the console, and a source it blocked later, are on the
// router again after each restart, until the operator's 30 minutes are up.
TEST_F(RestoredHoldTest, AConsoleFilterIsAnnouncedAgainAfterARestart) {
  constexpr char kTarget[] = "203.0.113.20";
  constexpr char kFirst[] = "198.51.100.7";
  constexpr char kLater[] = "198.51.100.8";
  withRouter();
  startNode();
  ASSERT_TRUE(steps::apiListening(*node_));
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->NeighborState() == "established"; })) << router_->Log();
  {
    Access access(*node_);
    ASSERT_TRUE(access.signIn());
    EXPECT_EQ(access.post("/ui/mitigations",
                          std::string("target_ip=") + kTarget + "&type=filter&source_ip=" + kFirst + "&duration=30"),
              std::string("/ui/mitigations?success=Mitigation+created+for+") + kTarget);
  }
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return sourceBlockAt(*router_, kTarget, kFirst); }))
      << router_->Rib("ipv4-flowspec").dump();
  node_->mitigator()->UpdateFilterSources(kTarget, {kFirst, kLater});
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return sourceBlockAt(*router_, kTarget, kLater); }));
  const auto filter = node_->mitigator()->GetActiveMitigations();
  ASSERT_EQ(filter.size(), 1u);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("restart " + std::to_string(run + 1));
    node_->Stop();
    node_.reset();
    ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->Rib("ipv4-flowspec").empty(); }));
    clock_.Advance(5min);
    startNode();
    EXPECT_TRUE(testing::Gobgpd::WaitFor([&] {
      return sourceBlockAt(*router_, kTarget, kFirst) && sourceBlockAt(*router_, kTarget, kLater);
    })) << router_->Rib("ipv4-flowspec").dump()
        << log_.dump();
    const auto active = node_->mitigator()->GetActiveMitigations();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].ID, filter[0].ID);
    EXPECT_EQ(active[0].ExpiresAt, filter[0].ExpiresAt);
    EXPECT_EQ(node_->mitigator()->BlockedSources(kTarget), (std::vector<std::string>{kFirst, kLater}));
    EXPECT_EQ(node_->mitigator()->Route(active[0]), mitigation::RouteState::Announced);
  }
  EXPECT_EQ(log_.count("Restored filter has no known sources"), 0) << log_.dump();

  // The operator's 30 minutes end it, and both blocks leave the router.
  clock_.Advance(21min);
  node_->mitigator()->SweepExpired();
  EXPECT_TRUE(node_->mitigator()->GetActiveMitigations().empty());
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return router_->Rib("ipv4-flowspec").empty(); }))
      << router_->Rib("ipv4-flowspec").dump();
  EXPECT_EQ(removalReasonOf(filter[0].ID), "removed expired");
}

}  // namespace
}  // namespace torvane::orchestrator
