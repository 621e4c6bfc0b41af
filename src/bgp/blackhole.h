// The remotely triggered blackhole route (RFC 7999) of one IPv4 address.
#pragma once

#include <cstdint>
#include <string>

#include "bgp/path.h"

namespace torvane::bgp {

// ip/32 in IPv4 unicast with ORIGIN IGP, an empty AS_PATH, NEXT_HOP the
// router id, LOCAL_PREF 100 and the single community 65535:666. The local
// AS is not used: every session is internal BGP. Throws base::Error:
// "invalid IP %q: %w", "only IPv4 supported, got %q" (also for the
// IPv4-mapped IPv6 form) or "failed to build NLRI: %w".
Path BuildBlackholeRoute(const std::string& ip, uint32_t localAS, const std::string& routerID);

}  // namespace torvane::bgp
