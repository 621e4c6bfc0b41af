#include "bgp/blackhole.h"

#include <fmt/format.h>

#include "base/error.h"
#include "bgp4/message.h"
#include "netutil/cidr.h"

namespace torvane::bgp {

namespace {
uint32_t nextHop(const std::string& routerID) {
  auto nh = bgp4::ParseIPv4(routerID);
  if (!nh) throw base::Error(fmt::format("invalid next hop {:?}", routerID));
  return *nh;
}
}  // namespace

Path BuildBlackholeRoute(const std::string& ip, uint32_t /*localAS*/, const std::string& routerID) {
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) throw base::Error(fmt::format("invalid IP {:?}: ParseAddr({:?}): unable to parse IP", ip, ip));
  // The IPv4-mapped IPv6 form is refused as well: the text has a colon.
  if (!addr->Is4() || ip.find(':') != std::string::npos)
    throw base::Error(fmt::format("only IPv4 supported, got {:?}", ip));
  Path p;
  p.Family = bgp4::kIPv4Unicast;
  p.NLRI = bgp4::Prefix{addr->V4(), 32};
  try {
    (void)bgp4::EncodeNlri(p.Family, p.NLRI);
    p.Attributes.nextHop = nextHop(routerID);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to build NLRI", e);
  }
  p.Attributes.origin = bgp4::Origin::IGP;
  p.Attributes.localPref = 100;
  p.Attributes.communities = {bgp4::kCommunityBlackhole};
  return p;
}

}  // namespace torvane::bgp
