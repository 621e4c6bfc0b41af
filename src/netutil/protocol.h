// Names of IP protocol numbers, as every page, feed and prompt writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::netutil {

// The name of a protocol number: "ICMP" (1), "IGMP" (2), "TCP" (6),
// "UDP" (17), "GRE" (47), "ESP" (50), "AH" (51), "ICMPv6" (58),
// "SCTP" (132), and the number as text for any other.
std::string ProtocolName(uint8_t protocol);

// The row a protocol's traffic is counted under where only the three
// protocols of nearly all traffic get a row of their own: "ICMP", "TCP",
// "UDP", or "Other" for every other number.
std::string_view ProtocolGroup(uint8_t protocol);

}  // namespace torvane::netutil
