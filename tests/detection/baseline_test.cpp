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

TEST(BaselineTrackerTest, BaselineUnderAttackLearnsClippedAndSurvivesEviction) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  t.UpdateWithAlpha(kKey, 1000, 1000, 1, 100, 0.05);
  t.SetAttackState(kKey, true);
  // No spread learned yet: the window counts as 0.5 % above the mean.
  Baseline b = t.UpdateWithAlpha(kKey, 90000, 90000, 900, 60, 0.05);
  EXPECT_TRUE(b.UnderAttack);
  const double a = 0.4925;
  EXPECT_NEAR(b.PacketRate.Mean, 1000 + a * 5, 1e-9);
  EXPECT_NEAR(b.PacketRate.Variance, (1 - a) * a * 25, 1e-9);
  EXPECT_NEAR(b.AvgPacketSize.Mean, 100 - a * 0.5, 1e-9);  // clipped both ways
  EXPECT_EQ(b.PacketRate.Samples, 2);
  EXPECT_EQ(b.AvgPacketSize.Samples, 2);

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

// Bounded learning against a mature baseline of 1,000 pps with a learned
// spread of 50 (variance 2,500).
TEST(BaselineTrackerTest, BoundedLearningClipsAtOneLearnedSpread) {
  struct Case {
    const char* name;
    double x;
    double wantMean;
  };
  const Case cases[] = {
      {"flood: clipped at mean + spread", 100000, 1000 + 0.05 * 50},
      {"inside the spread: learned as is", 1020, 1000 + 0.05 * 20},
      {"drop: clipped at mean - spread", 0, 1000 - 0.05 * 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline learned;
    learned.PacketRate = {1000, 2500, 100};
    learned.OctetRate = {500000, 625e6, 100};
    learned.UniqueCounters = {20, 4, 100};
    learned.AvgPacketSize = {500, 100, 100};
    for (bool underAttack : {true, false}) {
      base::ManualClock clock;
      BaselineTracker t(0.05, 60, clock);
      t.ImportBaselines({{kKey, learned}});
      Baseline b;
      if (underAttack) {
        t.SetAttackState(kKey, true);
        b = t.UpdateWithAlpha(kKey, c.x, 500 * c.x, 20, 500, 0.05);
      } else {
        // An anomalous window: the full update is taken back and relearned.
        Baseline before;
        t.UpdateWithAlpha(kKey, c.x, 500 * c.x, 20, 500, 0.05, &before);
        t.LearnBounded(kKey, before, c.x, 500 * c.x, 20, 500, 0.05);
        b = *t.Get(kKey);
      }
      EXPECT_NEAR(b.PacketRate.Mean, c.wantMean, 1e-9);
      EXPECT_NEAR(b.OctetRate.Mean, 500 * c.wantMean, 1e-6);
      EXPECT_EQ(b.PacketRate.Samples, 101);
      const double d = c.wantMean - 1000;
      EXPECT_NEAR(b.PacketRate.Variance, 0.95 * (2500 + 0.05 * (d / 0.05) * (d / 0.05)), 1e-6);
    }
  }
}

// However large and long a flood, its pull on the mean converges: the
// clipped point lies one spread out, so the spread shrinks as it lasts.
TEST(BaselineTrackerTest, LongFloodPullsTheMeanOnlyABoundedWay) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  Baseline learned;
  learned.PacketRate = {1000, 2500, 720};  // 5 % noise
  learned.OctetRate = {500000, 625e6, 720};
  learned.UniqueCounters = {20, 1, 720};
  learned.AvgPacketSize = {500, 100, 720};
  t.ImportBaselines({{kKey, learned}});
  t.SetAttackState(kKey, true);
  for (int i = 0; i < 6 * 360; ++i) t.UpdateWithAlpha(kKey, 100000, 5e7, 20, 500, 0.05);  // 6 h of 10 s
  const Baseline b = *t.Get(kKey);
  // 2 x 50 / 0.05 = 2,000 from the spread, a little more from the floor.
  EXPECT_LT(b.PacketRate.Mean, 4000);
  EXPECT_GT(b.PacketRate.Mean, 2500);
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
  EXPECT_EQ(
      t.UpdateWithAlpha(TrafficKey{"10.0.0.0", ipfix::FlowDirection::Inbound}, 5, 5, 5, 5, 0.05).PacketRate.Samples, 1);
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
