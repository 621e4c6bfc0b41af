/*
 * Checks which per-address, per-direction traffic totals FastDetector reports as hits, and what
 * each hit carries. Every test builds a BaselineTracker, hands it to a detector and passes a small
 * synthetic batch to Analyze; where a baseline matters, learn fills the tracker before that call.
 * The first three tests pin the triggers, their boundaries and the attack vectors, while the last
 * requires a batch folded beforehand in the LocalSide layout to give the same hits as the raw
 * flows.
 */
#include "detection/fast_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "flows.h"

namespace torvane::detection {
namespace {

using test::Inbound;
using test::IP;
using test::Outbound;

const base::Time kNow = base::FromCivilUTC(2026, 3, 1, 12, 0, 0);
const uint32_t kTarget = IP(10, 0, 0, 7);

std::vector<ipfix::Flow> batchOf(uint64_t packets, bool outbound = false) {
  // Two sources, so the batch has a counterpart ranking.
  const uint64_t a = packets / 4, b = packets - a;
  if (outbound) return {Outbound(kTarget, IP(2, 0, 0, 1), a, a * 80), Outbound(kTarget, IP(2, 0, 0, 2), b, b * 80)};
  return {Inbound(IP(2, 0, 0, 1), kTarget, a, a * 80), Inbound(IP(2, 0, 0, 2), kTarget, b, b * 80)};
}

void learn(BaselineTracker& t, double mean, int samples) {
  // Must equal the key an inbound batchOf batch produces, or the learned baseline would not apply
  // to it.
  const TrafficKey key{"10.0.0.7", ipfix::FlowDirection::Inbound};
  // Repeating one constant value leaves the learned mean at that value, so expected ratios are
  // exact: 5000 / 400 = 12.5.
  for (int i = 0; i < samples; ++i) t.UpdateWithAlpha(key, mean, mean * 80, 2, 80, 0.05);
}

TEST(FastDetectorTest, AbsoluteAndMultiplierTriggers) {
  struct Case {
    const char* name;
    uint64_t packets;
    double baselineMean;  // 0: no baseline
    // Zero skips learn altogether. This differs from the mean-zero case, which does learn 60
    // samples.
    int samples;
    const char* reason;  // nullptr: no hit
    double multiplier;
  };
  // Both limits are inclusive: 100000 packets hit at 1.0 and 4000 / 400 hits at 10, while 3999 /
  // 400 = 9.9975 does not. The 999 case is 99.9 times its baseline, so only the minimum rate of
  // 1000 holds it back.
  const Case cases[] = {
      {"absolute limit", 150000, 0, 0, kReasonAbsoluteThreshold, 1.5},
      {"absolute limit exactly", 100000, 0, 0, kReasonAbsoluteThreshold, 1.0},
      {"below the minimum rate", 999, 10, 60, nullptr, 0},
      {"multiple of a mature baseline", 5000, 400, 60, kReasonBaselineMultiplier, 12.5},
      {"multiple exactly", 4000, 400, 60, kReasonBaselineMultiplier, 10},
      {"below the multiple", 3999, 400, 60, nullptr, 0},
      {"baseline with only five samples", 5000, 400, 5, nullptr, 0},
      {"baseline with mean zero", 5000, 0, 60, nullptr, 0},
      {"baseline with a vanishing mean", 5000, 1e-310, 60, nullptr, 0},  // ratio would be infinite
      {"no baseline", 5000, 0, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    // A fresh tracker for each case keeps one case's baseline from leaking into the next.
    BaselineTracker t(0.05, 60, clock);
    if (c.samples > 0) learn(t, c.baselineMean, c.samples);
    FastDetector fd(t, 10, 100000, 1000);
    auto batch = batchOf(c.packets);
    auto hits = fd.Analyze(batch, kNow);
    if (!c.reason) {
      EXPECT_TRUE(hits.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index hits[0]; a failure here ends the
    // whole test, later cases included.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Reason, c.reason);
    EXPECT_DOUBLE_EQ(hits[0].Multiplier, c.multiplier);
    EXPECT_EQ(hits[0].Packets, c.packets);
    EXPECT_EQ(hits[0].Octets, c.packets * 80);
    EXPECT_EQ(hits[0].UniqueSrcs, 2);
    EXPECT_EQ(hits[0].TopSources, (std::vector<std::string>{"2.0.0.2", "2.0.0.1"}));
    EXPECT_EQ(hits[0].Key, (TrafficKey{"10.0.0.7", ipfix::FlowDirection::Inbound}));
    ASSERT_EQ(hits[0].Vectors.size(), 1u);  // all UDP from port 40000
    EXPECT_EQ(hits[0].Vectors[0].VectorType, "generic_udp_flood");
  }
}

TEST(FastDetectorTest, ZeroAbsoluteLimitDisablesThatTrigger) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  FastDetector fd(t, 10, 0, 1000);
  // Fifty times the limit used in the other tests, with no baseline learned, so the multiplier
  // cannot fire either.
  auto batch = batchOf(5000000);
  EXPECT_TRUE(fd.Analyze(batch, kNow).empty());
}

TEST(FastDetectorTest, SynBatchVectorsAndOutboundWithoutVectors) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  FastDetector fd(t, 10, 100000, 1000);
  // 90% SYN-only TCP, 10% UDP, 60 octets a packet.
  std::vector<ipfix::Flow> syn = {
      Inbound(IP(3, 0, 0, 1), kTarget, 135000, 135000 * 60, 6, 5555, 443, 0x02),
      Inbound(IP(3, 0, 0, 2), kTarget, 15000, 15000 * 60, 17, 5555, 9999),
  };
  auto hits = fd.Analyze(syn, kNow);
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].Vectors.size(), 1u);
  EXPECT_EQ(hits[0].Vectors[0].VectorType, "syn_flood");
  // 135000 of 150000 packets; the remaining UDP tenth must not yield a second vector.
  EXPECT_NEAR(hits[0].Vectors[0].PacketFrac, 0.9, 1e-12);
  EXPECT_DOUBLE_EQ(hits[0].Multiplier, 1.5);

