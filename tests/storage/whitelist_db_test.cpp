#include "storage/whitelist_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;

class WhitelistDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("w.db")};
  WhitelistDBStore store_{db_};
  const base::Time t0_ = base::FromCivilUTC(2025, 3, 1, 8, 0, 0);

  void save(const std::string& id, const std::string& prefix, base::Time t) {
    models::WhitelistEntry e;
    e.ID = id;
    e.Prefix = prefix;
    e.Description = "d-" + id;
    e.CreatedAt = t;
    e.UpdatedAt = t;
    store_.Save(e);
  }
};

TEST_F(WhitelistDBStoreTest, SaveReplacesSameIdOrSamePrefix) {
  save("a", "10.0.0.0/8", t0_);
  save("b", "10.0.0.0/8", t0_ + minutes(1));  // same prefix, new id
  auto list = store_.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "b");
  save("b", "192.0.2.0/24", t0_ + minutes(2));  // same id, new prefix
  list = store_.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Prefix, "192.0.2.0/24");
  EXPECT_EQ(store_.Get("a"), std::nullopt);
  EXPECT_EQ(store_.Get("b")->CreatedAt, t0_ + minutes(2));
}

TEST_F(WhitelistDBStoreTest, ListNewestFirstSkippingUnreadableRows) {
  save("old", "10.0.0.0/8", t0_);
  save("new", "11.0.0.0/8", t0_ + minutes(1));
  db_.Exec("INSERT INTO whitelist (id, prefix, created_at) VALUES ('bad', '12.0.0.0/8', 'x')");
  auto list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "new");
  EXPECT_EQ(list[1].ID, "old");
  store_.Delete("new");
  EXPECT_EQ(store_.List().size(), 1u);
}

TEST_F(WhitelistDBStoreTest, ContainsByCidrOrExactAddress) {
  save("net", "10.0.0.0/8", t0_);
  save("host", "192.0.2.1", t0_);
  save("v6", "2001:db8::/48", t0_);
  save("junk", "example.org", t0_);
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.2.3.4", true},     {"192.0.2.1", true},    {"192.0.2.2", false}, {"2001:db8::5", true},
      {"2001:db9::5", false}, {"example.org", false}, {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.Contains(c.ip), c.want) << c.ip;
}

}  // namespace
}  // namespace torvane::storage
