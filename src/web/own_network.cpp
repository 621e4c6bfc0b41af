#include "web/own_network.h"

#include "mitigation/engine.h"

namespace torvane::web {

namespace {

constexpr char kNotUnicast[] = "Target is not a unicast address";
constexpr char kOutsideOwnNetwork[] = "Target is outside the own network";

}  // namespace

std::optional<std::string> manualRouteRefusal(mitigation::Engine* mitigator, const std::string& target,
                                              const std::string& source, const std::string& requestID,
                                              std::string& canonical) {
  if (!mitigator) return kNoMitigationEngine;
  mitigation::OrderRequest order;
  order.Channel = "console";
  order.TargetIP = target;
  if (!source.empty()) order.SourceIPs.push_back(source);
  order.RequestID = requestID;
  mitigation::OrderOutcome out;
  if (mitigator->Vet(order, out)) {
    canonical = out.TargetIP;
    return std::nullopt;
  }
  return out.WhitelistedSource ? kSourceWhitelisted : orderRefusalText(out);
}

std::string orderRefusalText(const mitigation::OrderOutcome& out) {
  return out.UnicastTarget ? kOutsideOwnNetwork : kNotUnicast;
}

}  // namespace torvane::web
