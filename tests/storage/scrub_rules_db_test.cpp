#include "storage/scrub_rules_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;

class ScrubRuleDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("s.db")};
  base::ManualClock clock_{base::FromCivilUTC(2025, 6, 1, 12, 0, 0)};
  ScrubRuleDBStore store_{db_, clock_};

  models::ScrubRule rule(const std::string& id, base::Time created) {
    models::ScrubRule r;
    r.ID = id;
    r.AttackID = "att-1";
    r.TargetIP = "192.0.2.10";
    r.VectorType = models::AttackTypeDNSAmplification;
    r.Protocol = "udp";
    r.SourcePort = 53;
    r.Action = models::ScrubActionRateLimit;
    r.RateLimitBps = 1000000;
    r.RateLimitPps = 1000;
    r.RuleName = "scrub-" + id;
    r.PathUUID = "uuid-" + id;
    r.Status = models::ScrubStatusActive;
    r.CreatedAt = created;
    r.UpdatedAt = created;
    r.ExpiresAt = created + minutes(30);
    r.RefreshedAt = created;
    return r;
  }

  static std::vector<std::string> ids(const std::vector<models::ScrubRule>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.ID);
    return out;
  }
};

TEST_F(ScrubRuleDBStoreTest, SaveUpdateAndDuplicate) {
  base::Time t0 = clock_.Now();
  models::ScrubRule r = rule("r1", t0);
  store_.Save(r);
  EXPECT_EQ(store_.ListActive(), std::vector<models::ScrubRule>{r});
  EXPECT_THROW(store_.Save(r), DBError);

  models::ScrubRule changed = r;
  changed.CreatedAt = t0 + minutes(99);
  changed.Status = models::ScrubStatusRemoved;
  changed.RefreshedAt = t0 + minutes(5);
  changed.SourceIP = "198.51.100.1";
  store_.Update(changed);
  auto byAttack = store_.ListByAttack("att-1");
  ASSERT_EQ(byAttack.size(), 1u);
  models::ScrubRule want = changed;
  want.CreatedAt = t0;
  EXPECT_EQ(byAttack[0], want);
  EXPECT_TRUE(store_.ListActive().empty());
}

TEST_F(ScrubRuleDBStoreTest, ListsFilterAndOrder) {
  base::Time t0 = clock_.Now();
  store_.Save(rule("a", t0));
  store_.Save(rule("b", t0 + minutes(1)));
  models::ScrubRule other = rule("c", t0 + minutes(2));
  other.TargetIP = "192.0.2.20";
  other.AttackID = "att-2";
  store_.Save(other);
  models::ScrubRule removed = rule("d", t0 + minutes(3));
  removed.Status = models::ScrubStatusRemoved;
  store_.Save(removed);

  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store_.ListActive()), (V{"c", "b", "a"}));
  EXPECT_EQ(ids(store_.ListByAttack("att-1")), (V{"d", "b", "a"}));
  EXPECT_EQ(ids(store_.ListByTarget("192.0.2.10")), (V{"b", "a"}));
  store_.Delete("b");
  EXPECT_EQ(ids(store_.ListByTarget("192.0.2.10")), (V{"a"}));
}

TEST_F(ScrubRuleDBStoreTest, ExpiryZeroTimeAndNullRows) {
  base::Time t0 = clock_.Now();
  models::ScrubRule unset = rule("unset", t0);
  unset.ExpiresAt = base::kZeroTime;
  models::ScrubRule soon = rule("soon", t0);
  soon.ExpiresAt = t0 - minutes(1);
  models::ScrubRule later = rule("later", t0);
  later.ExpiresAt = t0 + minutes(10);
  models::ScrubRule gone = rule("gone", t0);
  gone.ExpiresAt = t0 - minutes(5);
  gone.Status = models::ScrubStatusRemoved;
  for (const auto& r : {later, soon, unset, gone}) store_.Save(r);
  db_.Exec(
      "INSERT INTO scrub_rules (id, attack_id, target_ip, vector_type, rule_name, created_at) "
      "VALUES ('nullexp', 'att-1', '192.0.2.10', 'syn_flood', 'n', '2025-06-01 13:00:00')");

  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store_.GetExpired()), (V{"unset", "soon"}));
  clock_.Advance(minutes(11));
  EXPECT_EQ(ids(store_.GetExpired()), (V{"unset", "soon", "later"}));
  // The row with a NULL expiry is in no list.
  for (const auto& list : {store_.ListActive(), store_.ListByAttack("att-1"), store_.ListByTarget("192.0.2.10")}) {
    for (const auto& r : list) EXPECT_NE(r.ID, "nullexp");
  }
  EXPECT_EQ(store_.ListActive().size(), 3u);
}

}  // namespace
}  // namespace torvane::storage
