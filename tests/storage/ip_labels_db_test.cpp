#include "storage/ip_labels_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::seconds;

class IPLabelDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("l.db")};
  base::ManualClock clock_;
  IPLabelDBStore store_{db_, clock_};

  models::IPLabel label(const std::string& id, const std::string& prefix, const std::string& name) {
    models::IPLabel l;
    l.ID = id;
    l.IPPrefix = prefix;
    l.Name = name;
    l.Color = "#00ff00";
    l.CreatedAt = clock_.Now();
    l.UpdatedAt = clock_.Now();
    return l;
  }

  std::string resolved(const std::string& ip) {
    auto l = store_.ResolveLabel(ip);
    return l ? l->Name : "<none>";
  }
};

TEST_F(IPLabelDBStoreTest, ResolvesTheMostSpecificPrefix) {
  store_.Save(label("1", "10.0.0.0/8", "corp"));
  store_.Save(label("2", "10.1.0.0/16", "lab"));
  store_.Save(label("3", "192.0.2.5", "router"));
  store_.Save(label("4", "10.1.0.0/16x", "broken"));
  store_.Save(label("5", "2001:db8::/32", "v6"));
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "lab"},     {"10.2.0.1", "corp"},  {"192.0.2.5", "router"},
      {"192.0.2.6", "<none>"}, {"2001:db8::1", "v6"}, {"junk", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.ip), c.want) << c.ip;

  auto batch = store_.ResolveBatch({"10.1.2.3", "10.9.9.9", "8.8.8.8"});
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.at("10.1.2.3").Name, "lab");
  EXPECT_EQ(batch.at("10.9.9.9").Name, "corp");
  EXPECT_TRUE(store_.ResolveBatch({}).empty());
}

TEST_F(IPLabelDBStoreTest, CacheLivesThirtySecondsAndIsDroppedByTheStore) {
  store_.Save(label("1", "10.0.0.0/8", "corp"));
  EXPECT_EQ(resolved("10.1.2.3"), "corp");

  // Written behind the store's back: seen only once the cache is 30 s old.
  db_.Exec(
      "INSERT INTO ip_labels (id, ip_prefix, name, created_at, updated_at) VALUES "
      "('2', '10.1.0.0/16', 'lab', '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  clock_.Advance(seconds(29));
  EXPECT_EQ(resolved("10.1.2.3"), "corp");
  clock_.Advance(seconds(1));
  EXPECT_EQ(resolved("10.1.2.3"), "lab");

  // Through the store: seen at once.
  store_.Save(label("3", "10.1.2.0/24", "rack"));
  EXPECT_EQ(resolved("10.1.2.3"), "rack");
  store_.Delete("3");
  EXPECT_EQ(resolved("10.1.2.3"), "lab");
}

TEST_F(IPLabelDBStoreTest, ResolutionNeverFails) {
  store_.Save(label("1", "10.0.0.0/8", "corp"));
  db_.Close();
  clock_.Advance(seconds(31));
  EXPECT_EQ(store_.ResolveLabel("10.1.2.3"), std::nullopt);
  EXPECT_TRUE(store_.ResolveBatch({"10.1.2.3"}).empty());
}

TEST_F(IPLabelDBStoreTest, SaveUpsertsByIdAndListsByName) {
  store_.Save(label("1", "10.0.0.0/8", "zeta"));
  store_.Save(label("2", "11.0.0.0/8", "alpha"));
  models::IPLabel changed = label("1", "12.0.0.0/8", "mid");
  changed.CreatedAt = clock_.Now() + seconds(500);
  store_.Save(changed);
  auto one = store_.Get("1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->IPPrefix, "12.0.0.0/8");
  EXPECT_EQ(one->CreatedAt, clock_.Now());
  EXPECT_EQ(store_.GetByPrefix("11.0.0.0/8")->ID, "2");
  EXPECT_EQ(store_.GetByPrefix("10.0.0.0/8"), std::nullopt);
  EXPECT_THROW(store_.Save(label("3", "11.0.0.0/8", "dup")), DBError);
  db_.Exec("INSERT INTO ip_labels (id, ip_prefix, name, created_at) VALUES ('4', '13.0.0.0/8', 'bad', 'x')");
  auto list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(list[1].Name, "mid");
}

}  // namespace
}  // namespace torvane::storage
