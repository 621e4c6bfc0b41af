#include "webhook/target.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "http/client.h"
#include "netutil/addr_class.h"

namespace torvane::webhook {

namespace {

// The kind of a refused address, for the refusal's text; empty when allowed.
const char* refusedKind(const netutil::Addr& a) {
  switch (netutil::ClassifyAddr(a)) {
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
