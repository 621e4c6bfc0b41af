// The stored hit counts of one operator rule.
#pragma once

#include "base/clock.h"
#include "http/router.h"

namespace torvane::storage {
class RuleHitStatsStorer;
}

namespace torvane::api::handlers {

class RuleStatsHandler {
 public:
  RuleStatsHandler(storage::RuleHitStatsStorer* store, base::Clock& clock);
  void ForRule(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  storage::RuleHitStatsStorer* store_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
