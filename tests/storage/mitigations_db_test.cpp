#include "storage/mitigations_db.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class MitigationDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("m.db")};
  base::ManualClock clock_{base::FromCivilUTC(2025, 6, 1, 12, 0, 0)};
  MitigationDBStore store_{db_, clock_};

  models::MitigationAction mitigation(const std::string& id, base::Time created) {
    models::MitigationAction m;
    m.ID = id;
    m.AttackID = "att-" + id;
    m.TargetIP = "192.0.2.10";
    m.TargetCIDR = "192.0.2.10/32";
    m.Type = models::MitigationTypeNullRoute;
    m.Status = models::MitigationStatusActive;
    m.Protocol = "";
    m.DestPort = 0;
    m.EdgeName = "edge-1";
    m.CreatedAt = created;
    m.UpdatedAt = created;
    m.CreatedBy = "auto";
    return m;
  }

  static std::vector<std::string> ids(const std::vector<models::MitigationAction>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.ID);
    return out;
  }
};

TEST_F(MitigationDBStoreTest, SaveActiveUpsertsAndKeepsFirstCreationTime) {
  base::Time t0 = clock_.Now();
  models::MitigationAction m = mitigation("m1", t0);
  m.ExpiresAt = t0 + hours(1);
  m.RouterConfig = "{\"x\":1}";
  store_.SaveActive(m);
  EXPECT_EQ(store_.GetActive("m1"), m);

  models::MitigationAction changed = m;
  changed.CreatedAt = t0 + hours(5);
  changed.UpdatedAt = t0 + minutes(1);
  changed.Type = models::MitigationTypeFilter;
  changed.SourceIP = "198.51.100.7";
  changed.ExpiresAt.reset();
  changed.LastError = "boom";
  changed.RetryCount = 2;
  changed.SourceIPs = {"198.51.100.7", "198.51.100.8"};
  changed.Global = true;
  store_.SaveActive(changed);

  models::MitigationAction want = changed;
  want.CreatedAt = t0;
  EXPECT_EQ(store_.GetActive("m1"), want);
  EXPECT_EQ(store_.GetActive("nope"), std::nullopt);
}

TEST_F(MitigationDBStoreTest, MoveToHistoryEndsTheRowButKeepsItInHistory) {
  base::Time t0 = clock_.Now();
  models::MitigationAction m = mitigation("m1", t0);
  store_.SaveActive(m);
  clock_.Advance(minutes(10));
  models::MitigationAction ending = m;
  ending.RemovedAt = t0 - hours(100);  // replaced by the store
  ending.RemovalReason = "expired";
  store_.MoveToHistory(ending);

  EXPECT_EQ(store_.GetActive("m1"), std::nullopt);
  EXPECT_TRUE(store_.ListActive().empty());
  EXPECT_EQ(store_.CountActive(), 0);
  auto history = store_.GetHistory(t0, t0, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, models::MitigationStatusRemoved);
  EXPECT_EQ(history[0].RemovedAt, clock_.Now());
  EXPECT_EQ(history[0].RemovalReason, "expired");
  EXPECT_EQ(history[0].CreatedAt, t0);
}

TEST_F(MitigationDBStoreTest, ActiveQueriesSeeOnlyActiveRows) {
  base::Time t0 = clock_.Now();
  store_.SaveActive(mitigation("old", t0));
  store_.SaveActive(mitigation("new", t0 + minutes(1)));
  models::MitigationAction other = mitigation("other", t0 + minutes(2));
  other.TargetIP = "192.0.2.99";
  store_.SaveActive(other);
  models::MitigationAction failed = mitigation("failed", t0 + minutes(3));
  failed.Status = models::MitigationStatusFailed;
  store_.SaveActive(failed);

  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store_.ListActive()), (V{"other", "new", "old"}));
  auto byTarget = ids(store_.GetActiveByTargetIP("192.0.2.10"));
  std::sort(byTarget.begin(), byTarget.end());
  EXPECT_EQ(byTarget, (V{"new", "old"}));
  EXPECT_EQ(ids(store_.GetActiveByAttackID("att-new")), (V{"new"}));
  EXPECT_TRUE(store_.GetActiveByAttackID("att-failed").empty());
  EXPECT_EQ(store_.CountActive(), 3);

  store_.DeleteActive("failed");  // not active: stays
  store_.DeleteActive("old");
  EXPECT_EQ(ids(store_.GetHistory(t0, t0 + hours(1), -1)), (V{"failed", "other", "new"}));
}

