#include "ipfix/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"

namespace torvane::ipfix {
namespace {

uint32_t ip(const char* text) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

Flow flow(const char* src, const char* dst, uint8_t proto, uint16_t dport, uint64_t packets, uint64_t octets,
          FlowDirection dir = FlowDirection::Inbound, uint32_t srcAS = 0, uint32_t dstAS = 0) {
  Flow f;
  f.SrcIP = ip(src);
  f.DstIP = ip(dst);
  f.Protocol = proto;
  f.DstPort = dport;
  f.Packets = packets;
  f.Octets = octets;
  f.Direction = dir;
  f.SrcAS = srcAS;
  f.DstAS = dstAS;
  return f;
}

const IPStats* findIP(const std::vector<IPStats>& list, const std::string& ip) {
  for (const auto& s : list)
    if (s.IP == ip) return &s;
  return nullptr;
}
const ASNStats* findASN(const std::vector<ASNStats>& list, uint32_t asn) {
  for (const auto& s : list)
    if (s.ASN == asn) return &s;
  return nullptr;
}

class FlowTrackerTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  FlowTracker tracker{10, clock, /*startRotation=*/false};
};

TEST_F(FlowTrackerTest, BatchBecomesPairsAddressesASesAndTotals) {
  std::vector<Flow> batch = {
      flow("198.51.100.7", "203.0.113.5", 17, 53, 100, 6400, FlowDirection::Inbound, 64500, 64501),
      flow("198.51.100.7", "203.0.113.5", 17, 53, 50, 3200, FlowDirection::Inbound, 64500, 64501),
      // Unexported source: counts in its pair and totals, no address entry.
      flow("0.0.0.0", "203.0.113.5", 6, 443, 10, 600),
      // Same AS at both ends: one flow for that AS.
      flow("203.0.113.9", "203.0.113.5", 6, 80, 7, 700, FlowDirection::Outbound, 64501, 64501),
      // Destination port 0: no port entry.
      flow("192.0.2.1", "203.0.113.6", 1, 0, 3, 300),
  };
  tracker.RecordFlows(batch);
  TopFlowsSnapshot s = tracker.GetSnapshot(25);

  EXPECT_EQ(s.Total.InboundPackets, 163u);
  EXPECT_EQ(s.Total.InboundOctets, 10500u);
  EXPECT_EQ(s.Total.OutboundPackets, 7u);
  EXPECT_EQ(s.Total.OutboundOctets, 700u);
  EXPECT_EQ(s.Total.TotalFlows, 5u);

  ASSERT_EQ(s.TopFlows.size(), 4u);
  EXPECT_EQ(s.TopFlows[0].SrcIP, "198.51.100.7");
  EXPECT_EQ(s.TopFlows[0].DstIP, "203.0.113.5");
  EXPECT_EQ(s.TopFlows[0].Packets, 150u);
  EXPECT_EQ(s.TopFlows[0].FlowCount, 2u);
  EXPECT_EQ(s.TopFlows[0].SrcAS, 64500u);
  EXPECT_EQ(s.TopFlows[0].Direction, "inbound");
  EXPECT_EQ(s.TopFlows[1].SrcIP, "0.0.0.0");
  EXPECT_EQ(s.TopFlows[2].Direction, "outbound");

  EXPECT_EQ(findIP(s.TopOutbound, "0.0.0.0"), nullptr);
  EXPECT_EQ(findIP(s.TopInbound, "0.0.0.0"), nullptr);
  // A destination-only address never shows as a sender.
  EXPECT_EQ(findIP(s.TopOutbound, "203.0.113.5"), nullptr);
  const IPStats* victim = findIP(s.TopInbound, "203.0.113.5");
  ASSERT_NE(victim, nullptr);
  EXPECT_EQ(victim->InboundPackets, 167u);
  EXPECT_EQ(victim->InboundFlows, 4u);
  EXPECT_EQ((std::map<uint16_t, uint64_t>{{53, 150}, {80, 7}, {443, 10}}), victim->PortDist);
  // Without a resolver the flows' AS numbers never reach the address records.
  EXPECT_EQ(victim->ASN, 0u);
  const IPStats* icmp = findIP(s.TopInbound, "203.0.113.6");
  ASSERT_NE(icmp, nullptr);
  EXPECT_TRUE(icmp->PortDist.empty());
  // The source's port distribution is by destination port too.
  const IPStats* sender = findIP(s.TopOutbound, "198.51.100.7");
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ((std::map<uint16_t, uint64_t>{{53, 150}}), sender->PortDist);

  const ASNStats* a64501 = findASN(s.TopASNs, 64501);
  ASSERT_NE(a64501, nullptr);
  EXPECT_EQ(a64501->FlowCount, 3u);  // two inbound flows + one shared-AS outbound flow
  EXPECT_EQ(a64501->InboundPackets, 150u);
  EXPECT_EQ(a64501->OutboundPackets, 7u);
  EXPECT_EQ(s.TopASNs[0].ASN, 64501u);
}

TEST_F(FlowTrackerTest, ReadsShowTheLastFullWindowOnceOneHasClosed) {
  std::vector<Flow> first = {flow("198.51.100.1", "203.0.113.1", 6, 22, 5, 500)};
  std::vector<Flow> second = {flow("198.51.100.1", "203.0.113.1", 6, 22, 9, 900, FlowDirection::Outbound)};
  // Before the first rotation: the window being filled.
  tracker.RecordFlows(first);
  EXPECT_EQ(tracker.GetSnapshot(10).Total.InboundPackets, 5u);
  tracker.Rotate();
  // From then on the last full window; what the current one gathers shows
  // after its rotation.
  tracker.RecordFlows(second);
  TopFlowsSnapshot s = tracker.GetSnapshot(10);
  ASSERT_EQ(s.TopFlows.size(), 1u);
  EXPECT_EQ(s.TopFlows[0].Direction, "inbound");
  EXPECT_EQ(s.TopFlows[0].Packets, 5u);
  EXPECT_EQ(s.Total.InboundPackets, 5u);
  EXPECT_EQ(s.Total.OutboundPackets, 0u);
  EXPECT_EQ(tracker.GetAllIPStats().at("203.0.113.1").InboundPackets, 5u);
  EXPECT_EQ(tracker.PortTotals(), (std::map<uint16_t, uint64_t>{{22, 10}}));  // both ends of the pair
  tracker.Rotate();
  s = tracker.GetSnapshot(10);
  ASSERT_EQ(s.TopFlows.size(), 1u);
  EXPECT_EQ(s.TopFlows[0].Direction, "outbound");
  EXPECT_EQ(s.Total.OutboundPackets, 9u);
  EXPECT_EQ(s.Total.InboundPackets, 0u);

  // Within one window the first flow sets a pair's direction.
  tracker.RecordFlows(second);
  tracker.RecordFlows(first);
  tracker.Rotate();
  s = tracker.GetSnapshot(10);
  ASSERT_EQ(s.TopFlows.size(), 1u);
  EXPECT_EQ(s.TopFlows[0].Direction, "outbound");
  EXPECT_EQ(s.TopFlows[0].Packets, 14u);
}

TEST_F(FlowTrackerTest, WindowSecondsAndRotation) {
  std::vector<Flow> batch = {flow("198.51.100.1", "203.0.113.1", 17, 123, 4, 400)};
  tracker.RecordFlows(batch);

  // Before the first rotation the current window counts as a whole window
  // (a figure that climbs to the truth, never above it); after it, the last
  // full window counts over its own length, one shorter than a second (a
  // rotation out of turn) over the whole window length.
  struct Case {
    const char* what;
    base::Duration advance;
    bool rotate;
    double windowSeconds;
    uint64_t packets;
  };
  const Case cases[] = {
      {"at start", base::Duration(0), false, 10, 4},
      {"3.5 s into the first window", base::Seconds(3.5), false, 10, 4},
      {"a late first rotation", base::Seconds(8.5), true, 12, 4},
      {"4 s after the rotation", base::Seconds(4), false, 12, 4},
      {"a rotation after 10.5 s drops the first window", base::Seconds(6.5), true, 10.5, 0},
      {"a rotation out of turn", base::Seconds(0.5), true, 10, 0},
  };
  for (const Case& c : cases) {
    clock.Advance(c.advance);
    if (c.rotate) tracker.Rotate();
    TopFlowsSnapshot s = tracker.GetSnapshot(0);
    EXPECT_DOUBLE_EQ(s.WindowSeconds, c.windowSeconds) << c.what;
    EXPECT_EQ(s.Total.InboundPackets, c.packets) << c.what;
  }
}

TEST_F(FlowTrackerTest, TopNZeroGivesTotalsAndEmptyLists) {
  std::vector<Flow> batch = {flow("198.51.100.1", "203.0.113.1", 17, 53, 4, 400, FlowDirection::Inbound, 1, 2)};
  tracker.RecordFlows(batch);
  base::Json j = ToJson(tracker.GetSnapshot(0));
  EXPECT_EQ(j.dump(), R"({"top_flows":[],"top_inbound":[],"top_outbound":[],"top_asns":[],)"
                      R"("total":{"inbound_packets":4,"inbound_octets":400,"outbound_packets":0,)"
                      R"("outbound_octets":0,"total_flows":1},"window_seconds":10})");
}

TEST_F(FlowTrackerTest, TopNCutsEachListToTheLargest) {
  std::vector<Flow> batch;
  for (int i = 1; i <= 30; ++i) {
    std::string src = "198.51.100." + std::to_string(i);
    batch.push_back(flow(src.c_str(), "203.0.113.1", 17, 53, static_cast<uint64_t>(i), 100, FlowDirection::Inbound,
                         static_cast<uint32_t>(64000 + i)));
  }
  tracker.RecordFlows(batch);
  TopFlowsSnapshot s = tracker.GetSnapshot(3);
  ASSERT_EQ(s.TopFlows.size(), 3u);
  EXPECT_EQ(s.TopFlows[0].Packets, 30u);
  EXPECT_EQ(s.TopFlows[1].Packets, 29u);
  EXPECT_EQ(s.TopFlows[2].Packets, 28u);
  ASSERT_EQ(s.TopOutbound.size(), 3u);
  EXPECT_EQ(s.TopOutbound[0].IP, "198.51.100.30");
  ASSERT_EQ(s.TopInbound.size(), 1u);
  ASSERT_EQ(s.TopASNs.size(), 3u);
  EXPECT_EQ(s.TopASNs[0].ASN, 64030u);
}

TEST_F(FlowTrackerTest, ResolverIsAskedOncePerAddressPerBatchAndFillsGaps) {
  std::map<std::string, int> calls;
  int resolverCalls = 0;
  tracker.SetASNResolver([&](std::span<const uint32_t> addrs, std::span<ResolvedAS> out) {
    resolverCalls++;
    ASSERT_EQ(addrs.size(), out.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
      const std::string a = IPv4String(addrs[i]);
      calls[a]++;
      if (a == "198.51.100.7") out[i] = {64496, "Example Transit"};
      if (a == "203.0.113.5") out[i] = {64511, "Example Hosting"};
    }
  });
  std::vector<Flow> batch = {
      // The flow's own source AS wins in the pair; the name is the resolver's.
      flow("198.51.100.7", "203.0.113.5", 17, 53, 10, 1000, FlowDirection::Inbound, 65001, 0),
      flow("198.51.100.7", "203.0.113.5", 17, 53, 10, 1000, FlowDirection::Inbound, 65001, 0),
      flow("192.0.2.1", "203.0.113.5", 6, 80, 1, 60),
  };
  tracker.RecordFlows(batch);
  EXPECT_EQ(calls, (std::map<std::string, int>{{"198.51.100.7", 1}, {"203.0.113.5", 1}, {"192.0.2.1", 1}}));
  EXPECT_EQ(resolverCalls, 1);  // one call for the batch
  tracker.RecordFlows(batch);
  EXPECT_EQ(calls["198.51.100.7"], 2);

  TopFlowsSnapshot s = tracker.GetSnapshot(10);
  ASSERT_FALSE(s.TopFlows.empty());
  const FlowPairStats& p = s.TopFlows[0];
  EXPECT_EQ(p.SrcAS, 65001u);
  EXPECT_EQ(p.SrcASName, "Example Transit");
  EXPECT_EQ(p.DstAS, 64511u);
  EXPECT_EQ(p.DstASName, "Example Hosting");

  const IPStats* src = findIP(s.TopOutbound, "198.51.100.7");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->ASN, 64496u);  // from the resolver, never from the flow
  EXPECT_EQ(src->ASNName, "Example Transit");
  const IPStats* unknown = findIP(s.TopOutbound, "192.0.2.1");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->ASN, 0u);
  base::Json uj = ToJson(*unknown);
  EXPECT_FALSE(uj.contains("asn"));
  EXPECT_FALSE(uj.contains("asn_name"));

  // AS table: flow's source AS, resolver's destination AS; the destination
  // 64511 is counted for all three flows of each batch.
  EXPECT_NE(findASN(s.TopASNs, 65001), nullptr);
  const ASNStats* dst = findASN(s.TopASNs, 64511);
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(dst->FlowCount, 6u);
  EXPECT_EQ(dst->ASNName, "Example Hosting");
  EXPECT_EQ(findASN(s.TopASNs, 64496), nullptr);
}

