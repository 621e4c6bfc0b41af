#include "netutil/protocol.h"

namespace torvane::netutil {

namespace {

std::string_view knownName(uint8_t protocol) {
  switch (protocol) {
    case 1:
      return "ICMP";
    case 2:
      return "IGMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 47:
      return "GRE";
    case 50:
      return "ESP";
    case 51:
      return "AH";
    case 58:
      return "ICMPv6";
    case 132:
      return "SCTP";
    default:
      return {};
  }
}

}  // namespace

std::string ProtocolName(uint8_t protocol) {
  std::string_view name = knownName(protocol);
  return name.empty() ? std::to_string(protocol) : std::string(name);
}

std::string_view ProtocolGroup(uint8_t protocol) {
  switch (protocol) {
    case 1:
    case 6:
    case 17:
      return knownName(protocol);
    default:
      return "Other";
  }
}

}  // namespace torvane::netutil