  auto out = batchOf(200000, true);
  hits = fd.Analyze(out, kNow);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Key.Direction, ipfix::FlowDirection::Outbound);
  EXPECT_TRUE(hits[0].Vectors.empty());
}

// The engine folds each batch once, in the window's port layout, and judges
// that fold; the hits must be those of the fast path's own fold.
TEST(FastDetectorTest, WindowLayoutFoldGivesTheFastPathsOwnHits) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  // Ten samples are enough for the multiplier to apply, whereas five were not in the first test.
  learn(t, 2000, 10);  // 10.0.0.7 inbound learned: multiplier hits
  struct Case {
    const char* name;
    std::vector<ipfix::Flow> batch;
  };
  const uint32_t other = IP(10, 0, 0, 8);
  const std::vector<Case> cases = {
      {"inbound SYN and UDP reflection at one target",
       {Inbound(IP(3, 0, 0, 1), kTarget, 90000, 90000 * 60, 6, 5555, 443, 0x02),
        Inbound(IP(3, 0, 0, 2), kTarget, 60000, 60000 * 500, 17, 53, 9999),
        Inbound(IP(3, 0, 0, 3), kTarget, 30000, 30000 * 500, 17, 123, 9998)}},
      {"outbound flood with many ports beside an inbound one",
       {Outbound(other, IP(4, 0, 0, 1), 80000, 80000 * 80, 17, 1111, 2222),
        Outbound(other, IP(4, 0, 0, 2), 70000, 70000 * 80, 6, 3333, 4444),
        Inbound(IP(5, 0, 0, 1), other, 120000, 120000 * 60, 17, 53, 7777)}},
      {"baseline multiplier only, below the absolute limit",
       {Inbound(IP(6, 0, 0, 1), kTarget, 15000, 15000 * 100, 17, 40000, 80),
        Inbound(IP(6, 0, 0, 2), kTarget, 10000, 10000 * 100, 6, 40001, 80, 0x10)}},
      {"below the minimum rate: no hit", {Inbound(IP(7, 0, 0, 1), kTarget, 500, 500 * 100)}},
  };
  auto sorted = [](std::vector<FastDetectResult> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      // Hits are matched by position, so both lists need one order; Direction breaks the tie
      // between two hits on the same IP.
      return std::tie(a.Key.IP, a.Key.Direction) < std::tie(b.Key.IP, b.Key.Direction);
    });
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastDetector fd(t, 10, 100000, 1000);
    const auto own = sorted(fd.Analyze(c.batch, kNow));
    BatchFold window(PortLayout::LocalSide);
    window.Fold(c.batch);
    const auto shared = sorted(fd.Analyze(window, kNow));
    ASSERT_EQ(shared.size(), own.size());
    for (size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(shared[i].Key, own[i].Key);
      EXPECT_EQ(shared[i].Packets, own[i].Packets);
      EXPECT_EQ(shared[i].Octets, own[i].Octets);
      EXPECT_EQ(shared[i].UniqueSrcs, own[i].UniqueSrcs);
      EXPECT_EQ(shared[i].TopSources, own[i].TopSources);
      EXPECT_EQ(shared[i].Reason, own[i].Reason);
      EXPECT_DOUBLE_EQ(shared[i].Multiplier, own[i].Multiplier);
      EXPECT_EQ(shared[i].Vectors, own[i].Vectors);
    }
    // Two empty lists would pass the loop above unnoticed, so this confirms there were hits to
    // compare. The case name decides the expectation: only a name starting with "below" expects
    // none, and "baseline multiplier only, below the absolute limit" does not match.
    if (std::string(c.name).rfind("below", 0) == 0) {
      EXPECT_TRUE(own.empty());
    } else {
      EXPECT_FALSE(own.empty());
    }
  }
}

}  // namespace
}  // namespace torvane::detection
