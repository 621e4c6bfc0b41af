#include "mesh/correlator.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "mesh/node.h"

namespace torvane::mesh {
namespace {

struct MemoryStore : storage::GlobalAttackStorer {
  void SaveGlobalAttack(const models::GlobalAttack& a) override {
    std::lock_guard lk(mu);
    rows[a.ID] = a;
    ++saves;
  }
  std::mutex mu;
  std::map<std::string, models::GlobalAttack> rows;
  int saves = 0;
};

class CorrelatorTest : public ::testing::Test {
 protected:
  CorrelatorTest()
      : logger(logging::Options{logging::Level::Debug},
               [this](std::string_view l) {
                 std::lock_guard lk(mu);
                 lines.emplace_back(l);
               }),
        node("controller", RoleController, config::MeshConfig{}, logger),
        corr(node, &store, logger, clock) {}

  MeshMessage msg(const char* type, const std::string& sensor, const std::string& target, uint64_t pps, uint64_t peak,
                  const std::string& status = "active") {
    AttackBroadcast b;
    b.AttackID = sensor + "-att";
    b.TargetIP = target;
    b.Direction = "inbound";
    b.AttackType = "syn_flood";
    b.Status = status;
    b.CurrentPPS = pps;
    b.CurrentBPS = pps * 800;
    b.PeakPPS = peak;
    b.PeakBPS = peak * 800;
    b.SensorName = sensor;
    b.SensorRegion = "eu";
    b.DetectedAt = clock.Now();
    return NewMeshMessage(type, sensor, b.ToJson(), clock);
  }
  int count(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : lines)
      if (l.find("\"msg\":\"" + text + "\"") != std::string::npos) ++n;
    return n;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  base::ManualClock clock;
  logging::Logger logger;
  MemoryStore store;
  Node node;
  AttackCorrelator corr;
};

TEST_F(CorrelatorTest, TwoSensorsOneGlobalAttackWithSummedTotals) {
  corr.HandleAttackDetected(msg("attack_detected", "a", "203.0.113.1", 100000, 150000));
  corr.HandleAttackDetected(msg("attack_detected", "b", "203.0.113.1", 50000, 50000));
  auto g = corr.GetGlobalAttacks();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].SensorCount, 2);
  EXPECT_EQ(g[0].TotalPPS, 150000u);
  EXPECT_EQ(count("New global attack detected"), 1);
  EXPECT_EQ(count("Sensor joined global attack"), 1);
  EXPECT_EQ(store.rows.at(g[0].ID).SensorCount, 2);
}

TEST_F(CorrelatorTest, PeaksNeverFallAndEndedReportsLeaveTheTotals) {
  corr.HandleAttackDetected(msg("attack_detected", "a", "t", 100000, 150000));
  corr.HandleAttackUpdated(msg("attack_updated", "a", "t", 80000, 120000));
  corr.HandleAttackDetected(msg("attack_detected", "b", "t", 30000, 30000));
  auto g = corr.GetGlobalAttacks().at(0);
  EXPECT_EQ(g.SensorReports.at("a").PeakPPS, 150000u);
  EXPECT_EQ(g.SensorReports.at("a").CurrentPPS, 80000u);
  EXPECT_EQ(g.TotalPPS, 110000u);
  std::string id = g.ID;

  corr.HandleAttackEnded(msg("attack_ended", "a", "t", 0, 0, "ended"));
  g = corr.GetGlobalAttacks().at(0);
  EXPECT_EQ(g.Status, "active");
  EXPECT_EQ(g.TotalPPS, 30000u);
  EXPECT_EQ(g.SensorCount, 2);

  corr.HandleAttackEnded(msg("attack_ended", "b", "t", 0, 0, "ended"));
  EXPECT_TRUE(corr.GetGlobalAttacks().empty());
  const auto& row = store.rows.at(id);
  EXPECT_EQ(row.Status, "ended");
  EXPECT_TRUE(row.EndedAt.has_value());
  EXPECT_EQ(row.TotalPPS, 0u);
  EXPECT_EQ(row.PeakTotalPPS, 110000u);
  EXPECT_EQ(count("Global attack ended (all sensors clear)"), 1);

  // The target is free again: a new id.
  corr.HandleAttackDetected(msg("attack_detected", "a", "t", 1000, 1000));
  EXPECT_NE(corr.GetGlobalAttacks().at(0).ID, id);
}

TEST_F(CorrelatorTest, UpdateForUnknownTargetStartsAGlobalAttack) {
  corr.HandleAttackUpdated(msg("attack_updated", "a", "198.51.100.7", 5000, 5000));
  auto g = corr.GetGlobalAttacks();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].TargetIP, "198.51.100.7");
  EXPECT_EQ(g[0].SensorCount, 1);
}

TEST_F(CorrelatorTest, EndFromSensorWithoutReportChangesNothing) {
  corr.HandleAttackDetected(msg("attack_detected", "a", "t", 100, 100));
  corr.HandleAttackEnded(msg("attack_ended", "b", "t", 0, 0, "ended"));
  auto g = corr.GetGlobalAttacks();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].SensorCount, 1);
  EXPECT_EQ(g[0].SensorReports.count("b"), 0u);
  corr.HandleAttackEnded(msg("attack_ended", "a", "unknown", 0, 0, "ended"));  // no global attack: nothing
  EXPECT_EQ(corr.GetGlobalAttacks().size(), 1u);
}

TEST_F(CorrelatorTest, MalformedBroadcastsAreDropped) {
  MeshMessage bad = NewMeshMessage("attack_detected", "a", base::Json::parse("{\"current_pps\":\"many\"}"), clock);
  corr.HandleAttackDetected(bad);
  corr.HandleAttackUpdated(bad);
  corr.HandleAttackEnded(bad);
  corr.HandleAttackDetected(NewMeshMessage("attack_detected", "a", base::Json::object(), clock));  // no target
  EXPECT_TRUE(corr.GetGlobalAttacks().empty());
  EXPECT_EQ(count("Failed to decode attack broadcast"), 2);
}

TEST_F(CorrelatorTest, TablesAreCapped) {
  for (size_t i = 0; i < AttackCorrelator::kMaxGlobalAttacks + 5; ++i)
    corr.HandleAttackDetected(msg("attack_detected", "a", "t" + std::to_string(i), 1, 1));
  EXPECT_EQ(corr.GetGlobalAttacks().size(), AttackCorrelator::kMaxGlobalAttacks);
  for (size_t i = 0; i < AttackCorrelator::kMaxSensorReports + 5; ++i)
    corr.HandleAttackUpdated(msg("attack_updated", "s" + std::to_string(i), "t0", 1, 1));
  for (auto& g : corr.GetGlobalAttacks())
    if (g.TargetIP == "t0") {
      EXPECT_EQ(g.SensorReports.size(), AttackCorrelator::kMaxSensorReports);
    }
}

}  // namespace
}  // namespace torvane::mesh
