#include "webhook/target.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "http/client.h"
#include "netutil/addr_class.h"

namespace torvane::webhook {

namespace {

// The IPv4 host an IPv6 transition form (IPv4-compatible, IPv4-translated,
// NAT64, 6to4) reaches: a gateway, translator or tunnel on the way takes it
// there.
netutil::Addr embeddedIPv4(const netutil::Addr& a) {
  const auto b = a.As16();
  const auto v4 = [&](int i, int j, int k, int l) {
    return netutil::Addr::FromV4(uint32_t{b[i]} << 24 | uint32_t{b[j]} << 16 | uint32_t{b[k]} << 8 | uint32_t{b[l]});
  };
  if (b[0] == 0x20 && b[1] == 0x02) return v4(2, 3, 4, 5);  // 2002:AABB:CCDD::/48
  // 64:ff9b:1::/48, a local NAT64 prefix: the address straddles the
  // reserved octet (byte 8).
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) return v4(6, 7, 9, 10);
  return v4(12, 13, 14, 15);  // ::a.b.c.d, ::ffff:0:a.b.c.d and 64:ff9b::a.b.c.d
}

// The kind of a refused address, for the refusal's text; empty when allowed.
const char* refusedKind(const netutil::Addr& a) {
  switch (netutil::ClassifyAddr(a)) {
    case netutil::AddrClass::EmbeddedIPv4:
      return refusedKind(embeddedIPv4(a));
    case netutil::AddrClass::LinkLocal:
      return "link-local";
    case netutil::AddrClass::Unspecified:
      return "unspecified";
    case netutil::AddrClass::Multicast:
      return "multicast";
    case netutil::AddrClass::Broadcast:
      return "broadcast";
    default:
      return "";
  }
}

void check(const netutil::Addr& a) {
  const std::string kind = refusedKind(a);
  if (!kind.empty()) {
    throw TargetRefused(a.String() + " is " + (kind == "unspecified" ? "an " : "a ") + kind + " address");
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

bool TargetAddressAllowed(const netutil::Addr& a) { return *refusedKind(a) == '\0'; }

void CheckTargetURL(const std::string& url) {
  http::URLTarget t = http::TargetOf(url);
  if (auto a = netutil::Addr::Parse(t.Host)) check(*a);
}

std::vector<std::string> ResolveTarget(const std::string& url) {
  http::URLTarget t = http::TargetOf(url);
  if (auto a = netutil::Addr::Parse(t.Host)) {
    check(*a);
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(t.Host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw base::Error("resolve " + t.Host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoDeleter> hold(found);
  std::vector<netutil::Addr> seen;
  std::string addrs;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto a = netutil::Addr::FromSockaddr(ai->ai_addr);
    if (!a || std::find(seen.begin(), seen.end(), *a) != seen.end()) continue;
    // One refused address refuses the name: which one the connect would
    // take is not the node's to choose.
    check(*a);
    seen.push_back(*a);
    addrs += (addrs.empty() ? "" : ",") + (a->Is6() ? "[" + a->String() + "]" : a->String());
  }
  if (addrs.empty()) throw base::Error("resolve " + t.Host + ": no address");
  return {t.Host + ":" + std::to_string(t.Port) + ":" + addrs};
}

}  // namespace torvane::webhook
