/*
 * Classifies addresses against one table of special ranges and derives from it the next-hop check
 * and the client key. The table is parsed and sorted once, on the first lookup, into an index that
 * is only read afterwards. IPv4 lookups go straight to the bucket of the first octet, while IPv6
 * lookups scan one short list.
 */
#include "netutil/addr_class.h"

#include <algorithm>
#include <array>
#include <vector>

namespace torvane::netutil {

namespace {

constexpr SpecialRange kRanges[] = {
    {"0.0.0.0/8", AddrClass::ThisNetwork, "this network"},
    {"0.0.0.0/32", AddrClass::Unspecified, "unspecified"},
    {"10.0.0.0/8", AddrClass::Private, "private"},
    {"100.64.0.0/10", AddrClass::SharedAddress, "shared address"},
    {"127.0.0.0/8", AddrClass::Loopback, "loopback"},
    {"169.254.0.0/16", AddrClass::LinkLocal, "link-local"},
    {"172.16.0.0/12", AddrClass::Private, "private"},
    {"192.0.0.0/24", AddrClass::ProtocolAssignments, "protocol assignments"},
    {"192.168.0.0/16", AddrClass::Private, "private"},
    {"198.18.0.0/15", AddrClass::Benchmarking, "benchmarking"},
    {"224.0.0.0/4", AddrClass::Multicast, "multicast"},
    {"240.0.0.0/4", AddrClass::Reserved, "reserved"},
    {"255.255.255.255/32", AddrClass::Broadcast, "broadcast"},
    {"::/96", AddrClass::EmbeddedIPv4, "IPv4-compatible"},
    {"::/128", AddrClass::Unspecified, "unspecified"},
    {"::1/128", AddrClass::Loopback, "loopback"},
    {"::ffff:0:0:0/96", AddrClass::EmbeddedIPv4, "IPv4-translated"},
    {"64:ff9b::/96", AddrClass::EmbeddedIPv4, "NAT64"},
    {"64:ff9b:1::/48", AddrClass::EmbeddedIPv4, "NAT64"},
    {"2002::/16", AddrClass::EmbeddedIPv4, "6to4"},
    {"fc00::/7", AddrClass::Private, "unique-local"},
    {"fe80::/10", AddrClass::LinkLocal, "link-local"},
    {"fec0::/10", AddrClass::SiteLocal, "site-local"},
    {"ff00::/8", AddrClass::Multicast, "multicast"},
};

struct Range {
  Prefix prefix;
  AddrClass cls;
};

// The ranges by first IPv4 octet, and the IPv6 ones, each most specific
// first, so the first hit is the answer.
struct Index {
  std::array<std::vector<Range>, 256> v4;
  std::vector<Range> v6;

  Index() {
    std::vector<Range> all4;
    for (const auto& r : kRanges) {
      Prefix p = Prefix::MustParse(r.cidr);
      (p.Is4() ? all4 : v6).push_back({p, r.cls});
    }
    auto narrowFirst = [](const Range& a, const Range& b) { return a.prefix.Bits() > b.prefix.Bits(); };
    std::stable_sort(all4.begin(), all4.end(), narrowFirst);
    std::stable_sort(v6.begin(), v6.end(), narrowFirst);
    for (const auto& r : all4) {
      const uint32_t first = r.prefix.V4Network() >> 24;
      const uint32_t last = r.prefix.Last().V4() >> 24;
      for (uint32_t o = first; o <= last; ++o) v4[o].push_back(r);
    }
  }
};

const Index& index() {
  // A function-local static is initialised once even when several threads make the first call.
  static const Index idx;
  return idx;
}

}  // namespace

std::span<const SpecialRange> SpecialRanges() { return kRanges; }

AddrClass ClassifyIPv4(uint32_t v4) {
  for (const auto& r : index().v4[v4 >> 24]) {
    if (r.prefix.Contains(v4)) return r.cls;
  }
  return AddrClass::PublicUnicast;
}

AddrClass ClassifyAddr(const Addr& a) {
  if (a.Is4()) return ClassifyIPv4(a.V4());
  // Order matters here: ::1 must meet its /128 before ::/96, which also contains it.
  for (const auto& r : index().v6) {
    if (r.prefix.Contains(a)) return r.cls;
  }
  return AddrClass::PublicUnicast;
}

bool IsLoopbackText(std::string_view ip) {
  auto a = Addr::Parse(ip);
  return a && IsLoopback(*a);
}

std::optional<std::string> NextHopRefusal(std::string_view ip) {
  auto a = Addr::Parse(ip);
  if (!a || !a->Is4() || ip.find(':') != std::string_view::npos) return "is not an IPv4 address";
  const AddrClass cls = ClassifyAddr(*a);
  switch (cls) {
    case AddrClass::Unspecified:
    case AddrClass::ThisNetwork:
    case AddrClass::Loopback:
    case AddrClass::Multicast:
    case AddrClass::Reserved:
    case AddrClass::Broadcast:
      break;
    default:
      return std::nullopt;
  }
  // 0.0.0.0 is named by the range around it.
  const AddrClass named = cls == AddrClass::Unspecified ? AddrClass::ThisNetwork : cls;
  for (const auto& r : kRanges) {
    if (r.cls == named && Prefix::MustParse(r.cidr).Contains(*a))
      return std::string("is in ") + r.cidr + " (" + r.name + "), which routers refuse as a next hop";
  }
  return "is a special-purpose address, which routers refuse as a next hop";
}

std::string ClientKey(std::string_view ip) {
  auto a = Addr::Parse(ip);
  if (!a) return std::string(ip);
  if (IsLoopback(*a)) return "loopback";
  if (a->Is4()) return a->String();
  // Parsing clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  return Prefix::MustParse(a->String() + "/64").String();
}

}  // namespace torvane::netutil
