#include "detection/classify.h"

#include <gtest/gtest.h>

namespace torvane::detection {
namespace {

const base::Time kNow = base::FromCivilUTC(2026, 3, 1, 12, 0, 0);

// A window of `total` packets; shares are given in packets.
struct Window {
  uint64_t total = 100;
  double avgSize = 500;
  ProtocolTable protocols;
  FlagTable flags;
  PortTable srcPorts;
  PortTable ports;
  ipfix::FlowDirection direction = ipfix::FlowDirection::Inbound;
  int64_t counterparts = 10;

  TrafficSnapshot snapshot() const {
    TrafficSnapshot s;
    s.Key = {"10.0.0.1", direction};
    s.TotalPackets = total;
    s.TotalOctets = static_cast<uint64_t>(avgSize * static_cast<double>(total));
    s.AvgPacketSize = avgSize;
    s.ProtocolDistribution = protocols;
    s.TCPFlagDistribution = flags;
    s.SrcPortDistribution = srcPorts;
    s.PortDistribution = ports;
    s.UniqueCounterpartIPs = counterparts;
    return s;
  }
};

struct Expect {
  std::string type;
  double frac;
  uint8_t protocol = 0;
  uint16_t sourcePort = 0;
  uint64_t packets = 0;
};

TEST(ClassifyInboundVectorsTest, Table) {
  struct Case {
    const char* name;
    Window w;
    std::vector<Expect> vectors;
    std::string attackType;
  };
  const std::vector<Case> cases = {
      {"syn only, small packets",
       {.total = 100, .avgSize = 60, .protocols = {{6, 100}}, .flags = {{0x02, 70}, {0x10, 30}}},
       {{"syn_flood", 0.7, 6, 0, 70}},
       "syn_flood"},
      {"syn share with 100-octet packets",
       {.total = 100, .avgSize = 100, .protocols = {{6, 100}}, .flags = {{0x02, 70}, {0x10, 30}}},
       {{"volumetric", 1.0, 0, 0, 100}},
       "volumetric"},
      {"syn-ack never counts as syn",
       {.total = 100, .avgSize = 60, .protocols = {{6, 100}}, .flags = {{0x12, 100}}},
       {{"volumetric", 1.0, 0, 0, 100}},
       "volumetric"},
      {"half tcp syn, half icmp",
       {.total = 100, .avgSize = 60, .protocols = {{6, 50}, {1, 50}}, .flags = {{0x02, 35}, {0x10, 15}, {0, 50}}},
       {{"syn_flood", 0.35, 6, 0, 35}, {"icmp_flood", 0.5, 1, 0, 50}},
       "multi_vector"},
      {"ack and rst above 70%",
       {.total = 100, .protocols = {{6, 100}}, .flags = {{0x10, 71}, {0x04, 29}}},
       {{"ack_flood", 0.71, 6, 0, 71}},
       "ack_flood"},
      {"dns amplification, remainder exactly 30%",
       {.total = 100, .protocols = {{17, 80}, {6, 20}}, .srcPorts = {{53, 50}, {1234, 50}}},
       {{"dns_amplification", 0.5, 17, 53, 50}},
       "dns_amplification"},
      {"dns amplification plus 31% generic udp",
       {.total = 100, .protocols = {{17, 81}, {6, 19}}, .srcPorts = {{53, 50}, {1234, 50}}},
       {{"dns_amplification", 0.5, 17, 53, 50}, {"generic_udp_flood", 0.31, 17, 0, 31}},
       "multi_vector"},
      {"amplification port at exactly 10% adds nothing",
       {.total = 100, .protocols = {{17, 100}}, .srcPorts = {{123, 10}, {999, 90}}},
       {{"generic_udp_flood", 1.0, 17, 0, 100}},
       "generic_udp_flood"},
      {"tcp from 389 counts once udp is above 30%; no udp left over",
       {.total = 100, .protocols = {{17, 31}, {6, 69}}, .srcPorts = {{389, 60}, {5000, 40}}},
       {{"cldap_amplification", 0.6, 17, 389, 60}},
       "cldap_amplification"},
      {"icmp exactly 20% adds nothing",
       {.total = 100, .protocols = {{1, 20}, {50, 80}}},
       {{"volumetric", 1.0, 0, 0, 100}},
       "volumetric"},
      {"gre at 21%", {.total = 100, .protocols = {{47, 21}, {50, 79}}}, {{"gre_flood", 0.21, 47, 0, 21}}, "gre_flood"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snap = c.w.snapshot();
    const auto got = classifyInboundVectors(snap, kNow);
    ASSERT_EQ(got.size(), c.vectors.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].VectorType, c.vectors[i].type);
      EXPECT_NEAR(got[i].PacketFrac, c.vectors[i].frac, 1e-12);
      EXPECT_EQ(got[i].Protocol, c.vectors[i].protocol);
      EXPECT_EQ(got[i].SourcePort, c.vectors[i].sourcePort);
      EXPECT_EQ(got[i].PeakPPS, c.vectors[i].packets);
      EXPECT_EQ(got[i].CurrentPPS, c.vectors[i].packets);
      EXPECT_EQ(got[i].FirstSeen, kNow);
      EXPECT_EQ(got[i].LastSeen, kNow);
    }
    EXPECT_EQ(ClassifyAttack(snap, AnomalyScores{}), c.attackType);
  }
}

TEST(ClassifyInboundVectorsTest, EmptyWindowHasNoVectorsAndSourcePortFallback) {
  Window empty{.total = 0};
  EXPECT_TRUE(classifyInboundVectors(empty.snapshot(), kNow).empty());

  // Without any source-port entries the port table stands in.
  Window viaPorts{.total = 100, .protocols = {{17, 100}}, .ports = {{11211, 100}}};
  auto v = classifyInboundVectors(viaPorts.snapshot(), kNow);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].VectorType, "memcached_amplification");
}

TEST(ClassifyAttackTest, OutboundScanNeedsMoreThanHundredCounterpartsAndSmallPackets) {
  struct Case {
    int64_t counterparts;
    double avgSize;
    const char* type;
  };
  const Case cases[] = {
      {101, 199, "outbound_scan"},
      {100, 199, "outbound_flood"},
      {101, 200, "outbound_flood"},
  };
  for (const auto& c : cases) {
    Window w{.avgSize = c.avgSize,
             .protocols = {{6, 100}},
             .direction = ipfix::FlowDirection::Outbound,
             .counterparts = c.counterparts};
    EXPECT_EQ(ClassifyAttack(w.snapshot(), AnomalyScores{}), c.type) << c.counterparts << " " << c.avgSize;
  }
}

}  // namespace
}  // namespace torvane::detection