TEST_F(FlowTrackerTest, AllIPStatsMergesTheWindowsBatchesIntoIndependentCopies) {
  std::vector<Flow> a = {flow("198.51.100.1", "203.0.113.1", 17, 53, 5, 500)};
  std::vector<Flow> b = {flow("198.51.100.1", "203.0.113.1", 17, 123, 7, 700),
                         flow("203.0.113.1", "198.51.100.1", 6, 443, 2, 200, FlowDirection::Outbound)};
  tracker.RecordFlows(a);
  tracker.RecordFlows(b);
  tracker.Rotate();
  tracker.RecordFlows(a);  // the next window: not shown until it closes

  auto all = tracker.GetAllIPStats();
  ASSERT_EQ(all.size(), 2u);
  IPStats& dst = all.at("203.0.113.1");
  EXPECT_EQ(dst.InboundPackets, 12u);
  EXPECT_EQ(dst.InboundFlows, 2u);
  EXPECT_EQ(dst.OutboundPackets, 2u);
  EXPECT_EQ((std::map<uint16_t, uint64_t>{{53, 5}, {123, 7}, {443, 2}}), dst.PortDist);

  dst.PortDist[53] = 999;
  dst.InboundPackets = 0;
  auto again = tracker.GetAllIPStats();
  EXPECT_EQ(again.at("203.0.113.1").PortDist.at(53), 5u);
  EXPECT_EQ(again.at("203.0.113.1").InboundPackets, 12u);
}

