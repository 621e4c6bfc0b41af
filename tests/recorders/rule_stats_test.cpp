// The rule-hit counter against a real SQLite file: its rows, the rules'
// running totals, its last flush at stop and its hourly roll-up.
#include "recorders/rule_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "storage/database.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/rules_db.h"

namespace torvane::recorders {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::string text;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { text += l; });
  }
};

class RuleHitCounterTest : public ::testing::Test {
 protected:
  RuleHitCounterTest()
      : db_(dir_.file("torvane.db")), rules_(db_), hits_(db_, clock_), counter_(hits_, log_.logger(), clock_) {
    clock_.Set(base::FromCivilUTC(2026, 3, 10, 12, 7, 30));
    for (const char* id : {"a", "b", "c"}) rules_.Save(rule(id));
  }
  std::vector<storage::RuleHitRecord> rows(const std::string& id) {
    return hits_.QueryByRule(id, "1m", clock_.Now() - 24h, clock_.Now() + 1h);
  }
  models::Rule stored(const std::string& id) { return *rules_.Get(id); }
  models::Rule rule(const std::string& id) {
    models::Rule r;
    r.ID = id;
    r.Name = "rule " + id;
    r.Action = "block";
    r.Direction = "both";
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = clock_.Now() + std::chrono::seconds(++created_);
    return r;
  }

  testing::TempDir dir_;
  storage::Database db_;
  storage::RuleDBStore rules_;
  base::ManualClock clock_;
  Captured log_;
  int created_ = 0;
  storage::RuleHitStatsDBStore hits_;
  RuleHitCounter counter_;
};

TEST_F(RuleHitCounterTest, OneRowPerMatchedRuleAMinute) {
  counter_.RecordMatch("c", 1, 1);
  counter_.flush();  // c matched in an earlier minute only
  clock_.Advance(1min);

  counter_.RecordMatch("a", 100, 6000);
  counter_.RecordMatch("a", 50, 3000);
  counter_.RecordMatch("b", 7, 700);
  counter_.RecordMatch("", 9, 9);  // no rule id: nothing
  counter_.flush();

  const auto a = rows("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 8, 0));  // the minute's start
  EXPECT_EQ(a[0].MatchCount, 2);
  EXPECT_EQ(a[0].MatchedPackets, 150u);
  EXPECT_EQ(a[0].MatchedOctets, 9000u);
  ASSERT_EQ(rows("b").size(), 1u);
  EXPECT_EQ(rows("b")[0].MatchCount, 1);
  EXPECT_EQ(rows("c").size(), 1u);  // only the earlier minute's

  EXPECT_EQ(stored("a").TotalMatches, 2);
  EXPECT_EQ(stored("a").TotalPackets, 150u);
  EXPECT_EQ(stored("a").TotalOctets, 9000u);
  ASSERT_TRUE(stored("a").LastMatchAt);
  EXPECT_EQ(*stored("a").LastMatchAt, base::FromCivilUTC(2026, 3, 10, 12, 8, 0));
  EXPECT_EQ(stored("c").TotalMatches, 1);

  // A minute without matches writes nothing and leaves the totals.
  clock_.Advance(1min);
  counter_.flush();
  EXPECT_EQ(rows("a").size(), 1u);
  EXPECT_EQ(stored("a").TotalMatches, 2);
}

TEST_F(RuleHitCounterTest, SecondFlushInAMinuteKeepsTheMinutesSum) {
  counter_.RecordMatch("a", 10, 100);
  counter_.flush();
  counter_.RecordMatch("a", 5, 50);
  counter_.flush();  // as the last flush at stop does
  const auto a = rows("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].MatchCount, 2);
  EXPECT_EQ(a[0].MatchedPackets, 15u);
  EXPECT_EQ(stored("a").TotalMatches, 2);
}

TEST_F(RuleHitCounterTest, StopFlushesOnceMore) {
  counter_.Start();
  counter_.RecordMatch("b", 3, 30);
  counter_.Stop();
  ASSERT_EQ(rows("b").size(), 1u);
  EXPECT_EQ(rows("b")[0].MatchedPackets, 3u);
  EXPECT_NE(log_.text.find("Rule hit counter started"), std::string::npos);
}

TEST_F(RuleHitCounterTest, ConcurrentMatchesAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kMatches = 5000;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) counter_.flush();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string id = t % 2 ? "a" : "b";
      for (int i = 0; i < kMatches; ++i) counter_.RecordMatch(id, 2, 20);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  flusher.join();
  counter_.flush();
  int64_t total = 0;
  uint64_t packets = 0;
  for (const char* id : {"a", "b"}) {
    for (const auto& r : rows(id)) {
      total += r.MatchCount;
      packets += r.MatchedPackets;
    }
  }
  EXPECT_EQ(total, kThreads * kMatches);
  EXPECT_EQ(packets, 2u * kThreads * kMatches);
  EXPECT_EQ(stored("a").TotalMatches + stored("b").TotalMatches, kThreads * kMatches);
}

TEST_F(RuleHitCounterTest, HourlyRollUp) {
  counter_.RecordMatch("a", 10, 100);
  counter_.flush();
  clock_.Advance(1min);
  counter_.RecordMatch("a", 20, 200);
  counter_.flush();
  clock_.Advance(25h);
  counter_.downsample();
  EXPECT_TRUE(rows("a").empty());
  const auto fives = hits_.QueryByRule("a", "5m", clock_.Now() - 48h, clock_.Now());
  ASSERT_EQ(fives.size(), 1u);
  EXPECT_EQ(fives[0].MatchCount, 2);
  EXPECT_EQ(fives[0].MatchedPackets, 30u);
}

}  // namespace
}  // namespace torvane::recorders
