// The mesh start step between a controller and a sensor node in one
// process: attacks correlate on the controller, orders reach the sensor's
// mitigation engine.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "orchestrator/orchestrator.h"
#include "api_listening.h"
#include "steps_support.h"
#include "../support/refused_targets.h"

namespace torvane::orchestrator {

namespace {

using A = OrchestratorTestAccess;
using steps::Captured;
using steps::waitFor;
const std::string kKey = "0123456789abcdef0123456789abcdef";

class MeshStepsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Orchestrator> node(const std::string& mode, const std::string& name, std::vector<std::string> seeds,
                                     Captured& log, const std::string& key = kKey) {
    auto cfg = steps::nodeConfig(dir_, name);
    cfg->Mesh.Enabled = true;
    cfg->Mesh.SeedNodes = std::move(seeds);
    cfg->Mesh.EncryptionKey = key;
    auto o = std::make_unique<Orchestrator>(mode, cfg, log.logger(), "test", "", clock_);
    o->Start();
    EXPECT_TRUE(steps::apiListening(*o));
    return o;
  }
  void TearDown() override {
    for (auto* o : {sensor_.get(), controller_.get()})
      if (o) o->Stop();
  }
  void startPair(const std::string& key = kKey) {
    controller_ = node("controller", "ctl", {}, ctlLog_, key);
    ASSERT_NE(controller_->meshNode(), nullptr);
    std::string seed = "127.0.0.1:" + std::to_string(controller_->meshNode()->Port());
    sensor_ = node("sensor", "sensor-1", {seed}, sensorLog_, key);
    ASSERT_TRUE(waitFor([&] {
      return controller_->meshNode()->MembersByRole(mesh::RoleSensor).size() == 1 &&
             sensor_->meshNode()->MembersByRole(mesh::RoleController).size() == 1;
    }));
  }
  std::optional<models::MitigationAction> active(const std::string& ip) const {
    for (auto& m : sensor_->mitigator()->GetActiveMitigations())
      if (m.TargetIP == ip) return m;
    return std::nullopt;
  }
  void order(const mesh::MitigationCommandPayload& p) {
    controller_->meshNode()->SendTo(
        "sensor-1", mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl", p.ToJson(), clock_));
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  // The gossip layer's own lines are left out of a failed check's message.
  Captured ctlLog_{"memberlist:"}, sensorLog_{"memberlist:"};
  std::unique_ptr<Orchestrator> controller_, sensor_;
};

TEST_F(MeshStepsTest, SensorAttackBecomesGlobalAttackOnController) {
  startPair();
  ASSERT_NE(controller_->attackCorrelator(), nullptr);
  EXPECT_EQ(sensor_->attackCorrelator(), nullptr);
  models::Attack a;
  a.ID = "att-1";
  a.TargetIP = "203.0.113.10";
  a.Direction = "inbound";
  a.AttackType = "udp_flood";
  a.Status = "active";
  a.CurrentPPS = a.PeakPPS = 500000;
  a.TopSources = {"198.51.100.7"};
  a.DetectedAt = a.UpdatedAt = clock_.Now();
  A::detected(*sensor_, a);
  ASSERT_TRUE(waitFor([&] { return controller_->attackCorrelator()->GetGlobalAttacks().size() == 1; }))
      << sensorLog_.dump() << ctlLog_.dump();
  auto g = controller_->attackCorrelator()->GetGlobalAttacks()[0];
  EXPECT_EQ(g.TargetIP, "203.0.113.10");
  ASSERT_EQ(g.SensorReports.count("sensor-1"), 1u);
  EXPECT_EQ(g.SensorReports.at("sensor-1").Region, "eu-west");
  EXPECT_TRUE(g.SensorReports.at("sensor-1").Mitigated);  // auto-mitigated before the broadcast

  a.Status = "ended";
  A::ended(*sensor_, a);
  ASSERT_TRUE(waitFor([&] { return controller_->attackCorrelator()->GetGlobalAttacks().empty(); }));
  EXPECT_EQ(ctlLog_.count("Global attack ended (all sensors clear)"), 1);
}

TEST_F(MeshStepsTest, ControllerOrdersReachTheSensorsMitigationEngine) {
  startPair();
  order({"block", "203.0.113.50", "filter", {"198.51.100.1", "198.51.100.2"}, "r1"});
  ASSERT_TRUE(waitFor([&] { return active("203.0.113.50").has_value(); }));
  EXPECT_EQ(active("203.0.113.50")->CreatedBy, "redis:mesh:r1");
  order({"unblock", "203.0.113.50", "", {}, "r2"});
  ASSERT_TRUE(waitFor([&] { return !active("203.0.113.50").has_value(); }));
  // A payload that is no command: one error line and nothing else.
  controller_->meshNode()->SendTo(
      "sensor-1", mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl", "block everything", clock_));
  ASSERT_TRUE(waitFor([&] { return sensorLog_.count("Failed to decode mitigation command") == 1; }));
  order({"reboot", "203.0.113.51", "", {}, "r3"});
  order({"block", "203.0.113.52", "", {}, "r4"});
  ASSERT_TRUE(waitFor([&] { return active("203.0.113.52").has_value(); }));
  EXPECT_FALSE(active("203.0.113.51").has_value());
}

// Orders over the mesh for addresses outside the network or of a special
// kind never reach the engine, nor does one with an over-long request id.
TEST_F(MeshStepsTest, OrdersForForeignOrSpecialAddressesAreRefused) {
  startPair();
  size_t n = 0;
  for (const auto& t : testing::RefusedBlockTargets()) {
    order({"block", t.ip, "", {}, "r"});
    ++n;
  }
  order({"block", "203.0.113.80", "", {}, std::string(300, 'r')});
  ++n;
  ASSERT_TRUE(waitFor([&] { return sensor_->CommandsRefused() == n; })) << sensorLog_.dump();
  EXPECT_TRUE(sensor_->mitigator()->GetActiveMitigations().empty());
  order({"block", "203.0.113.80", "", {}, "r"});
  ASSERT_TRUE(waitFor([&] { return active("203.0.113.80").has_value(); }));
}

// An order counts only while fresh and only once, however many other
// envelopes passed in between.
TEST_F(MeshStepsTest, StaleFutureAndReplayedOrdersAreRefused) {
  using namespace std::chrono_literals;
  startPair();
  auto envelope = [&](const mesh::MitigationCommandPayload& p, std::chrono::milliseconds shift) {
    auto m = mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl", p.ToJson(), clock_);
    m.Timestamp += shift.count();
    return m.Encode();
  };
  mesh::Node& sensor = *sensor_->meshNode();
  sensor.HandleRawMessage(envelope({"block", "203.0.113.60", "", {}, "old"}, -61s));
  sensor.HandleRawMessage(envelope({"block", "203.0.113.60", "", {}, "ahead"}, 61s));
  EXPECT_FALSE(active("203.0.113.60").has_value());
  EXPECT_EQ(sensorLog_.count("Refused mitigation command: too old"), 1);
  EXPECT_EQ(sensorLog_.count("Refused mitigation command: timestamp in the future"), 1);

  const std::string fresh = envelope({"block", "203.0.113.61", "", {}, "fresh"}, -59s);
  sensor.HandleRawMessage(fresh);
  ASSERT_TRUE(active("203.0.113.61").has_value()) << sensorLog_.dump();
  order({"unblock", "203.0.113.61", "", {}, "undo"});
  ASSERT_TRUE(waitFor([&] { return !active("203.0.113.61").has_value(); }));
  for (int i = 0; i < 8300; ++i) sensor.HandleRawMessage(mesh::NewMeshMessage("noise", "ctl", i, clock_).Encode());
  sensor.HandleRawMessage(fresh);
  EXPECT_FALSE(active("203.0.113.61").has_value());
  EXPECT_EQ(sensorLog_.count("Refused mitigation command: already obeyed"), 1);
}

TEST_F(MeshStepsTest, MeshThatCannotBindIsLeftOut) {
  auto taken = node("standalone", "first", {}, ctlLog_, "");
  auto cfg = std::make_shared<config::Config>();
  cfg->Edge.Name = "second";
  cfg->Redis.Enabled = false;
  cfg->API.Port = 0;
  cfg->Database.Path = dir_.file("second.db");
  cfg->Mesh.Enabled = true;
  cfg->Mesh.BindAddr = "127.0.0.1";
  cfg->Mesh.BindPort = taken->meshNode()->Port();
  Orchestrator o("standalone", cfg, sensorLog_.logger(), "test", "", clock_);
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  EXPECT_EQ(sensorLog_.count("Failed to start mesh node"), 1);
  ASSERT_NE(o.meshNode(), nullptr);  // kept for the API
  EXPECT_EQ(o.meshNode()->NumMembers(), 0);
  o.Stop();
  taken->Stop();
}

}  // namespace
}  // namespace torvane::orchestrator
