#include "detection/reputation.h"

#include <cmath>

#include <gtest/gtest.h>

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

TEST(ReputationTrackerTest, RecordAddsBySeverityWithinHundred) {
  base::ManualClock clock;
  ReputationTracker t(logging::Logger::Nop(), clock);
  t.RecordAttackSources({"192.0.2.1"}, 2);
  EXPECT_EQ(t.GetIPScore("192.0.2.1"), 20);
  t.RecordAttackSources({"192.0.2.2", "192.0.2.2"}, 4);  // listed twice, counted twice
  EXPECT_EQ(t.GetIPScore("192.0.2.2"), 60);
  t.RecordAttackSources({"192.0.2.2", "192.0.2.2"}, 100);
  EXPECT_EQ(t.GetIPScore("192.0.2.2"), 100);
  EXPECT_EQ(t.ExportIPs().at("192.0.2.2").AttackCount, 4);
  EXPECT_EQ(t.GetIPScore("192.0.2.9"), 0);
  EXPECT_EQ(t.GetIPScore("garbage"), 0);
}

TEST(ReputationTrackerTest, ScoresFadeByATenthPerWholeWeek) {
  struct Case {
    base::Duration age;
    double want;
  };
  const Case cases[] = {{6 * kDay, 50}, {7 * kDay, 45}, {15 * kDay, 50 * 0.81}, {-kDay, 50}};
  for (const auto& c : cases) {
    base::ManualClock clock;
    ReputationTracker t(logging::Logger::Nop(), clock);
    const base::Time last = clock.Now();
    // Imported as at the last attack, then the clock moves on.
    ASSERT_EQ(t.ImportIPs({{"192.0.2.1", {"192.0.2.1", 50, 1, last, last}}}), 1);
    clock.Set(last + c.age);
    EXPECT_NEAR(t.GetIPScore("192.0.2.1"), c.want, 1e-9) << base::FormatDuration(c.age);
  }
}

TEST(ReputationTrackerTest, ThresholdMultiplierAndTopOffenders) {
  base::ManualClock clock;
  ReputationTracker t(logging::Logger::Nop(), clock);
  const base::Time now = clock.Now();
  t.ImportIPs({{"192.0.2.1", {"192.0.2.1", 50, 1, now, now}},
               {"192.0.2.2", {"192.0.2.2", 100, 3, now, now}},
               {"192.0.2.3", {"192.0.2.3", 1, 1, now, now}},
               {"192.0.2.4", {"192.0.2.4", 0, 1, now, now}}});
  EXPECT_EQ(t.ThresholdMultiplier({}), 1);
  EXPECT_EQ(t.ThresholdMultiplier({"198.51.100.1", "198.51.100.2"}), 1);
  EXPECT_NEAR(t.ThresholdMultiplier({"192.0.2.1", "192.0.2.2", "198.51.100.1", "192.0.2.4"}), 0.7, 1e-12);

  auto top = t.TopOffenders(20);
  ASSERT_EQ(top.size(), 2u);  // a score of exactly 1 is left out
  EXPECT_EQ(top[0].IP, "192.0.2.2");
  EXPECT_EQ(top[1].IP, "192.0.2.1");
  EXPECT_EQ(t.TopOffenders(1).size(), 1u);
  EXPECT_TRUE(t.TopASNOffenders(10).empty());
}

// Imports come from peers: they must not be able to suppress detection or
// grow memory.
TEST(ReputationTrackerTest, ImportKeepsLocalKnowledgeAndRefusesBadEntries) {
  base::ManualClock clock;
  std::string logs;
  ReputationTracker t(logging::Logger(logging::Options{}, [&](std::string_view l) { logs += l; }), clock);
  t.RecordAttackSources({"192.0.2.1"}, 2);
  const base::Time now = clock.Now();
  struct Case {
    const char* name;
    std::string key;
    IPReputation r;
  };
  const Case refused[] = {
      {"NaN score", "198.51.100.1", {"198.51.100.1", std::nan(""), 1, now, now}},
      {"score above 100", "198.51.100.2", {"198.51.100.2", 101, 1, now, now}},
      {"negative score", "198.51.100.3", {"198.51.100.3", -5, 1, now, now}},
      {"future attack time", "198.51.100.4", {"198.51.100.4", 50, 1, now + 1s, now}},
      {"future first seen", "198.51.100.5", {"198.51.100.5", 50, 1, now, now + 1h}},
      {"negative count", "198.51.100.6", {"198.51.100.6", 50, -1, now, now}},
      {"not an address", "host.example", {"host.example", 50, 1, now, now}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(t.ImportIPs({{c.key, c.r}}), 0) << c.name;
  }
  EXPECT_EQ(t.Len(), 1);
  EXPECT_NE(logs.find("Refused imported reputations"), std::string::npos);
  // A known address keeps its own score and is not counted.
  EXPECT_EQ(t.ImportIPs({{"192.0.2.1", {"192.0.2.1", 90, 9, now, now}}}), 0);
  EXPECT_EQ(t.GetIPScore("192.0.2.1"), 20);

  // JSON form, the "sync_reputation" payload.
  const auto json = ReputationTableJson(t.ExportIPs());
  EXPECT_EQ(base::Dump(json),
            "{\"192.0.2.1\":{\"ip\":\"192.0.2.1\",\"score\":20,\"attack_count\":1,\"last_attack_at\":\"" +
                base::FormatRFC3339Nano(now) + "\",\"first_seen_at\":\"" + base::FormatRFC3339Nano(now) + "\"}}");
  EXPECT_EQ(ReputationTableFromJson(json), t.ExportIPs());
}

}  // namespace
}  // namespace torvane::detection
