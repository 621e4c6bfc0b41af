// Detection stays bounded under spoofed addresses: the window's key cap,
// the scope of own and protected prefixes, baseline admission at a key's
// second window, and imported baselines within the table's bound.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "detection/aggregator.h"
#include "detection/baseline.h"
#include "detection/engine.h"
#include "flows.h"
#include "ipfix/network_matcher.h"

namespace torvane::detection {
namespace {

using test::Inbound;
using test::IP;
using test::Outbound;

// Outbound flows from `n` random local sources (a compromised host spoofing
// its own address), 30 to a message.
std::vector<std::vector<ipfix::Flow>> randomSourceStream(size_t n, uint64_t seed) {
  std::vector<std::vector<ipfix::Flow>> out(1);
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (out.back().size() == 30) out.emplace_back();
    out.back().push_back(Outbound(static_cast<uint32_t>(x), IP(192, 0, 2, 1), 2, 120));
  }
  return out;
}

TEST(SpoofingTest, RandomSourceOutboundStreamKeepsKeyCountAtTheCap) {
  base::ManualClock clock;
  Aggregator agg(10, clock, 1000);
  uint64_t packets = 0;
  for (const auto& m : randomSourceStream(20'000, 42)) {
    agg.AddFlows(m, (m.front().SrcIP >> 3) % 4);  // spread over shards
    for (const auto& f : m) packets += f.Packets;
  }
  EXPECT_EQ(agg.KeyCount(), 1000u);
  const AggregatorOverflow o = agg.Overflow();
  EXPECT_GE(o.KeyFlows, 19'000u - 1);
  const auto snaps = agg.Flush();
  EXPECT_EQ(snaps.size(), 1000u);
  uint64_t kept = 0;
  for (const auto& s : snaps) kept += s.TotalPackets;
  EXPECT_EQ(kept + o.KeyPackets, packets);  // every packet is either in a key or counted out
  EXPECT_EQ(agg.KeyCount(), 0u);
  // The next window has room again.
  agg.AddFlows(randomSourceStream(10, 7).front());
  EXPECT_EQ(agg.KeyCount(), 10u);
}

TEST(SpoofingTest, FlowsOutsideOwnAndProtectedPrefixesMakeNoKeys) {
  auto nets = std::make_shared<ipfix::NetworkMatcher>();
  nets->UpdatePrefixes({"203.0.113.0/24"});
  auto prot = std::make_shared<ipfix::NetworkMatcher>();
  prot->UpdatePrefixes({"198.51.100.8/29"});
  struct Case {
    const char* name;
    std::shared_ptr<ipfix::NetworkMatcher> nets, prot;
    size_t keys;
  };
  const Case cases[] = {
      {"own and protected prefixes", nets, prot, 2},
      {"own prefixes only", nets, nullptr, 1},
      {"no prefixes: every key counts", std::make_shared<ipfix::NetworkMatcher>(), prot, 4},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    config::DetectionConfig cfg;
    cfg.Enabled = true;
    Engine e(cfg, logging::Logger::Nop(), clock);
    e.SetDetectionScope(c.nets, c.prot);
    const std::vector<ipfix::Flow> batch = {
        Inbound(IP(192, 0, 2, 1), IP(203, 0, 113, 5), 10, 100),   // own network
        Inbound(IP(192, 0, 2, 1), IP(198, 51, 100, 9), 10, 100),  // protected
        Inbound(IP(192, 0, 2, 1), IP(100, 64, 0, 1), 10, 100),    // neither
        Outbound(IP(100, 64, 0, 2), IP(192, 0, 2, 1), 10, 100),   // neither
    };
    e.HandleFlows(batch);
    EXPECT_EQ(e.WindowKeyCount(), c.keys) << c.name;
    EXPECT_EQ(e.WindowOverflow().OutOfScopeFlows, 4 - c.keys) << c.name;
  }
}

TEST(SpoofingTest, SpoofedBurstLeavesTheBaselineTableUnchanged) {
  base::ManualClock clock;
  config::DetectionConfig cfg;
  cfg.Enabled = true;
  Engine e(cfg, logging::Logger::Nop(), clock);
  const std::vector<ipfix::Flow> steady = {Inbound(IP(192, 0, 2, 1), IP(203, 0, 113, 5), 20'000, 2'000'000)};
  auto window = [&](const std::vector<std::vector<ipfix::Flow>>& msgs) {
    for (const auto& m : msgs) e.HandleFlows(m);
    clock.Advance(std::chrono::seconds(10));
    e.processWindow();
  };
  window({steady});
  EXPECT_EQ(e.BaselineStats().first, 0) << "a key's first window stores no baseline";
  window({steady});
  EXPECT_EQ(e.BaselineStats().first, 1);
  ASSERT_TRUE(e.Baselines().Get(TrafficKey{"203.0.113.5", ipfix::FlowDirection::Inbound}).has_value());

  // One window of 20,000 one-off outbound sources, then quiet windows.
  auto burst = randomSourceStream(20'000, 99);
  burst.push_back(steady);
  window(burst);
  EXPECT_EQ(e.BaselineStats().first, 1);
  window({steady});
  window({steady});
  EXPECT_EQ(e.BaselineStats().first, 1);
  EXPECT_EQ(e.Baselines().CandidateCount(), 0u) << "one-off keys are forgotten after two windows";
}

TEST(SpoofingTest, ImportedBaselinesStayWithinTheBoundAndAgeOut) {
  base::ManualClock clock;
  BaselineTracker t(0.05, 60, clock);
  t.UpdateWithAlpha(TrafficKey{"203.0.113.5", ipfix::FlowDirection::Inbound}, 1, 1, 1, 1, 0.05);
  BaselineTable many;
  for (size_t i = 0; i < BaselineTracker::kMaxEntries + 500; ++i) {
    many.emplace(TrafficKey{ipfix::IPv4String(0x0a000000u + static_cast<uint32_t>(i)), ipfix::FlowDirection::Inbound},
                 Baseline{});
  }
  EXPECT_EQ(t.ImportBaselines(many), static_cast<int64_t>(BaselineTracker::kMaxEntries - 1));
  EXPECT_EQ(t.Stats().first, static_cast<int64_t>(BaselineTracker::kMaxEntries));
  clock.Advance(BaselineTracker::kMaxIdleTime + std::chrono::minutes(1));
  EXPECT_EQ(t.EvictStale(), static_cast<int64_t>(BaselineTracker::kMaxEntries));
  EXPECT_EQ(t.Stats().first, 0);
}

}  // namespace
}  // namespace torvane::detection
