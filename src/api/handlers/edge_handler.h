// The edges known over the peer links, and a REST request handed to one of
// them. A 202 answer only says that the message left this node.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "config/store.h"
#include "http/router.h"

namespace torvane::peer {
class Manager;
}

namespace torvane::api::handlers {

class EdgeHandler {
 public:
  EdgeHandler(config::ConfigSource config, peer::Manager* peers, base::Clock& clock);
  void ListEdges(http::Context& c) const;
  void GetEdge(http::Context& c) const;
  void Proxy(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  config::ConfigSource config_;
  peer::Manager* peers_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