TEST(FlowTrackerJson, MembersAndOmissions) {
  IPStats s;
  s.IP = "203.0.113.1";
  s.InboundPackets = 3;
  s.PortDist = {{9, 1}, {10, 2}, {443, 3}};
  // Port members sort by their text, as map keys do in JSON encoders.
  EXPECT_EQ(ToJson(s).dump(), R"({"ip":"203.0.113.1","inbound_packets":3,"inbound_octets":0,"outbound_packets":0,)"
                              R"("outbound_octets":0,"inbound_flows":0,"outbound_flows":0,)"
                              R"("port_dist":{"10":2,"443":3,"9":1}})");

  FlowPairStats p{"198.51.100.1", "203.0.113.1", 17, 53, "inbound", 1, 2, 3, 0, 64500, "", "X"};
  EXPECT_EQ(ToJson(p).dump(), R"({"src_ip":"198.51.100.1","dst_ip":"203.0.113.1","protocol":17,"dst_port":53,)"
                              R"("direction":"inbound","packets":1,"octets":2,"flow_count":3,"dst_as":64500,)"
                              R"("dst_as_name":"X"})");

  ASNStats a;
  a.ASN = 7;
  EXPECT_EQ(ToJson(a).dump(), R"({"asn":7,"asn_name":"","inbound_packets":0,"inbound_octets":0,)"
                              R"("outbound_packets":0,"outbound_octets":0,"flow_count":0})");
}

