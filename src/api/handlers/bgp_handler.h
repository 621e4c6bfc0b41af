// The BGP speaker's state: session status, peers and the announced paths.
#pragma once

#include <string>

#include "http/router.h"
#include "log/logger.h"

namespace torvane::bgp {
class Speaker;
}

namespace torvane::api::handlers {

class BGPHandler {
 public:
  BGPHandler(logging::Logger logger, bgp::Speaker* speaker);
  void GetStatus(http::Context& c) const;
  void ListPeers(http::Context& c) const;
  void ListPaths(http::Context& c) const;
  void ListBlackholes(http::Context& c) const;
  void ListFlowSpec(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  void listOfType(http::Context& c, const std::string& type) const;
  logging::Logger logger_;
  bgp::Speaker* bgpSpeaker_;
};

}  // namespace torvane::api::handlers
