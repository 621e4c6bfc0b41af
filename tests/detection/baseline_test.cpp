#include "detection/baseline.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace torvane::detection {
namespace {

const TrafficKey kKey{"10.0.0.1", ipfix::FlowDirection::Inbound};

// The effective alpha of an update, recovered from the mean's move:
// new = a*x + (1-a)*old, so a = (new-old)/(x-old).
double effectiveAlpha(BaselineTracker& t, const TrafficKey& key, double x) {
  const double old = t.Get(key)->PacketRate.Mean;
  const double now = t.UpdateWithAlpha(key, x, x, x, x, 0.05).PacketRate.Mean;
  return (now - old) / (x - old);
}

TEST(BaselineTrackerTest, WarmUpAlphaFallsLinearlyToConfiguredAlpha) {
  struct Case {
    int64_t samplesBefore;
    double alpha;
  };
  const Case cases[] = {{1, 0.4925}, {30, 0.275}, {59, 0.0575}, {60, 0.05}, {200, 0.05}};
  for (const auto& c : cases) {
    base::ManualClock clock;
    BaselineTracker t(0.05, 60, clock);
    for (int64_t i = 0; i < c.samplesBefore; ++i) t.UpdateWithAlpha(kKey, 100, 100, 100, 100, 0.05);
    EXPECT_NEAR(effectiveAlpha(t, kKey, 1100), c.alpha, 1e-9) << "after " << c.samplesBefore << " samples";
  }
}

// Counts in imported baselines come from files and other nodes.
TEST(BaselineTrackerTest, ImportedSampleCountsStayInRange) {
  struct Case {
    int64_t samples;
    double alpha;
    int64_t samplesAfter;
  };
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), 0.05, std::numeric_limits<int64_t>::max()},  // no overflow
      {-1000, 0.5, -999},  // learns no faster than a new baseline
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    BaselineTracker t(0.05, 60, clock);
    Baseline imported;
    imported.PacketRate = {100, 1, c.samples};
    t.ImportBaselines({{kKey, imported}});
    EXPECT_NEAR(effectiveAlpha(t, kKey, 1100), c.alpha, 1e-9) << c.samples;
    EXPECT_EQ(t.Get(kKey)->PacketRate.Samples, c.samplesAfter);
  }
}

TEST(BaselineTrackerTest, FirstUpdateSetsMeansThenVarianceFollowsTheRule) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  Baseline b = t.UpdateWithAlpha(kKey, 1000, 64000, 12, 64, 0.05);
  EXPECT_EQ(b.PacketRate.Mean, 1000);
  EXPECT_EQ(b.PacketRate.Variance, 0);
  EXPECT_EQ(b.UniqueCounters.Mean, 12);
  EXPECT_EQ(b.PacketRate.Samples, 1);
  EXPECT_EQ(b.AvgPacketSize.Samples, 1);

  Baseline before;
  b = t.UpdateWithAlpha(kKey, 2000, 64000, 12, 64, 0.05, &before);
  EXPECT_EQ(before.PacketRate.Mean, 1000);
  const double a = 0.4925;
  EXPECT_NEAR(b.PacketRate.Mean, a * 2000 + (1 - a) * 1000, 1e-9);
  EXPECT_NEAR(b.PacketRate.Variance, (1 - a) * (0 + a * 1000.0 * 1000.0), 1e-6);
  EXPECT_EQ(b.PacketRate.Samples, 2);
}

TEST(BaselineTrackerTest, FrozenBaselineIgnoresUpdatesAndEviction) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  t.UpdateWithAlpha(kKey, 1000, 1000, 1, 100, 0.05);
  t.SetAttackState(kKey, true);
  Baseline b = t.UpdateWithAlpha(kKey, 90000, 90000, 900, 60, 0.05);
  EXPECT_TRUE(b.UnderAttack);
  EXPECT_EQ(b.PacketRate.Mean, 1000);
  EXPECT_EQ(b.PacketRate.Samples, 1);

  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(t.EvictStale(), 0);
  EXPECT_TRUE(t.Get(kKey).has_value());

  // Export unfreezes the copies only.
  auto exported = t.ExportBaselines();
  EXPECT_FALSE(exported.at(kKey).UnderAttack);
  EXPECT_TRUE(t.Get(kKey)->UnderAttack);

  t.SetAttackState(kKey, false);
  t.SetAttackState(TrafficKey{"10.9.9.9", ipfix::FlowDirection::Inbound}, true);  // unknown: ignored
  EXPECT_EQ(t.Stats().first, 1);
}

