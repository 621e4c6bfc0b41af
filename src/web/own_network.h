// The console's words for the engine's refusal of an order, and for the
// manual BGP page, whose routes go to the speaker without an order, the
// engine's same check: the target must be a unicast address inside the
// own network and protected prefixes, and the route's source may not be
// whitelisted.
#pragma once

#include <optional>
#include <string>

namespace torvane::mitigation {
class Engine;
struct OrderOutcome;
}  // namespace torvane::mitigation

namespace torvane::web {

inline constexpr char kNoMitigationEngine[] = "Mitigation engine not available";
inline constexpr char kSourceWhitelisted[] = "Source IP is whitelisted";

// Why the console may not announce a route by hand for the target (and
// source, when not empty): the operator's message, or none when it may.
// Without a mitigation engine the own network is unknown and every target
// is refused. `canonical` gets the address's own text.
std::optional<std::string> manualRouteRefusal(mitigation::Engine* mitigator, const std::string& target,
                                              const std::string& source, const std::string& requestID,
                                              std::string& canonical);

// What the operator is told of a refused order.
std::string orderRefusalText(const mitigation::OrderOutcome& out);

}  // namespace torvane::web
