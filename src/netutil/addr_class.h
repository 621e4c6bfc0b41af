// What kind of address an address is: public unicast, or one of the
// special-purpose ranges (RFC 6890 and its successors) that the node must
// treat apart.
//
// One table of ranges serves every question the tree asks of an address
// (may the node fetch from it on an operator's word, may a route name it,
// is it the node itself, does the GeoIP database know it), so a range
// added here reaches all of them. ClassifyAddr answers from the most
// specific range that holds the address; an IPv4-mapped address
// (::ffff:a.b.c.d) is its IPv4 address (Addr reads it so). Lookups are a
// few integer compares (indexed by the first octet for IPv4), cheap
// enough for the flow path, and take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netutil/cidr.h"

namespace torvane::netutil {

enum class AddrClass : uint8_t {
  PublicUnicast,
  Unspecified,          // 0.0.0.0, ::
  ThisNetwork,          // 0.0.0.0/8 but 0.0.0.0
  Loopback,             // 127.0.0.0/8, ::1
  Private,              // RFC 1918, unique-local fc00::/7
  SharedAddress,        // 100.64.0.0/10 (carrier-grade NAT)
  LinkLocal,            // 169.254.0.0/16, fe80::/10
  SiteLocal,            // fec0::/10 (deprecated, still routed inside sites)
  ProtocolAssignments,  // 192.0.0.0/24
  Benchmarking,         // 198.18.0.0/15
  Reserved,             // 240.0.0.0/4
  Broadcast,            // 255.255.255.255
  Multicast,            // 224.0.0.0/4, ff00::/8
  // IPv6 forms that reach an IPv4 host: ::a.b.c.d, ::ffff:0:a.b.c.d
  // (stateless translation), NAT64, 6to4
  EmbeddedIPv4,
};

struct SpecialRange {
  const char* cidr;
  AddrClass cls;
  const char* name;  // for messages: "loopback", "multicast", ...
};

// Every special range, IPv4 first; broader ranges before the narrower ones
// inside them.
std::span<const SpecialRange> SpecialRanges();

AddrClass ClassifyAddr(const Addr& a);
AddrClass ClassifyIPv4(uint32_t v4);  // host order

// An address the node may reach on an operator's behalf (a prefix list, a
// webhook): none of the special ranges.
inline bool IsPublicUnicast(const Addr& a) { return ClassifyAddr(a) == AddrClass::PublicUnicast; }
inline bool IsLoopback(const Addr& a) { return ClassifyAddr(a) == AddrClass::Loopback; }
// False for a text that is no address.
bool IsLoopbackText(std::string_view ip);

// Why the text cannot be the IPv4 next hop of a route the node announces
// ("is a loopback address, which routers refuse as a next hop"), or none
// when it can: an IPv4 address outside 0.0.0.0/8, 127.0.0.0/8,
// 224.0.0.0/4, 240.0.0.0/4 and 255.255.255.255.
std::optional<std::string> NextHopRefusal(std::string_view ip);

// The client a request's source address counts as wherever clients are
// throttled: "loopback" for the whole loopback range (every process on the
// node is one client, whatever 127/8 source it binds), the /64 of an IPv6
// address (one host's share of a network), the canonical IPv4 address; a
// text that is no address as it is.
std::string ClientKey(std::string_view ip);

}  // namespace torvane::netutil
