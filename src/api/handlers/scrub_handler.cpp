#include "api/handlers/scrub_handler.h"

#include "api/handlers/common.h"
#include "models/mitigation.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

ScrubHandler::ScrubHandler(logging::Logger logger, storage::ScrubRuleStorer* store)
    : logger_(std::move(logger)), store_(store) {}

void ScrubHandler::ListActive(http::Context& c) const {
  std::string target = c.Query("target_ip");
  auto rules = storeRead(c, [&] { return target.empty() ? store_->ListActive() : store_->ListByTarget(target); });
  if (rules) c.JSON(200, arrayOrNull(*rules));
}

void ScrubHandler::ListByAttack(http::Context& c) const {
  if (auto rules = storeRead(c, [&] { return store_->ListByAttack(c.Param("attack_id")); }))
    c.JSON(200, arrayOrNull(*rules));
}

void ScrubHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/scrub-rules", &ScrubHandler::ListActive},
                     {"GET", "/scrub-rules/attack/:attack_id", &ScrubHandler::ListByAttack},
                 });
}

}  // namespace torvane::api::handlers