TEST(BaselineTrackerTest, FrozenUpdateRefreshesLastSeen) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  t.UpdateWithAlpha(kKey, 1000, 1000, 1, 100, 0.05);
  t.SetAttackState(kKey, true);
  clock.Advance(std::chrono::hours(5));
  t.UpdateWithAlpha(kKey, 1000, 1000, 1, 100, 0.05);
  t.SetAttackState(kKey, false);
  clock.Advance(std::chrono::hours(5));
  EXPECT_EQ(t.EvictStale(), 0);  // 5 h idle since the frozen update
}

TEST(BaselineTrackerTest, EvictionAtTheIdleLimit) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  const TrafficKey older{"10.0.0.2", ipfix::FlowDirection::Outbound};
  t.UpdateWithAlpha(older, 1, 1, 1, 1, 0.05);
  clock.Advance(std::chrono::seconds(1));
  t.UpdateWithAlpha(kKey, 1, 1, 1, 1, 0.05);
  clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  // older: 6 h + 0 s idle -> exactly at the limit, stays.
  EXPECT_EQ(t.EvictStale(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(t.EvictStale(), 1);
  EXPECT_FALSE(t.Get(older).has_value());
  EXPECT_TRUE(t.Get(kKey).has_value());
}

TEST(BaselineTrackerTest, FullTableLeavesNewKeysUnstored) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  BaselineTable many;
  many.reserve(BaselineTracker::kMaxEntries);
  for (size_t i = 0; i < BaselineTracker::kMaxEntries; ++i) {
    many.emplace(TrafficKey{ipfix::IPv4String(0x0a000000u + static_cast<uint32_t>(i)), ipfix::FlowDirection::Inbound},
                 Baseline{});
  }
  EXPECT_EQ(t.ImportBaselines(many), static_cast<int64_t>(BaselineTracker::kMaxEntries));
  const TrafficKey fresh{"192.0.2.1", ipfix::FlowDirection::Inbound};
  Baseline b = t.UpdateWithAlpha(fresh, 5000, 5000, 5, 100, 0.05);
  EXPECT_EQ(b.PacketRate.Samples, 0);
  EXPECT_EQ(b.PacketRate.Mean, 0);
  EXPECT_FALSE(t.Get(fresh).has_value());
  // A known key still learns.
  EXPECT_EQ(t.UpdateWithAlpha(TrafficKey{"10.0.0.0", ipfix::FlowDirection::Inbound}, 5, 5, 5, 5, 0.05)
                .PacketRate.Samples,
            1);
}

TEST(BaselineTrackerTest, ImportKeepsKnownKeysAndCountsNewOnes) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  t.UpdateWithAlpha(kKey, 100, 100, 1, 100, 0.05);
  Baseline foreign;
  foreign.PacketRate = {777, 1, 90};
  foreign.UnderAttack = true;
  const TrafficKey other{"10.0.0.3", ipfix::FlowDirection::Outbound};
  BaselineTable in = {{kKey, foreign}, {other, foreign}};
  EXPECT_EQ(t.ImportBaselines(in), 1);
  EXPECT_EQ(t.Get(kKey)->PacketRate.Mean, 100);
  EXPECT_EQ(t.Get(other)->PacketRate.Mean, 777);
  EXPECT_TRUE(t.Get(other)->UnderAttack);  // taken over as given
  // An imported key is not on the idle list until its first update.
  clock.Advance(std::chrono::hours(7));
  EXPECT_EQ(t.EvictStale(), 1);  // only kKey
  EXPECT_TRUE(t.Get(other).has_value());
}

TEST(BaselineTrackerTest, CountsByDirectionMaturityAndEarlyPhase) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 10, clock);
  const TrafficKey a{"10.0.0.1", ipfix::FlowDirection::Inbound};
  const TrafficKey b{"10.0.0.2", ipfix::FlowDirection::Inbound};
  const TrafficKey c{"10.0.0.1", ipfix::FlowDirection::Outbound};
  for (int i = 0; i < 10; ++i) t.UpdateWithAlpha(a, 1, 1, 1, 1, 0.05);
  for (int i = 0; i < 6; ++i) t.UpdateWithAlpha(b, 1, 1, 1, 1, 0.05);
  t.UpdateWithAlpha(c, 1, 1, 1, 1, 0.05);
  EXPECT_EQ(t.Stats(), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(t.InboundCount(), 2);
  EXPECT_EQ(t.OutboundCount(), 1);
  EXPECT_EQ(t.EarlyDetectCount(6, 10), 1);
  EXPECT_TRUE(t.Get(a)->IsMature(10));
}

}  // namespace
}  // namespace torvane::detection