TEST(FlowTrackerConcurrency, ReadersAndRotationRunBesideTheWriter) {
  base::ManualClock clock;
  FlowTracker tracker(10, clock, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<Flow> batch;
    for (int i = 0; i < 20; ++i)
      batch.push_back(flow("198.51.100.1", "203.0.113.1", 17, static_cast<uint16_t>(i + 1), 1, 10));
    for (int n = 0; n < 2000; ++n) {
      batch[n % 20].SrcIP = 0xC6336400u + static_cast<uint32_t>(n % 200);
      tracker.RecordFlows(batch);
    }
    done = true;
  });
  std::thread rotator([&] {
    while (!done) tracker.Rotate();
  });
  while (!done) {
    TopFlowsSnapshot s = tracker.GetSnapshot(5);
    auto all = tracker.GetAllIPStats();
    // Both windows of one read are consistent with each other.
    uint64_t inbound = 0;
    for (const auto& [ip, st] : all) inbound += st.InboundPackets;
    EXPECT_LE(s.TopFlows.size(), 5u);
    EXPECT_LE(inbound, 2000u * 20u);
  }
  writer.join();
  rotator.join();
  // Rotation may have dropped windows, but whatever is left adds up.
  TopFlowsSnapshot s = tracker.GetSnapshot(1000);
  uint64_t pairPackets = 0;
  for (const auto& p : s.TopFlows) pairPackets += p.Packets;
  EXPECT_EQ(pairPackets, s.Total.InboundPackets);
}

