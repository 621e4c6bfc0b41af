#include "storage/global_attacks_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;

class GlobalAttackDBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.EnsureTable(); }

  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("g.db")};
  GlobalAttackDBStore store_{db_};
  const base::Time t0_ = base::FromCivilUTC(2025, 6, 1, 12, 0, 0, 250000000);

  models::GlobalAttack attack(const std::string& id, base::Time first) {
    models::GlobalAttack g;
    g.ID = id;
    g.TargetIP = "192.0.2.10";
    g.Direction = "inbound";
    g.AttackType = "syn_flood";
    g.Status = models::GlobalAttackStatusActive;
    g.FirstDetected = first;
    g.LastUpdated = first + minutes(1);
    models::SensorReport r;
    r.SensorName = "edge-a";
    r.Region = "eu";
    r.AttackID = "att-a";
    r.CurrentPPS = 1000;
    r.CurrentBPS = 8000000;
    r.PeakPPS = 1500;
    r.PeakBPS = 9000000;
    r.Sources = 12;
    r.Confidence = 0.8;
    r.Status = "active";
    r.FirstSeen = first;
    r.LastSeen = first + minutes(1);
    g.SensorReports["edge-a"] = r;
    g.TotalPPS = 1000;
    g.TotalBPS = 8000000;
    g.PeakTotalPPS = 1500;
    g.PeakTotalBPS = 9000000;
    g.SensorCount = 1;
    return g;
  }
};

TEST_F(GlobalAttackDBStoreTest, FirstSaveStoresEveryMember) {
  models::GlobalAttack g = attack("g1", t0_);
  store_.SaveGlobalAttack(g);
  auto row = store_.GetGlobalAttack("g1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ID, "g1");
  EXPECT_EQ(row->TargetIP, "192.0.2.10");
  EXPECT_EQ(row->Direction, "inbound");
  EXPECT_EQ(row->AttackType, "syn_flood");
  EXPECT_EQ(row->Status, "active");
  EXPECT_EQ(row->FirstDetected, t0_);
  EXPECT_EQ(row->LastUpdated, t0_ + minutes(1));
  EXPECT_EQ(row->EndedAt, std::nullopt);
  EXPECT_EQ(base::Parse(row->SensorReports), g.ToJson()["sensor_reports"]);
  EXPECT_EQ(row->TotalPPS, 1000u);
  EXPECT_EQ(row->TotalBPS, 8000000u);
  EXPECT_EQ(row->PeakTotalPPS, 1500u);
  EXPECT_EQ(row->PeakTotalBPS, 9000000u);
  EXPECT_EQ(row->SensorCount, 1);
  EXPECT_EQ(store_.GetGlobalAttack("none"), std::nullopt);
}

TEST_F(GlobalAttackDBStoreTest, SecondSaveKeepsIdentityAndReplacesTheRest) {
  store_.SaveGlobalAttack(attack("g1", t0_));
  models::GlobalAttack later = attack("g1", t0_ + minutes(30));
  later.TargetIP = "192.0.2.99";
  later.Direction = "outbound";
  later.AttackType = "udp_flood";
  later.Status = models::GlobalAttackStatusEnded;
  later.LastUpdated = t0_ + minutes(40);
  later.EndedAt = t0_ + minutes(40);
  later.SensorReports["edge-b"] = later.SensorReports["edge-a"];
  later.SensorReports["edge-b"].SensorName = "edge-b";
  later.TotalPPS = 0;
  later.TotalBPS = 0;
  later.PeakTotalPPS = 2500;
  later.PeakTotalBPS = 17000000;
  later.SensorCount = 2;
  store_.SaveGlobalAttack(later);

  auto row = store_.GetGlobalAttack("g1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->TargetIP, "192.0.2.10");
  EXPECT_EQ(row->Direction, "inbound");
  EXPECT_EQ(row->AttackType, "syn_flood");
  EXPECT_EQ(row->FirstDetected, t0_);
  EXPECT_EQ(row->Status, "ended");
  EXPECT_EQ(row->LastUpdated, t0_ + minutes(40));
  EXPECT_EQ(row->EndedAt, t0_ + minutes(40));
  EXPECT_EQ(base::Parse(row->SensorReports), later.ToJson()["sensor_reports"]);
  EXPECT_EQ(row->TotalPPS, 0u);
  EXPECT_EQ(row->PeakTotalPPS, 2500u);
  EXPECT_EQ(row->PeakTotalBPS, 17000000u);
  EXPECT_EQ(row->SensorCount, 2);
}

TEST_F(GlobalAttackDBStoreTest, ListsAndLimits) {
  for (int i = 0; i < 4; ++i) {
    models::GlobalAttack g = attack("g" + std::to_string(i), t0_ + minutes(i));
    if (i == 1) g.Status = models::GlobalAttackStatusEnded;
    store_.SaveGlobalAttack(g);
  }
  auto ids = [](const std::vector<GlobalAttackRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store_.ListActiveGlobalAttacks()), (V{"g3", "g2", "g0"}));
  EXPECT_EQ(ids(store_.ListGlobalAttacks(2)), (V{"g3", "g2"}));
  EXPECT_TRUE(store_.ListGlobalAttacks(0).empty());
  EXPECT_EQ(store_.ListGlobalAttacks(-1).size(), 4u);

  db_.Exec(
      "INSERT INTO global_attacks (id, target_ip, first_detected, last_updated) "
      "VALUES ('bad', '192.0.2.1', 'later', 'later')");
  EXPECT_THROW(store_.ListGlobalAttacks(-1), DBError);
}

TEST_F(GlobalAttackDBStoreTest, BadValuesAreRefusedAndNothingIsWritten) {
  base::Json j = attack("g1", t0_).ToJson();
  j["first_detected"] = "not a time";
  EXPECT_THROW(store_.SaveGlobalAttackJson(j), base::Error);
  base::Json k = attack("g2", t0_).ToJson();
  k["total_pps"] = -5;
  EXPECT_THROW(store_.SaveGlobalAttackJson(k), base::Error);
  EXPECT_TRUE(store_.ListGlobalAttacks(-1).empty());

  // An absent reports member is stored as "null".
  base::Json m = attack("g3", t0_).ToJson();
  m.erase("sensor_reports");
  store_.SaveGlobalAttackJson(m);
  EXPECT_EQ(store_.GetGlobalAttack("g3")->SensorReports, "null");
}

TEST(GlobalAttackTableTest, EnsureTableIsRepeatableAndReportsTableFailure) {
  torvane::testing::TempDir tmp;
  Database db(tmp.file("g.db"));
  GlobalAttackDBStore store(db);
  store.EnsureTable();
  store.EnsureTable();
  // An index holding the name makes the CREATE TABLE fail.
  Database other(tmp.file("v.db"));
  other.Exec("CREATE INDEX global_attacks ON whitelist(prefix)");
  GlobalAttackDBStore broken(other);
  try {
    broken.EnsureTable();
    FAIL() << "table created over a taken name";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create global_attacks table: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace torvane::storage
