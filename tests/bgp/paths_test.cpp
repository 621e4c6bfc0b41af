// What the blackhole and FlowSpec builders put on the wire, and their
// error texts.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "bgp/blackhole.h"
#include "bgp/flowspec.h"
#include "bgp4/message.h"

namespace torvane::bgp {
namespace {

std::string nlriHex(const Path& p) { return base::HexEncode(std::string_view(bgp4::EncodeNlri(p.Family, p.NLRI))); }

models::ScrubRule rule(std::string proto, int64_t port, std::string vector, std::string action, uint64_t bps = 0,
                       std::string source = "") {
  models::ScrubRule r;
  r.TargetIP = "192.0.2.10";
  r.Protocol = std::move(proto);
  r.SourcePort = port;
  r.VectorType = std::move(vector);
  r.Action = std::move(action);
  r.RateLimitBps = bps;
  r.SourceIP = std::move(source);
  return r;
}

TEST(FlowSpecPath, ComponentsAndRates) {
  const std::string dst = "0120c000020a";  // destination 192.0.2.10/32
  struct Case {
    const char* name;
    models::ScrubRule rule;
    std::string components;  // after the destination
    float rate;
  } cases[] = {
      {"dns amplification", rule("udp", 53, "dns_amplification", "discard"),
       "038111"
       "068135",
       0},
      {"syn flood rate-limited by default", rule("tcp", 0, "syn_flood", "rate-limit"),
       "038106"
       "098102",
       12500000},
      {"ack flood over udp", rule("udp", 0, "ack_flood", "discard"),
       "038111"
       "098110",
       0},
      {"rst flood", rule("tcp", 0, "rst_flood", "discard"),
       "038106"
       "098104",
       0},
      {"fragment flood", rule("", 0, "fragment_flood", "discard"), "0c8102", 0},
      {"source block", rule("", 0, "source_block", "discard", 0, "198.51.100.7"), "0220c6336407", 0},
      {"upper-case protocol", rule("TCP", 0, "generic_udp_flood", "discard"), "", 0},
      {"unknown protocol", rule("sctp", 0, "generic_udp_flood", "discard"), "", 0},
      {"gre", rule("gre", 0, "gre_flood", "discard"), "03812f", 0},
      {"icmp", rule("icmp", 0, "icmp_flood", "discard"), "038101", 0},
      {"two-octet port", rule("udp", 11211, "memcached_amplification", "discard"),
       "038111"
       "06912bcb",
       0},
      {"negative port", rule("udp", -1, "generic_udp_flood", "discard"), "038111", 0},
      // A rate limit in bits per second goes out in bytes per second.
      {"100 Mbit/s", rule("udp", 0, "generic_udp_flood", "rate-limit", 100000000), "038111", 12500000},
      {"8 kbit/s", rule("udp", 0, "generic_udp_flood", "rate-limit", 8000), "038111", 1000},
      {"unknown action drops", rule("udp", 0, "generic_udp_flood", "shape", 8000), "038111", 0},
      {"empty action drops", rule("udp", 0, "generic_udp_flood", "", 8000), "038111", 0},
  };
  for (const auto& c : cases) {
    Path p = BuildFlowSpecPath(c.rule, "192.0.2.254");
    EXPECT_EQ(p.Family, bgp4::kIPv4FlowSpec) << c.name;
    std::string body = dst + c.components;
    char len[17];
    snprintf(len, sizeof len, "%02zx", body.size() / 2);
    EXPECT_EQ(nlriHex(p), std::string(len) + body) << c.name;
    ASSERT_EQ(p.Attributes.extCommunities.size(), 1u) << c.name;
    const auto& ec = p.Attributes.extCommunities[0];
    EXPECT_TRUE(ec.IsTrafficRate()) << c.name;
    EXPECT_EQ(ec.bytes[2], 0);  // AS 0
    EXPECT_EQ(ec.bytes[3], 0);
    EXPECT_EQ(ec.Rate(), c.rate) << c.name;
    EXPECT_EQ(p.Attributes.localPref, 100u);
    EXPECT_EQ(p.Attributes.origin, bgp4::Origin::IGP);
    EXPECT_TRUE(p.Attributes.asPath.empty());
    EXPECT_TRUE(p.Attributes.communities.empty());
  }
}

TEST(Paths, ErrorTexts) {
  auto fs = [](std::string target, std::string source) {
    auto r = rule("udp", 53, "dns_amplification", "discard", 0, std::move(source));
    r.TargetIP = std::move(target);
    return [r] { BuildFlowSpecPath(r, "192.0.2.254"); };
  };
  auto bh = [](std::string ip) { return [ip] { BuildBlackholeRoute(ip, 65000, "192.0.2.254"); }; };
  struct Case {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {bh("2001:db8::1"), R"(only IPv4 supported, got "2001:db8::1")"},
      {bh("::ffff:192.0.2.1"), R"(only IPv4 supported, got "::ffff:192.0.2.1")"},
      {bh("192.0.2"), R"(invalid IP "192.0.2": ParseAddr("192.0.2"): unable to parse IP)"},
      {bh("192.0.2.010"), R"(invalid IP "192.0.2.010": ParseAddr("192.0.2.010"): unable to parse IP)"},
      {fs("not-an-ip", ""),
       R"(failed to build FlowSpec NLRI: invalid target IP "not-an-ip": ParseAddr("not-an-ip"): unable to parse IP)"},
      {fs("192.0.2.10", "300.1.1.1"),
       R"(failed to build FlowSpec NLRI: invalid source IP "300.1.1.1": ParseAddr("300.1.1.1"): unable to parse IP)"},
      {fs("2001:db8::1", ""), R"(failed to build FlowSpec NLRI: invalid target IP "2001:db8::1": only IPv4 supported)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error, want " << c.want;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(BlackholeRoute, Attributes) {
  Path p = BuildBlackholeRoute("192.0.2.10", 65000, "192.0.2.254");
  EXPECT_EQ(p.Family, bgp4::kIPv4Unicast);
  EXPECT_EQ(nlriHex(p), "20c000020a");
  bgp4::Attributes want;
  want.nextHop = *bgp4::ParseIPv4("192.0.2.254");
  want.localPref = 100;
  want.communities = {bgp4::Community(65535, 666)};
  EXPECT_EQ(p.Attributes, want);
}

}  // namespace
}  // namespace torvane::bgp
