#include "storage/protected_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

class ProtectedDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("p.db")};
  ProtectedDBStore store_{db_};

  void save(const std::string& id, const std::string& prefix, const std::string& mode) {
    models::ProtectedPrefix p;
    p.ID = id;
    p.Prefix = prefix;
    p.CustomerID = "cust-" + id;
    p.CustomerName = "Customer " + id;
    p.ProtectionMode = mode;
    store_.Save(p);
  }

  std::string idFor(const std::string& text) {
    auto p = store_.GetByIP(text);
    return p ? p->ID : "<none>";
  }
};

TEST_F(ProtectedDBStoreTest, GetByIPPicksExactThenHostThenLongestContaining) {
  save("wide", "10.0.0.0/8", "none");
  save("narrow", "10.1.0.0/16", "scrub");
  save("host", "192.0.2.7/32", "standard");
  save("v6host", "2001:db8::7/128", "standard");
  save("v6net", "2001:db8::/32", "none");
  save("own16", "10.0.0.0/16", "none");
  save("cust24", "10.0.5.0/24", "scrub");
  save("bare", "198.51.100.9", "standard");  // not CIDR: found only by its exact text

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"10.0.0.0/8", "wide"},     // exact text
      {"192.0.2.7", "host"},      // text + "/32"
      {"2001:db8::7", "v6host"},  // by containment: /128 beats /32
      {"2001:db8::8", "v6net"},
      {"10.1.2.3", "narrow"},  // /16 inside /8
      {"10.0.5.5", "cust24"},  // customer /24 inside an own /16 and /8
      {"10.0.6.1", "own16"},
      {"10.200.0.1", "wide"},
      {"10.0.0.0/24", "<none>"},  // a prefix that is not
                                  // stored, and no address
      {"198.51.100.9", "bare"},
      {"198.51.100.10", "<none>"},
      {"not-an-ip", "<none>"},
      {"11.0.0.1", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(idFor(c.text), c.want) << c.text;
}

TEST_F(ProtectedDBStoreTest, EquallyLongPrefixesGoToTheFirstInTextOrder) {
  // An IPv4-mapped /120 acts as the same IPv4 /24 as the plain one; the
  // plain text sorts first although it was saved second.
  save("mapped", "::ffff:192.0.2.0/120", "scrub");
  save("plain", "192.0.2.0/24", "standard");
  EXPECT_EQ(idFor("192.0.2.77"), "plain");
}

TEST_F(ProtectedDBStoreTest, CacheIsDroppedBySaveAndDelete) {
  save("a", "10.0.0.0/8", "standard");
  EXPECT_EQ(idFor("10.9.9.9"), "a");  // builds the cache
  save("b", "10.9.0.0/16", "scrub");
  EXPECT_EQ(idFor("10.9.9.9"), "b");
  store_.Delete("b");
  EXPECT_EQ(idFor("10.9.9.9"), "a");
  // A change of prefix through Save moves the match too.
  save("a", "172.16.0.0/12", "standard");
  EXPECT_EQ(idFor("10.9.9.9"), "<none>");
  EXPECT_EQ(idFor("172.16.1.1"), "a");
}

// The change listener hears every successful change, after it is stored
// (so it reads the new list), and no failed one.
TEST_F(ProtectedDBStoreTest, ChangeListenerFollowsEverySuccessfulChange) {
  std::vector<size_t> heard;  // the stored count at each call
  store_.SetChangeListener([&] { heard.push_back(store_.List().size()); });
  save("a", "10.0.0.0/8", "standard");
  save("b", "192.0.2.0/24", "scrub");
  save("a", "10.0.0.0/9", "none");                            // an update by id
  EXPECT_THROW(save("c", "192.0.2.0/24", "scrub"), DBError);  // prefix taken
  store_.Delete("b");
  store_.Delete("missing");  // deleting nothing still succeeds
  EXPECT_EQ(heard, (std::vector<size_t>{1, 2, 2, 1, 1}));
}

