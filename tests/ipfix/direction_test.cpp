// Flow direction by the own prefixes and by the ingress interface, and the
// network matcher behind it.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/ipfix_builder.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "netutil/cidr.h"

namespace torvane::ipfix {
namespace {

using testing::EncodeFallbackRecord;
using testing::IPFIXMessage;
using testing::IPv4;

struct DirCase {
  std::string name;
  std::vector<std::string> prefixes;  // empty: matcher without prefixes
  bool installMatcher;
  std::string src, dst;
  uint32_t ingress;
  FlowDirection want;
};

TEST(Direction, Table) {
  const std::vector<std::string> own = {"10.0.0.0/8", "192.0.2.0/24"};
  const std::vector<DirCase> cases = {
      {"to own from outside", own, true, "198.51.100.1", "10.1.2.3", 1, FlowDirection::Inbound},
      {"from own to outside", own, true, "192.0.2.77", "198.51.100.1", 522, FlowDirection::Outbound},
      {"own to own, own interface", own, true, "10.0.0.1", "192.0.2.1", 522, FlowDirection::Inbound},
      {"own to own, other interface", own, true, "10.0.0.1", "192.0.2.1", 9, FlowDirection::Outbound},
      {"outside to outside, own interface", own, true, "198.51.100.1", "203.0.113.1", 522, FlowDirection::Inbound},
      {"outside to outside, other interface", own, true, "198.51.100.1", "203.0.113.1", 0, FlowDirection::Outbound},
      {"empty matcher, interface 522", {}, true, "10.0.0.1", "198.51.100.1", 522, FlowDirection::Inbound},
      {"empty matcher, other interface", {}, true, "198.51.100.1", "10.0.0.1", 523, FlowDirection::Outbound},
      {"no matcher, interface 522", {}, false, "198.51.100.1", "10.0.0.1", 522, FlowDirection::Inbound},
      {"no matcher, other interface", {}, false, "198.51.100.1", "10.0.0.1", 1, FlowDirection::Outbound},
      {"only invalid prefixes act as empty",
       {"bad", "10.0.0.0/33"},
       true,
       "198.51.100.1",
       "10.0.0.1",
       1,
       FlowDirection::Outbound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::IPFIXConfig cfg;
    cfg.FallbackDomainID = 0;
    Collector col(cfg, logging::Logger::Nop());
    if (c.installMatcher) {
      auto m = std::make_shared<NetworkMatcher>();
      m->UpdatePrefixes(c.prefixes);
      col.SetNetworkMatcher(m);
    }
    std::vector<Flow> got;
    col.SetHandler([&](FlowBatch b) { got.assign(b.begin(), b.end()); });
    Flow f;
    f.SrcIP = IPv4(c.src);
    f.DstIP = IPv4(c.dst);
    f.IngressIf = c.ingress;
    col.HandleDatagram(IPFIXMessage(1).Data(256, {EncodeFallbackRecord(f)}).Build());
    ASSERT_TRUE(col.DispatchOne());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Direction, c.want);
  }
}

TEST(Direction, SeveralOwnInterfaces) {
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 0;
  cfg.OurInterfaces = {30, 4, 17};
  Collector col(cfg, logging::Logger::Nop());
  std::vector<Flow> got;
  col.SetHandler([&](FlowBatch b) { got.assign(b.begin(), b.end()); });
  std::vector<testing::Bytes> recs;
  for (uint32_t ifIndex : {4u, 5u, 17u, 30u, 522u}) {
    Flow f;
    f.IngressIf = ifIndex;
    recs.push_back(EncodeFallbackRecord(f));
  }
  col.HandleDatagram(IPFIXMessage(1).Data(256, recs).Build());
  ASSERT_TRUE(col.DispatchOne());
  ASSERT_EQ(got.size(), 5u);
  const FlowDirection in = FlowDirection::Inbound, out = FlowDirection::Outbound;
  const std::vector<FlowDirection> want = {in, out, in, in, out};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].Direction, want[i]) << i;
}

TEST(NetworkMatcher, UpdatePrefixesSkipsBadTexts) {
  NetworkMatcher m;
  EXPECT_EQ(m.Count(), 0u);
  m.UpdatePrefixes({"10.0.0.0/8", "bad", "192.0.2.0/24"});
  EXPECT_EQ(m.Count(), 2u);

  struct C {
    std::string ip;
    bool want;
  };
  for (const C& c : std::vector<C>{{"10.255.255.255", true},
                                   {"11.0.0.0", false},
                                   {"9.255.255.255", false},
                                   {"192.0.2.0", true},
                                   {"192.0.3.0", false},
                                   {"::ffff:10.1.1.1", true},
                                   {"2001:db8::1", false},
                                   {"not an address", false}}) {
    EXPECT_EQ(m.Contains(c.ip), c.want) << c.ip;
  }

  // Bad texts of several kinds; only the IPv6 and the mapped prefix read.
  m.UpdatePrefixes(
      {"10.0.0.0", "10.0.0.0/33", "010.0.0.0/8", "fe80::/10%eth0", "", "2001:db8::/32", "::ffff:172.16.0.0/108"});
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_FALSE(m.Contains(IPv4("10.0.0.1")));
  EXPECT_TRUE(m.Contains(std::string("2001:db8:1::5")));
  EXPECT_FALSE(m.Contains(std::string("2001:db9::")));
  // An IPv6 prefix never holds an IPv4 address, a mapped one does.
  EXPECT_TRUE(m.Contains(IPv4("172.31.255.255")));
  EXPECT_FALSE(m.Contains(IPv4("172.32.0.0")));

  m.UpdatePrefixes(std::vector<std::string>{});
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_FALSE(m.Contains(IPv4("172.16.0.1")));
}

TEST(NetworkMatcher, SnapshotKeepsTheListItWasTakenFrom) {
  NetworkMatcher m;
  m.UpdatePrefixes({"10.0.0.0/8"});
  auto before = m.Load();
  m.UpdatePrefixes({"192.0.2.0/24"});
  EXPECT_TRUE(before->Contains(IPv4("10.0.0.1")));
  EXPECT_FALSE(m.Contains(IPv4("10.0.0.1")));
  EXPECT_TRUE(m.Contains(IPv4("192.0.2.1")));
}

// The merged intervals must answer exactly as testing each prefix in turn.
TEST(NetworkMatcher, AgreesWithPrefixScan) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> texts;
    std::vector<netutil::Prefix> prefixes;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      // Small address space so that prefixes overlap, nest and touch.
      const uint32_t net = 0x0A000000u | (rng() % 4096) << 8;
      const int bits = 12 + static_cast<int>(rng() % 21);
      const std::string text = netutil::FormatIPv4(net) + "/" + std::to_string(bits);
      texts.push_back(text);
      prefixes.push_back(*netutil::Prefix::Parse(text));
    }
    NetworkMatcher m;
    m.UpdatePrefixes(texts);
    ASSERT_EQ(m.Count(), texts.size());
    for (int probe = 0; probe < 2000; ++probe) {
      const uint32_t ip = 0x0A000000u | (rng() & 0x00FFFFFFu) | (probe % 7 == 0 ? 0x01000000u : 0);
      bool want = false;
      for (const auto& p : prefixes) want = want || p.Contains(ip);
      ASSERT_EQ(m.Contains(ip), want) << netutil::FormatIPv4(ip);
    }
  }
}

}  // namespace
}  // namespace torvane::ipfix