TEST(FlowTrackerBounds, SpoofedSourcesStayWithinTheTablesBounds) {
  base::ManualClock clock;
  FlowTrackerLimits limits;
  limits.MaxPairs = 500;
  limits.MaxIPs = 300;
  limits.MaxASNs = 50;
  limits.MaxPorts = 400;
  FlowTracker tracker(10, clock, false, limits);

  uint64_t flows = 0;
  for (int batchNo = 0; batchNo < 200; ++batchNo) {
    std::vector<Flow> batch;
    for (int i = 0; i < 30; ++i) {
      Flow f;
      f.SrcIP = 0x0A000000u + static_cast<uint32_t>(batchNo * 30 + i);  // a new source each flow
      f.DstIP = 0xCB007105u;                                            // 203.0.113.5
      f.Protocol = 17;
      f.DstPort = static_cast<uint16_t>(1 + (batchNo * 30 + i) % 60000);
      f.SrcAS = static_cast<uint32_t>(100000 + batchNo * 30 + i);
      f.Packets = 1;
      f.Octets = 100;
      batch.push_back(f);
      flows++;
    }
    tracker.RecordFlows(batch);
  }
  TopFlowsSnapshot s = tracker.GetSnapshot(1'000'000);
  EXPECT_EQ(s.Total.TotalFlows, flows);
  EXPECT_EQ(s.Total.InboundPackets, flows);
  EXPECT_EQ(s.TopFlows.size(), limits.MaxPairs);
  EXPECT_EQ(s.TopOutbound.size() + s.TopInbound.size(), limits.MaxIPs);
  EXPECT_EQ(s.TopASNs.size(), limits.MaxASNs);
  size_t ports = 0;
  for (const auto& [ip, st] : tracker.GetAllIPStats()) ports += st.PortDist.size();
  EXPECT_LE(ports, limits.MaxPorts);

  OverflowStats o = tracker.GetOverflow();
  EXPECT_EQ(o.PairFlows, flows - limits.MaxPairs);
  EXPECT_EQ(o.PairPackets, flows - limits.MaxPairs);
  EXPECT_GT(o.IPUpdates, 0u);
  EXPECT_GT(o.ASNUpdates, 0u);

  // The victim's own entry keeps counting every flow.
  EXPECT_EQ(tracker.GetAllIPStats().at("203.0.113.5").InboundFlows, flows);

  // Rotation lets the bounded tables fill afresh.
  tracker.Rotate();
  tracker.Rotate();
  EXPECT_EQ(tracker.GetOverflow().PairFlows, 0u);
}

}  // namespace
}  // namespace torvane::ipfix

