// The console's words for the engine's refusal of an order, and the same
// check for the manual BGP page's routes, which go to the speaker without
// an order: the target must be a unicast address inside the own network
// and protected prefixes.
#pragma once

#include <optional>
#include <string>

namespace torvane::mitigation {
class Engine;
struct OrderOutcome;
}  // namespace torvane::mitigation

namespace torvane::web {

// Why the console may not mitigate or announce for the target: the
// operator's message, or none when it may. Without a mitigation engine the
// own network is unknown and every target is refused. A refusal is counted
// by the engine's guard. `canonical` gets the address's own text.
std::optional<std::string> ownNetworkRefusal(mitigation::Engine* mitigator, const std::string& target,
                                             const std::string& requestID, std::string& canonical);

inline constexpr char kNoMitigationEngine[] = "Mitigation engine not available";
// What the operator is told of a refused order.
std::string orderRefusalText(const mitigation::OrderOutcome& out);

}  // namespace torvane::web