TEST_F(ProtectedDBStoreTest, ProtectionModeAndIsProtected) {
  save("none", "10.0.0.0/16", "none");
  save("std", "10.1.0.0/16", "standard");
  save("scrub", "10.2.0.0/16", "scrub");
  struct Case {
    const char* ip;
    const char* mode;
    bool isProtected;
  } cases[] = {
      {"10.0.0.1", "none", false},
      {"10.1.0.1", "standard", true},
      {"10.2.0.1", "scrub", true},
      {"10.3.0.1", "none", false},
  };
  for (const auto& c : cases) {
    std::string err = "unset";
    EXPECT_EQ(store_.GetProtectionMode(c.ip, &err), c.mode) << c.ip;
    EXPECT_EQ(err, "") << c.ip;
    EXPECT_EQ(store_.IsProtected(c.ip), c.isProtected) << c.ip;
  }
  // A failing lookup answers "none" and hands the failure out.
  db_.Close();
  std::string err;
  EXPECT_EQ(store_.GetProtectionMode("10.1.0.1", &err), "none");
  EXPECT_NE(err, "");
  EXPECT_FALSE(store_.IsProtected("10.1.0.1"));
}

TEST_F(ProtectedDBStoreTest, SaveUpsertsByIdAndRefusesATakenPrefix) {
  save("a", "10.0.0.0/8", "none");
  save("b", "192.0.2.0/24", "none");
  std::string createdBefore = db_.WithConnection([](SQLite::Database& c) {
    return c.execAndGet("SELECT created_at FROM protected_ips WHERE id = 'a'").getString();
  });
  save("a", "10.0.0.0/9", "scrub");
  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Prefix, "10.0.0.0/9");
  EXPECT_EQ(a->ProtectionMode, "scrub");
  std::string createdAfter = db_.WithConnection([](SQLite::Database& c) {
    return c.execAndGet("SELECT created_at FROM protected_ips WHERE id = 'a'").getString();
  });
  EXPECT_EQ(createdAfter, createdBefore);

  try {
    save("c", "192.0.2.0/24", "scrub");
    FAIL() << "taken prefix accepted";
  } catch (const DBError& e) {
    EXPECT_TRUE(e.IsUniqueConstraint());
  }
  EXPECT_EQ(store_.Count(), 2);
  EXPECT_TRUE(store_.Exists("a"));
  EXPECT_FALSE(store_.Exists("c"));
  EXPECT_EQ(store_.Get("c"), std::nullopt);
}

TEST_F(ProtectedDBStoreTest, ListsInPrefixTextOrderAndNullTextsReadEmpty) {
  save("x", "192.0.2.0/24", "none");
  save("y", "10.0.0.0/8", "none");
  db_.Exec("INSERT INTO protected_ips (id, ip_prefix) VALUES ('z', '172.16.0.0/12')");
  auto list = store_.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Prefix, "10.0.0.0/8");
  EXPECT_EQ(list[1].Prefix, "172.16.0.0/12");
  EXPECT_EQ(list[1].CustomerID, "");
  EXPECT_EQ(list[1].ProtectionMode, "none");
  EXPECT_EQ(list[2].Prefix, "192.0.2.0/24");
  EXPECT_EQ(store_.ListByCustomer("cust-x").size(), 1u);
  EXPECT_TRUE(store_.ListByCustomer("nobody").empty());

  db_.Exec("INSERT INTO protected_ips (id, ip_prefix, created_at) VALUES ('bad', '1.0.0.0/8', 'x')");
  EXPECT_THROW(store_.List(), DBError);
  // A cache that cannot be built fails the lookup and is tried again later.
  EXPECT_THROW(store_.GetByIP("10.1.1.1"), DBError);
  store_.Delete("bad");
  EXPECT_EQ(idFor("10.1.1.1"), "y");
}

}  // namespace
}  // namespace torvane::storage
