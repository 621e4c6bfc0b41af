// The FlowSpec rule (RFC 8955, IPv4 FlowSpec) built from one scrub rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bgp/path.h"
#include "models/mitigation.h"

namespace torvane::bgp {

// Destination /32, then source /32, IP protocol, source port, TCP flags and
// fragment components as the rule asks; ORIGIN IGP, empty AS_PATH, NEXT_HOP
// the router id, LOCAL_PREF 100 and one traffic-rate extended community.
// Throws base::Error: "failed to build FlowSpec NLRI: %w" (around "invalid
// target IP %q: %w" or "invalid source IP %q: %w"), "failed to marshal
// NLRI: %w", "failed to build FlowSpec action: %w".
Path BuildFlowSpecPath(const models::ScrubRule& rule, const std::string& routerID);

// The components of the rule's NLRI; throws the address errors above.
bgp4::FlowSpecRule buildFlowSpecNLRI(const models::ScrubRule& rule);
// The traffic-rate community: "rate-limit" sends RateLimitBps / 8 bytes per
// second (12,500,000 when RateLimitBps is 0), every other action 0 (drop).
bgp4::ExtendedCommunity buildFlowSpecAction(const models::ScrubRule& rule);

// IP protocol number of a lower-case protocol name: tcp, udp, icmp, gre.
std::optional<uint8_t> protocolNumber(const std::string& name);

}  // namespace torvane::bgp
