#include "bgp/flowspec.h"

#include <fmt/format.h>

#include "base/error.h"
#include "bgp4/message.h"
#include "netutil/cidr.h"

namespace torvane::bgp {

namespace {

constexpr float kDefaultRateBytes = 12500000.0f;  // 100 Mbit/s

uint32_t parseV4(const std::string& ip, const char* what) {
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) throw base::Error(fmt::format("invalid {} IP {:?}: ParseAddr({:?}): unable to parse IP", what, ip, ip));
  // An IPv6 address cannot go into the IPv4 FlowSpec family.
  if (!addr->Is4()) throw base::Error(fmt::format("invalid {} IP {:?}: only IPv4 supported", what, ip));
  return addr->V4();
}

}  // namespace

std::optional<uint8_t> protocolNumber(const std::string& name) {
  if (name == "tcp") return 6;
  if (name == "udp") return 17;
  if (name == "icmp") return 1;
  if (name == "gre") return 47;
  return std::nullopt;
}

bgp4::FlowSpecRule buildFlowSpecNLRI(const models::ScrubRule& rule) {
  bgp4::FlowSpecRule r;
  r.components.push_back({bgp4::kFlowDestPrefix, bgp4::Prefix{parseV4(rule.TargetIP, "target"), 32}, {}});
  if (!rule.SourceIP.empty())
    r.components.push_back({bgp4::kFlowSrcPrefix, bgp4::Prefix{parseV4(rule.SourceIP, "source"), 32}, {}});
  if (auto proto = protocolNumber(rule.Protocol))
    r.components.push_back({bgp4::kFlowIPProtocol, {}, {{bgp4::kNumEq, *proto}}});
  if (rule.SourcePort > 65535) throw base::Error(fmt::format("invalid source port {}", rule.SourcePort));
  if (rule.SourcePort > 0)
    r.components.push_back({bgp4::kFlowSrcPort, {}, {{bgp4::kNumEq, uint64_t(rule.SourcePort)}}});
  uint64_t flags = 0;
  if (rule.VectorType == "syn_flood")
    flags = 0x02;
  else if (rule.VectorType == "ack_flood")
    flags = 0x10;
  else if (rule.VectorType == "rst_flood")
    flags = 0x04;
  if (flags) r.components.push_back({bgp4::kFlowTCPFlags, {}, {{bgp4::kBitMatch, flags}}});
  if (rule.VectorType == "fragment_flood") r.components.push_back({bgp4::kFlowFragment, {}, {{bgp4::kBitMatch, 0x02}}});
  return r;
}

bgp4::ExtendedCommunity buildFlowSpecAction(const models::ScrubRule& rule) {
  float rate = 0.0f;
  if (rule.Action == models::ScrubActionRateLimit)
    rate = rule.RateLimitBps == 0 ? kDefaultRateBytes : float(double(rule.RateLimitBps) / 8.0);
  return bgp4::ExtendedCommunity::TrafficRate(0, rate);
}

Path BuildFlowSpecPath(const models::ScrubRule& rule, const std::string& routerID) {
  Path p;
  p.Family = bgp4::kIPv4FlowSpec;
  bgp4::FlowSpecRule nlri;
  try {
    nlri = buildFlowSpecNLRI(rule);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to build FlowSpec NLRI", e);
  }
  try {
    (void)bgp4::EncodeNlri(p.Family, nlri);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to marshal NLRI", e);
  }
  p.NLRI = std::move(nlri);
  try {
    p.Attributes.extCommunities = {buildFlowSpecAction(rule)};
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to build FlowSpec action", e);
  }
  p.Attributes.origin = bgp4::Origin::IGP;
  p.Attributes.nextHop = bgp4::ParseIPv4(routerID);  // FlowSpec carries no next hop on the wire
  p.Attributes.localPref = 100;
  return p;
}

}  // namespace torvane::bgp