namespace torvane::ipfix {
namespace {

// Traffic where the largest sums hide below every part's local top: one
// remote address sends a little to each of 40 local addresses (so to every
// shard) in both windows, beside concentrated senders; ports and AS names
// from a resolver.
std::vector<Flow> spreadTraffic(uint32_t window) {
  std::vector<Flow> flows;
  uint64_t r = 0x9E3779B97F4A7C15ull + window;
  auto next = [&] {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    return r;
  };
  const uint32_t local = ip("203.0.113.0");
  for (uint32_t i = 1; i <= 120; ++i) {
    Flow f;
    f.SrcIP = ip("198.51.100.0") + i;
    f.DstIP = local + 1 + static_cast<uint32_t>(next() % 40);
    f.Protocol = 6;
    f.DstPort = static_cast<uint16_t>(80 + next() % 3);
    f.Packets = 60 + next() % 90;
    f.Octets = f.Packets * 100;
    f.SrcAS = static_cast<uint32_t>(64600 + i % 30);
    flows.push_back(f);
    Flow back = f;  // a reply outbound
    std::swap(back.SrcIP, back.DstIP);
    back.Direction = FlowDirection::Outbound;
    back.Packets = 1 + next() % 50;
    back.SrcAS = 0;
    back.DstAS = f.SrcAS;
    flows.push_back(back);
  }
  for (uint32_t l = 1; l <= 40; ++l) {
    Flow f;
    f.SrcIP = ip("192.0.2.9");
    f.DstIP = local + l;
    f.Protocol = 17;
    f.DstPort = 53;
    f.Packets = 9 + window;
    f.Octets = 900;
    flows.push_back(f);
  }
  return flows;
}

void record(FlowTracker& t, const std::vector<Flow>& flows, size_t shards) {
  std::vector<std::vector<Flow>> parts(shards);
  for (const Flow& f : flows) parts[ShardOf(f, shards)].push_back(f);
  for (size_t s = 0; s < shards; ++s) {
    for (size_t i = 0; i < parts[s].size(); i += 30) {
      t.RecordFlows(FlowBatch(parts[s].data() + i, std::min<size_t>(30, parts[s].size() - i)), s);
    }
  }
}

template <typename T, typename KeyOf, typename ValueOf>
void expectTopOfFull(const std::vector<T>& top, const std::vector<T>& full, size_t k, KeyOf keyOf, ValueOf valueOf,
                     const char* list) {
  SCOPED_TRACE(std::string(list) + " top " + std::to_string(k));
  ASSERT_EQ(top.size(), std::min(k, full.size()));
  std::map<std::string, const T*> byKey;
  for (const T& e : full) byKey[keyOf(e)] = &e;
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(valueOf(top[i]), valueOf(full[i])) << i;  // equal keys may swap places
    ASSERT_TRUE(byKey.contains(keyOf(top[i])));
    EXPECT_EQ(ToJson(top[i]), ToJson(*byKey[keyOf(top[i])]));
  }
}

TEST(FlowTrackerTopN, TopListsAndPortTotalsEqualTheFullTables) {
  for (size_t shards : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    base::ManualClock clock;
    FlowTracker t(10, clock, false, FlowTrackerLimits{}, shards);
    t.SetASNResolver([](std::span<const uint32_t> addrs, std::span<ResolvedAS> out) {
      static const std::string kNames[] = {"Alpha", "Bravo", "Charlie"};
      for (size_t i = 0; i < addrs.size(); ++i) {
        if ((addrs[i] >> 8) == (ip("198.51.100.0") >> 8)) out[i] = {65000 + addrs[i] % 3, kNames[addrs[i] % 3]};
      }
    });
    record(t, spreadTraffic(0), shards);
    record(t, spreadTraffic(1), shards);
    clock.Advance(base::Seconds(3));
    // The current window of every shard, then the same window closed.
    for (const bool rotated : {false, true}) {
      SCOPED_TRACE(rotated ? "last full window" : "current window");
      if (rotated) {
        t.Rotate();
        record(t, spreadTraffic(2), shards);  // not shown yet
      }
      const TopFlowsSnapshot full = t.GetSnapshot(1'000'000);
      // The spread sender is the top inbound source although it is small in
      // every shard and window.
      ASSERT_FALSE(full.TopOutbound.empty());
      EXPECT_EQ(full.TopOutbound[0].IP, "192.0.2.9");
      for (size_t k : {1, 3, 10, 25}) {
        const TopFlowsSnapshot top = t.GetSnapshot(static_cast<int>(k));
        EXPECT_EQ(ToJson(top.Total), ToJson(full.Total));
        EXPECT_DOUBLE_EQ(top.WindowSeconds, full.WindowSeconds);
        auto pairKey = [](const FlowPairStats& p) {
          return p.SrcIP + ">" + p.DstIP + ":" + std::to_string(p.Protocol) + ":" + std::to_string(p.DstPort);
        };
        expectTopOfFull(
            top.TopFlows, full.TopFlows, k, pairKey, [](const auto& p) { return p.Packets; }, "flows");
        expectTopOfFull(
            top.TopInbound, full.TopInbound, k, [](const IPStats& s) { return s.IP; },
            [](const IPStats& s) { return s.InboundPackets; }, "inbound");
        expectTopOfFull(
            top.TopOutbound, full.TopOutbound, k, [](const IPStats& s) { return s.IP; },
            [](const IPStats& s) { return s.OutboundPackets; }, "outbound");
        expectTopOfFull(
            top.TopASNs, full.TopASNs, k, [](const ASNStats& s) { return std::to_string(s.ASN); },
            [](const ASNStats& s) { return s.InboundPackets + s.OutboundPackets; }, "asns");
      }
      // The full lists equal what GetAllIPStats holds.
      const auto all = t.GetAllIPStats();
      for (const IPStats& s : full.TopInbound) EXPECT_EQ(ToJson(s), ToJson(all.at(s.IP)));
      for (const IPStats& s : full.TopOutbound) EXPECT_EQ(ToJson(s), ToJson(all.at(s.IP)));
      // And the port totals are the sum of every address's ports.
      std::map<uint16_t, uint64_t> ports;
      for (const auto& [addr, s] : all) {
        for (const auto& [port, packets] : s.PortDist) ports[port] += packets;
      }
      EXPECT_FALSE(ports.empty());
      EXPECT_EQ(t.PortTotals(), ports);
    }
  }
}

}  // namespace
}  // namespace torvane::ipfix
