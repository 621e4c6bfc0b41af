// The one check of every console action that mitigates or announces: the
// target must be a unicast address inside the own network and protected
// prefixes.
#pragma once

#include <optional>
#include <string>

namespace torvane::mitigation {
class Engine;
}

namespace torvane::web {

// Why the console may not mitigate or announce for the target: the
// operator's message, or none when it may. Without a mitigation engine the
// own network is unknown and every target is refused. A refusal is counted
// by the engine's guard. `canonical` gets the address's own text.
std::optional<std::string> ownNetworkRefusal(mitigation::Engine* mitigator, const std::string& target,
                                             const std::string& requestID, std::string& canonical);

}  // namespace torvane::web
