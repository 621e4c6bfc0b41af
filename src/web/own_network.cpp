#include "web/own_network.h"

#include "mitigation/block_guard.h"
#include "mitigation/engine.h"
#include "netutil/cidr.h"

namespace torvane::web {

std::optional<std::string> ownNetworkRefusal(mitigation::Engine* mitigator, const std::string& target,
                                             const std::string& requestID, std::string& canonical) {
  if (!mitigator) return "Mitigation engine not available";
  auto& guard = mitigator->Guard();
  auto addr = netutil::Addr::Parse(target);
  if (!addr || mitigation::IsSpecialAddress(*addr)) {
    guard.Refused("console", target, requestID, "target is not a unicast address");
    return "Target is not a unicast address";
  }
  canonical = addr->String();
  if (auto why = guard.Refusal(canonical, requestID)) {
    guard.Refused("console", canonical, requestID, *why);
    return "Target is outside the own network";
  }
  return std::nullopt;
}

}  // namespace torvane::web
