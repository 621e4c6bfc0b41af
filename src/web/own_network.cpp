#include "web/own_network.h"

#include "mitigation/block_guard.h"
#include "mitigation/engine.h"
#include "netutil/cidr.h"

namespace torvane::web {

namespace {

constexpr char kNotUnicast[] = "Target is not a unicast address";
constexpr char kOutsideOwnNetwork[] = "Target is outside the own network";

}  // namespace

std::optional<std::string> ownNetworkRefusal(mitigation::Engine* mitigator, const std::string& target,
                                             const std::string& requestID, std::string& canonical) {
  if (!mitigator) return kNoMitigationEngine;
  auto& guard = mitigator->Guard();
  auto addr = netutil::Addr::Parse(target);
  if (!addr || mitigation::IsSpecialAddress(*addr)) {
    guard.Refused("console", target, requestID, "target is not a unicast address");
    return kNotUnicast;
  }
  canonical = addr->String();
  if (auto why = guard.Refusal(canonical, requestID)) {
    guard.Refused("console", canonical, requestID, *why);
    return kOutsideOwnNetwork;
  }
  return std::nullopt;
}

std::string orderRefusalText(const mitigation::OrderOutcome& out) {
  return out.UnicastTarget ? kOutsideOwnNetwork : kNotUnicast;
}

}  // namespace torvane::web
