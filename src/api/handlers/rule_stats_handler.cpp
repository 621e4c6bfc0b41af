#include "api/handlers/rule_stats_handler.h"

#include <chrono>

#include "api/handlers/common.h"
#include "storage/rule_hit_stats_db.h"

namespace torvane::api::handlers {

RuleStatsHandler::RuleStatsHandler(storage::RuleHitStatsStorer* store, base::Clock& clock)
    : store_(store), clock_(clock) {}

void RuleStatsHandler::ForRule(http::Context& c) const {
  std::string resolution = c.DefaultQuery("resolution", "1m");
  if (resolution.empty()) resolution = "1m";
  auto now = clock_.Now();
  auto records =
      storeRead(c, [&] { return store_->QueryByRule(c.Param("id"), resolution, now - std::chrono::hours(24), now); });
  if (records) c.JSON(200, arrayOrNull(*records));
}

void RuleStatsHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/rules/:id/stats", &RuleStatsHandler::ForRule},
                 });
}

}  // namespace torvane::api::handlers