TEST_F(MitigationDBStoreTest, HistoryRangeAndLimits) {
  base::Time t0 = clock_.Now();
  for (int i = 0; i < 5; ++i) store_.SaveActive(mitigation("m" + std::to_string(i), t0 + minutes(i)));
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store_.GetHistory(t0 + minutes(1), t0 + minutes(3), 10)), (V{"m3", "m2", "m1"}));
  EXPECT_EQ(ids(store_.GetHistory(t0, t0 + minutes(9), 2)), (V{"m4", "m3"}));
  EXPECT_TRUE(store_.GetHistory(t0, t0 + minutes(9), 0).empty());
  EXPECT_EQ(store_.GetHistory(t0, t0 + minutes(9), -1).size(), 5u);
}

TEST_F(MitigationDBStoreTest, ExpiryStatusAndCleanup) {
  base::Time t0 = clock_.Now();
  models::MitigationAction expired = mitigation("expired", t0 - hours(48));
  expired.ExpiresAt = t0 - minutes(1);
  models::MitigationAction later = mitigation("later", t0);
  later.ExpiresAt = t0 + minutes(1);
  models::MitigationAction never = mitigation("never", t0 - hours(47));
  models::MitigationAction ended = mitigation("ended", t0 - hours(48));
  ended.Status = models::MitigationStatusRemoved;
  ended.ExpiresAt = t0 - hours(40);
  models::MitigationAction recent = mitigation("recent", t0 - hours(1));
  recent.Status = models::MitigationStatusRemoved;
  for (const auto& m : {expired, later, never, ended, recent}) store_.SaveActive(m);

  EXPECT_EQ(ids(store_.GetExpired()), std::vector<std::string>{"expired"});

  clock_.Advance(minutes(3));
  store_.UpdateStatus("later", "failed");
  std::string updated = db_.WithConnection([](SQLite::Database& c) {
    return c.execAndGet("SELECT updated_at FROM mitigations WHERE id = 'later'").getString();
  });
  EXPECT_EQ(updated, "2025-06-01 12:03:00");

  // Only non-active rows older than the age go; "later" is failed but new.
  store_.CleanupOldHistory(hours(24));
  auto left = ids(store_.GetHistory(t0 - hours(100), t0 + hours(1), -1));
  EXPECT_EQ(left, (std::vector<std::string>{"later", "recent", "never", "expired"}));
}

TEST_F(MitigationDBStoreTest, UnreadableRowFailsTheList) {
  store_.SaveActive(mitigation("good", clock_.Now()));
  db_.Exec(
      "INSERT INTO mitigations (id, target_ip, status, created_at, protocol, edge_name) "
      "VALUES ('bad', '192.0.2.1', 'active', 'whenever', '', '')");
  EXPECT_THROW(store_.ListActive(), DBError);
  // NULLs in the optional texts read as empty.
  db_.Exec(
      "INSERT INTO mitigations (id, target_ip, status, protocol, edge_name) "
      "VALUES ('sparse', '192.0.2.2', 'active', '', '')");
  auto sparse = store_.GetActive("sparse");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->AttackID, "");
  EXPECT_EQ(sparse->ExpiresAt, std::nullopt);
  EXPECT_EQ(sparse->CreatedBy, "auto");
}

}  // namespace
}  // namespace torvane::storage
