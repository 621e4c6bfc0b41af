#include "detection/anomaly.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace torvane::detection {
namespace {

Baseline learned(double pps, double ppsVar, double ops, double opsVar, double srcs, double srcsVar, double size,
                 double sizeVar) {
  Baseline b;
  b.PacketRate = {pps, ppsVar, 60};
  b.OctetRate = {ops, opsVar, 60};
  b.UniqueCounters = {srcs, srcsVar, 60};
  b.AvgPacketSize = {size, sizeVar, 60};
  return b;
}

TEST(ScoreAnomalyTest, WithoutLearnedSpreadOnlyADoublingScores) {
  Baseline b;
  b.PacketRate = {1000, 0, 1};
  b.OctetRate = {64000, 0, 1};
  b.UniqueCounters = {0, 0, 1};  // mean 0 never scores
  b.AvgPacketSize = {64, 0, 1};
  struct Case {
    double pps, ops, srcs, size;
    double wantPacketZ, wantComposite;
  };
  const Case cases[] = {
      {2001, 64000, 50, 64, 3, 0.35 * 3},
      {2000, 64000, 50, 64, 0, 0},  // exactly twice: not more
      {3000, 200000, 50, 200, 3, 0.35 * 3 + 0.30 * 3 + 0.15 * 3},
  };
  for (const auto& c : cases) {
    auto s = ScoreAnomaly(b, c.pps, c.ops, c.srcs, c.size);
    EXPECT_EQ(s.PacketRateZ, c.wantPacketZ) << c.pps;
    EXPECT_EQ(s.SourceCountZ, 0);
    EXPECT_NEAR(s.Composite, c.wantComposite, 1e-12) << c.pps;
  }
}

TEST(ScoreAnomalyTest, LearnedSpreadGivesSignedZAndSizeByMagnitude) {
  const Baseline b = learned(1000, 10000, 64000, 1e6, 20, 4, 64, 16);
  // Half the usual rate: negative packet z lowers the composite.
  auto low = ScoreAnomaly(b, 500, 64000, 20, 64);
  EXPECT_DOUBLE_EQ(low.PacketRateZ, -5);
  EXPECT_DOUBLE_EQ(low.Composite, 0.35 * -5);
  // Half the usual packet size raises it through |z|.
  auto small = ScoreAnomaly(b, 1000, 64000, 20, 32);
  EXPECT_DOUBLE_EQ(small.PacketSizeZ, -8);
  EXPECT_DOUBLE_EQ(small.Composite, 0.15 * 8);
  EXPECT_TRUE(small.IsAnomaly(1.2));
  EXPECT_FALSE(small.IsAnomaly(1.21));
}

// A flood a hundred times a steady, mature baseline must score far above
// the threshold when scored against the baseline from before the window.
TEST(ScoreAnomalyTest, HundredfoldSpikeOnMatureBaselineScoresFarAboveThreshold) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  const TrafficKey key{"10.0.0.1", ipfix::FlowDirection::Inbound};
  for (int i = 0; i < 120; ++i) {
    const double wiggle = (i % 2) ? 1.05 : 0.95;
    t.UpdateWithAlpha(key, 1000 * wiggle, 500000 * wiggle, 40 * wiggle, 500, 0.05);
  }
  Baseline before;
  t.UpdateWithAlpha(key, 100000, 50000000, 4000, 500, 0.05, &before);
  const auto s = ScoreAnomaly(before, 100000, 50000000, 4000, 500);
  EXPECT_GT(s.Composite, 100.0);
  EXPECT_TRUE(s.IsAnomaly(4));
}

TEST(ComputeConfidenceTest, ComponentsCapsAndBounds) {
  struct Case {
    double z;
    bool rule;
    double reputation, temporal, pattern;
    int64_t total;
  };
  const Case cases[] = {
      {12.5, true, 0, 0, 0, 60},
      {20, true, 150, 0, 1, 90},
      {20, true, 150, 10, 1, 100},     // 104 capped
      {4.4, false, 0, 0, 0, 14},       // 14.52 cut toward zero
      {-10, false, 0, 0, 0, 0},        // never below 0
      {std::numeric_limits<double>::quiet_NaN(), true, 0, 0, 0, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeConfidence(c.z, c.rule, c.reputation, c.temporal, c.pattern).Total, c.total)
        << c.z << " " << c.rule << " " << c.reputation;
  }
  auto parts = ComputeConfidence(20, true, 150, 3, 0.5);
  EXPECT_EQ(parts.ZScoreComponent, 40);
  EXPECT_EQ(parts.RuleComponent, 20);
  EXPECT_EQ(parts.ReputationComponent, 20);
  EXPECT_EQ(parts.TemporalComponent, 6);
  EXPECT_EQ(parts.PatternComponent, 5);
}

TEST(ToUnsignedTest, NeverCastsNegativeOrNaN) {
  EXPECT_EQ(ToUnsigned(-1), 0u);
  EXPECT_EQ(ToUnsigned(std::nan("")), 0u);
  EXPECT_EQ(ToUnsigned(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ToUnsigned(1234.9), 1234u);
}

}  // namespace
}  // namespace torvane::detection
