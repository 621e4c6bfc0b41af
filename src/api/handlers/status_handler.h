// The node status: name, region, version, uptime, active blocks and the BGP
// session's state.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::mitigation {
class Engine;
}
namespace torvane::bgp {
class Speaker;
}

namespace torvane::api::handlers {

class StatusHandler {
 public:
  // Edge name, region, version and start time are copied once, here.
  StatusHandler(logging::Logger logger, std::string edgeName, std::string region, std::string version,
                base::Time startTime, mitigation::Engine* mitigator, bgp::Speaker* speaker, base::Clock& clock);
  void Status(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  std::string edgeName_, region_, version_;
  base::Time startTime_;
  mitigation::Engine* mitigator_;
  bgp::Speaker* bgpSpeaker_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
