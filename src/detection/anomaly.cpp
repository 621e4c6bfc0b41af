/*
 * Computes scores without keeping any state. ScoreAnomaly measures a window against a Baseline
 * through zScore, QuietBaseline builds a zero-mean Baseline to pass to it, and ComputeConfidence
 * adds capped shares of a composite and other evidence. Results or inputs that are not finite
 * become 0 before they are summed.
 */
#include "detection/anomaly.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvane::detection {

namespace {

double zScore(const BaselineMetrics& m, double x) {
  // A mean of 1000 with variance 400 gives max(20, 100) = 100, so a value of 1500 scores 5.
  const double spread = std::max(std::sqrt(std::max(m.Variance, 0.0)), kRelativeNoiseFloor * std::fabs(m.Mean));
  if (!(spread > 0)) return 0.0;  // nothing learned to compare with (also NaN)
  const double z = (x - m.Mean) / spread;
  return std::isfinite(z) ? z : 0.0;
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

uint64_t ToUnsigned(double v) {
  if (!(v > 0)) return 0;  // also NaN
  // This is 2^64; converting a double this large to uint64_t would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

AnomalyScores ScoreAnomaly(const Baseline& b, double packetRate, double octetRate, double uniqueCounters,
                           double avgPacketSize) {
  AnomalyScores s;
  s.PacketRateZ = zScore(b.PacketRate, packetRate);
  s.OctetRateZ = zScore(b.OctetRate, octetRate);
  s.SourceCountZ = zScore(b.UniqueCounters, uniqueCounters);
  s.PacketSizeZ = zScore(b.AvgPacketSize, avgPacketSize);
  // Only packet size counts in both directions; the other three lower the composite when below
  // their mean.
  s.Composite = 0.35 * s.PacketRateZ + 0.30 * s.OctetRateZ + 0.20 * s.SourceCountZ + 0.15 * std::fabs(s.PacketSizeZ);
  return s;
}

Baseline QuietBaseline(uint64_t minPacketRate, double avgPacketSize) {
  const double packetSpread = kRelativeNoiseFloor * static_cast<double>(std::max<uint64_t>(minPacketRate, 1));
  const double octetSpread = packetSpread * (std::isfinite(avgPacketSize) ? std::max(avgPacketSize, 0.0) : 0.0);
  Baseline b;
  b.PacketRate.Variance = packetSpread * packetSpread;
  b.OctetRate.Variance = octetSpread * octetSpread;
  return b;
}

ConfidenceScore ComputeConfidence(double zComposite, bool ruleMatch, double reputationScore, double temporalDeviation,
                                  double patternScore) {
  ConfidenceScore c;
  // A composite of 5 gives 16.5, and the cap applies from just above 12. Negative values pass
  // through and reduce the sum.
  c.ZScoreComponent = std::min(3.3 * finiteOrZero(zComposite), 40.0);
  c.RuleComponent = ruleMatch ? 20 : 0;
  c.ReputationComponent = std::min(0.2 * finiteOrZero(reputationScore), 20.0);
  c.TemporalComponent = std::min(2 * finiteOrZero(temporalDeviation), 10.0);
  c.PatternComponent = std::min(10 * finiteOrZero(patternScore), 10.0);
  const double sum =
      c.ZScoreComponent + c.RuleComponent + c.ReputationComponent + c.TemporalComponent + c.PatternComponent;
  c.Total = static_cast<int64_t>(std::clamp(sum, 0.0, 100.0));
  return c;
}

}  // namespace torvane::detection
