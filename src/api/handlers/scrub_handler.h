// The announced scrub rules: the active ones, and those of one attack.
#pragma once

#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class ScrubRuleStorer;
}

namespace torvane::api::handlers {

class ScrubHandler {
 public:
  ScrubHandler(logging::Logger logger, storage::ScrubRuleStorer* store);
  void ListActive(http::Context& c) const;
  void ListByAttack(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::ScrubRuleStorer* store_;
};

}  // namespace torvane::api::handlers
