// Pure scoring: z-scores of one window against a baseline, and the 0 to 100
// confidence of an attack.
#pragma once

#include <cstdint>

#include "detection/baseline.h"

namespace torvane::detection {

struct AnomalyScores {
  double PacketRateZ = 0;
  double OctetRateZ = 0;
  double SourceCountZ = 0;
  double PacketSizeZ = 0;
  double Composite = 0;

  bool IsAnomaly(double threshold) const { return Composite >= threshold; }
};

// The spread a z-score is measured in is never below this share of the
// metric's mean. A very steady key (1-2 % noise) would otherwise score a
// +20 % step, or one datagram more in a window, in the tens; with the floor
// a window must move by about 10 % of the mean per unit of z, while a flood
// of 100 times the mean still scores near 1,000. It also stands in for the
// "no spread learned yet" case of a young or perfectly constant baseline.
inline constexpr double kRelativeNoiseFloor = 0.10;

// Composite = 0.35 packets + 0.30 octets + 0.20 sources + 0.15 |size|; each
// z is (x - mean) / max(sqrt(variance), kRelativeNoiseFloor * |mean|), and 0
// for a metric whose mean and spread are both 0.
AnomalyScores ScoreAnomaly(const Baseline& baseline, double packetRate, double octetRate, double uniqueCounters,
                           double avgPacketSize);

// What an address known to carry nothing is judged against: rates of 0,
// whose spread is the relative noise floor of the smallest rate that can be
// an attack (`minPacketRate`, at least 1 packet per second; octets at the
// window's own packet size). A window at the minimum rate then scores a
// packet and an octet z of 10 (composite 6.5, the early threshold at the
// default z of 4 being 6), and a flood of 20 times it 200. Counterparts and
// packet size have nothing to be compared with and score 0.
Baseline QuietBaseline(uint64_t minPacketRate, double avgPacketSize);

struct ConfidenceScore {
  double ZScoreComponent = 0;
  double RuleComponent = 0;
  double ReputationComponent = 0;
  double TemporalComponent = 0;
  double PatternComponent = 0;
  int64_t Total = 0;  // always within 0..100
};

ConfidenceScore ComputeConfidence(double zComposite, bool ruleMatch, double reputationScore, double temporalDeviation,
                                  double patternScore);

// A non-negative real cut toward zero to an unsigned integer; NaN and
// negative values give 0, values past the range the largest integer.
uint64_t ToUnsigned(double v);

}  // namespace torvane::detection
