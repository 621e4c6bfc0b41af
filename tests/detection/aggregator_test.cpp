#include "detection/aggregator.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "flows.h"

namespace torvane::detection {
namespace {

using test::Inbound;
using test::IP;
using test::Outbound;

const TrafficSnapshot* find(const std::vector<TrafficSnapshot>& snaps, const std::string& ip, ipfix::FlowDirection d) {
  for (const auto& s : snaps) {
    if (s.Key.IP == ip && s.Key.Direction == d) return &s;
  }
  return nullptr;
}

TEST(AggregatorTest, BatchesOfOneWindowSumPerKeyAndDirection) {
  base::ManualClock clock;
  Aggregator agg(10, clock);
  const base::Time opened = clock.Now();
  const uint32_t local = IP(10, 0, 0, 5);
  std::vector<ipfix::Flow> first = {
      Inbound(IP(1, 1, 1, 1), local, 10, 1000, 6, 1234, 443, 0x02),
      Outbound(local, IP(1, 1, 1, 1), 4, 400, 6, 443, 1234),
  };
  clock.Advance(std::chrono::seconds(2));
  agg.AddFlows(first);
  clock.Advance(std::chrono::seconds(3));
  std::vector<ipfix::Flow> second = {Inbound(IP(2, 2, 2, 2), local, 30, 1500, 17, 53, 5353)};
  agg.AddFlows(second);
  clock.Advance(std::chrono::seconds(5));

  auto snaps = agg.Flush();
  ASSERT_EQ(snaps.size(), 2u);
  const auto* in = find(snaps, "10.0.0.5", ipfix::FlowDirection::Inbound);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->TotalPackets, 40u);
  EXPECT_EQ(in->TotalOctets, 2500u);
  EXPECT_EQ(in->UniqueCounterpartIPs, 2);
  EXPECT_EQ(in->TopCounterpartIPs, (std::vector<std::string>{"2.2.2.2", "1.1.1.1"}));
  EXPECT_EQ(in->ProtocolDistribution.at(6), 10u);
  EXPECT_EQ(in->ProtocolDistribution.at(17), 30u);
  EXPECT_EQ(in->PortDistribution.at(443), 10u);  // local-side port
  EXPECT_EQ(in->PortDistribution.at(5353), 30u);
  EXPECT_EQ(in->SrcPortDistribution.at(1234), 10u);
  EXPECT_EQ(in->SrcPortDistribution.at(53), 30u);
  EXPECT_EQ(in->TCPFlagDistribution.at(0x02), 10u);
  EXPECT_EQ(in->TCPFlagDistribution.at(0), 30u);
  EXPECT_DOUBLE_EQ(in->AvgPacketSize, 62.5);
  // The window's bounds, not the key's first arrival: every key of a window
  // is rated over the same ten seconds.
  EXPECT_EQ(in->WindowStart, opened);
  EXPECT_EQ(in->WindowEnd, clock.Now());
  EXPECT_EQ(in->WindowLength, std::chrono::seconds(10));

  const auto* out = find(snaps, "10.0.0.5", ipfix::FlowDirection::Outbound);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->TotalPackets, 4u);
  EXPECT_TRUE(out->SrcPortDistribution.empty());
  EXPECT_EQ(out->PortDistribution.at(443), 4u);  // the outbound flow's source port
  EXPECT_EQ(out->TopCounterpartIPs, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(out->WindowStart, opened);
  EXPECT_EQ(out->WindowLength, std::chrono::seconds(10));

  // The next window starts empty, at the flush.
  const base::Time flushed = clock.Now();
  EXPECT_EQ(agg.lastFlush(), flushed);
  clock.Advance(std::chrono::seconds(3));
  agg.AddFlows(second);
  clock.Advance(std::chrono::seconds(1));
  auto next = agg.Flush();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].WindowStart, flushed);
  EXPECT_EQ(next[0].WindowLength, std::chrono::seconds(4));
  EXPECT_TRUE(agg.Flush().empty());
  EXPECT_EQ(agg.lastFlush(), clock.Now());
}

TEST(AggregatorTest, ZeroPacketWindowHasZeroAveragePacketSize) {
  base::ManualClock clock;
  Aggregator agg(10, clock);
  std::vector<ipfix::Flow> flows = {Inbound(IP(1, 1, 1, 1), IP(10, 0, 0, 1), 0, 500)};
  agg.AddFlows(flows);
  auto snaps = agg.Flush();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].AvgPacketSize, 0);
}

TEST(AggregatorTest, TopCounterpartsKeepTwentyHeaviestInOrder) {
  base::ManualClock clock;
  Aggregator agg(10, clock);
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 1; i <= 25; ++i) flows.push_back(Inbound(IP(1, 0, 0, i), IP(10, 0, 0, 1), i, i * 100));
  agg.AddFlows(flows);
  auto snaps = agg.Flush();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].UniqueCounterpartIPs, 25);
  ASSERT_EQ(snaps[0].TopCounterpartIPs.size(), 20u);
  EXPECT_EQ(snaps[0].TopCounterpartIPs.front(), "1.0.0.25");
  EXPECT_EQ(snaps[0].TopCounterpartIPs.back(), "1.0.0.6");
}

TEST(AggregatorTest, SpoofedFloodSaturatesCounterpartTableButKeepsTotals) {
  base::ManualClock clock;
  Aggregator agg(10, clock);
  const uint32_t target = IP(10, 0, 0, 9);
  const uint32_t sources = kMaxCounterparts + 5000;
  std::vector<ipfix::Flow> batch;
  for (uint32_t i = 0; i < sources; ++i) {
    batch.push_back(Inbound(0x50000000u + i, target, 2, 120));
    if (batch.size() == 512) {
      agg.AddFlows(batch);
      batch.clear();
    }
  }
  agg.AddFlows(batch);
  auto snaps = agg.Flush();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].UniqueCounterpartIPs, static_cast<int64_t>(kMaxCounterparts));
  EXPECT_EQ(snaps[0].TotalPackets, 2ull * sources);
  EXPECT_EQ(snaps[0].ProtocolDistribution.at(17), 2ull * sources);
}

TEST(TopNKeysTest, RanksLargestFirstAndKeepsShortTables) {
  absl::flat_hash_map<std::string, uint64_t> table = {{"a", 5}, {"b", 9}, {"c", 1}};
  EXPECT_EQ(topNKeys(table, 2), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(topNKeys(table, 20), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(topNKeys({}, 20).empty());
}

}  // namespace
}  // namespace torvane::detection
