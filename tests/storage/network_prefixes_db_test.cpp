#include "storage/network_prefixes_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;

class NetworkPrefixDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("n.db")};
  NetworkPrefixDBStore store_{db_};
  const base::Time t0_ = base::FromCivilUTC(2025, 3, 1, 8, 0, 0);

  models::NetworkPrefix prefix(const std::string& id, const std::string& text, base::Time t) {
    models::NetworkPrefix p;
    p.ID = id;
    p.Prefix = text;
    p.Name = "name-" + id;
    p.Description = "desc-" + id;
    p.AutoProtect = true;
    p.CreatedAt = t;
    p.UpdatedAt = t;
    return p;
  }
};

TEST_F(NetworkPrefixDBStoreTest, SaveByIdByPrefixOrInsert) {
  store_.Save(prefix("a", "10.0.0.0/8", t0_));
  EXPECT_EQ(store_.Get("a"), prefix("a", "10.0.0.0/8", t0_));

  // A new id with a stored prefix updates that row and keeps its id.
  models::NetworkPrefix same = prefix("b", "10.0.0.0/8", t0_ + minutes(5));
  same.AutoProtect = false;
  store_.Save(same);
  EXPECT_EQ(store_.Count(), 1);
  EXPECT_EQ(store_.Get("b"), std::nullopt);
  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Name, "name-b");
  EXPECT_EQ(a->Description, "desc-b");
  EXPECT_FALSE(a->AutoProtect);
  EXPECT_EQ(a->CreatedAt, t0_);
  EXPECT_EQ(a->UpdatedAt, t0_ + minutes(5));

  // An existing id with another prefix moves that row.
  store_.Save(prefix("a", "172.16.0.0/12", t0_ + minutes(9)));
  EXPECT_EQ(store_.GetByPrefix("10.0.0.0/8"), std::nullopt);
  EXPECT_EQ(store_.GetByPrefix("172.16.0.0/12")->ID, "a");

  // Moving onto a prefix another row holds fails on its uniqueness.
  store_.Save(prefix("c", "192.0.2.0/24", t0_));
  EXPECT_THROW(store_.Save(prefix("c", "172.16.0.0/12", t0_)), DBError);
  EXPECT_EQ(store_.Get("c")->Prefix, "192.0.2.0/24");

  auto list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Prefix, "172.16.0.0/12");
  EXPECT_EQ(list[1].Prefix, "192.0.2.0/24");
  store_.Delete("a");
  store_.Delete("missing");
  EXPECT_EQ(store_.Count(), 1);
}

TEST_F(NetworkPrefixDBStoreTest, UnreadableTimesReadAsZeroAndAutoProtectIsNonZero) {
  db_.Exec(
      "INSERT INTO network_prefixes (id, prefix, name, auto_protect, created_at, updated_at) "
      "VALUES ('x', '10.0.0.0/8', 'n', 7, 'garbage', '2025-01-01 00:00:00')");
  auto x = store_.Get("x");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->CreatedAt, base::kZeroTime);
  EXPECT_EQ(x->UpdatedAt, base::FromCivilUTC(2025, 1, 1));
  EXPECT_TRUE(x->AutoProtect);
}

TEST_F(NetworkPrefixDBStoreTest, ContainsIP) {
  store_.Save(prefix("a", "10.0.0.0/8", t0_));
  store_.Save(prefix("b", "2001:db8::/32", t0_));
  store_.Save(prefix("c", "192.0.2.1", t0_));  // no length: never matches
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},   {"11.0.0.1", false},  {"2001:db8::1", true},
      {"192.0.2.1", false}, {"not-an-ip", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.ContainsIP(c.ip), c.want) << c.ip;
  // A text that is no address needs no database at all.
  db_.Close();
  EXPECT_FALSE(store_.ContainsIP("nope"));
  EXPECT_THROW(store_.ContainsIP("10.1.2.3"), DBError);
}

}  // namespace
}  // namespace torvane::storage
