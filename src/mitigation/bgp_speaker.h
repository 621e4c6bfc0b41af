// What the mitigation and scrubbing engines need of a BGP speaker. The
// orchestrator adapts the real speaker (bgp::Speaker) to it; tests use a
// fake with programmable failures.
#pragma once

#include <string>

#include "models/mitigation.h"

namespace torvane::mitigation {

class BGPSpeaker {
 public:
  virtual ~BGPSpeaker() = default;
  // Announces the blackhole route of one address and books it under
  // "NR-" + ip. Returns the rule name; throws base::Error on failure.
  virtual std::string AddBlackhole(const std::string& ip) = 0;
  // Announces the FlowSpec rule built from `rule` and books it under
  // rule.RuleName. Returns that name; throws base::Error on failure.
  virtual std::string AddFlowSpec(const models::ScrubRule& rule) = 0;
  // Withdraws the booked path of that name; a name that is not booked is no
  // error. Throws base::Error when the withdrawal fails.
  virtual void RemovePath(const std::string& ruleName) = 0;
  // Some BGP session is established, so the booked paths are at a router.
  virtual bool IsEstablished() const = 0;
};

// Rule names of the paths the engines announce.
// "NR-" + the target exactly as given.
std::string BlackholeRuleName(const std::string& targetIP);
// "SRCBLK-" T "-" S, with every "." of both addresses replaced by "-".
std::string SourceBlockRuleName(const std::string& targetIP, const std::string& sourceIP);
// Every "." replaced by "-".
std::string DashedAddress(const std::string& ip);

}  // namespace torvane::mitigation
