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

// The spread of a z-score is at least a tenth of the mean: without learned
// spread, and on a very steady key, a window must move by a tenth of the
// mean per unit of z.
TEST(ScoreAnomalyTest, SpreadIsAtLeastATenthOfTheMean) {
  struct Case {
    const char* name;
    BaselineMetrics packets;
    double pps;
    double wantPacketZ;
  };
  const Case cases[] = {
      {"no spread learned, +20 %", {1000, 0, 1}, 1200, 2},
      {"no spread learned, hundredfold", {1000, 0, 1}, 100000, 990},
      {"1 % noise, +20 %", {1000, 100, 60}, 1200, 2},
      {"learned spread above the floor", {1000, 40000, 60}, 1400, 2},
      {"learned spread at the floor", {1000, 10000, 60}, 1000, 0},
      {"mean and spread 0", {0, 0, 5}, 5000, 0},
      {"drop below a steady mean", {1000, 0, 60}, 500, -5},
  };
  for (const auto& c : cases) {
    Baseline b;
    b.PacketRate = c.packets;
    b.OctetRate = {64000, 0, c.packets.Samples};
    b.UniqueCounters = {0, 0, c.packets.Samples};
    b.AvgPacketSize = {64, 0, c.packets.Samples};
    auto s = ScoreAnomaly(b, c.pps, 64000, 50, 64);
    EXPECT_NEAR(s.PacketRateZ, c.wantPacketZ, 1e-9) << c.name;
    EXPECT_EQ(s.SourceCountZ, 0) << c.name;  // mean 0 never scores
    EXPECT_NEAR(s.Composite, 0.35 * c.wantPacketZ, 1e-9) << c.name;
  }
  // A +20 % step of every metric on a stable key stays far below the
  // default threshold of 4.
  const Baseline steady = [] {
    Baseline b;
    b.PacketRate = {1000, 100, 60};
    b.OctetRate = {500000, 25e6, 60};
    b.UniqueCounters = {20, 0.04, 60};
    b.AvgPacketSize = {500, 25, 60};
    return b;
  }();
  const auto step = ScoreAnomaly(steady, 1200, 600000, 24, 500);
  EXPECT_NEAR(step.Composite, 0.85 * 2, 1e-9);
  EXPECT_FALSE(step.IsAnomaly(4));
  // Broken learned state scores nothing instead of NaN.
  Baseline broken = steady;
  broken.PacketRate.Variance = std::nan("");
  broken.PacketRate.Mean = std::nan("");
  EXPECT_EQ(ScoreAnomaly(broken, 1200, 500000, 20, 500).PacketRateZ, 0);
}

TEST(ScoreAnomalyTest, LearnedSpreadGivesSignedZAndSizeByMagnitude) {
  const Baseline b = learned(1000, 10000, 64000, 1e8, 20, 4, 64, 64);
  // Half the usual rate: negative packet z lowers the composite.
  auto low = ScoreAnomaly(b, 500, 64000, 20, 64);
  EXPECT_DOUBLE_EQ(low.PacketRateZ, -5);
  EXPECT_DOUBLE_EQ(low.Composite, 0.35 * -5);
  // Half the usual packet size raises it through |z|.
  auto small = ScoreAnomaly(b, 1000, 64000, 20, 32);
  EXPECT_DOUBLE_EQ(small.PacketSizeZ, -4);
  EXPECT_DOUBLE_EQ(small.Composite, 0.15 * 4);
  EXPECT_TRUE(small.IsAnomaly(0.6));
  EXPECT_FALSE(small.IsAnomaly(0.61));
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
      {20, true, 150, 10, 1, 100},  // 104 capped
      {4.4, false, 0, 0, 0, 14},    // 14.52 cut toward zero
      {-10, false, 0, 0, 0, 0},     // never below 0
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
