#include "api/handlers/attack_handler.h"

#include <algorithm>

#include "api/handlers/common.h"
#include "detection/engine.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

AttackHandler::AttackHandler(logging::Logger logger, storage::AttackStorer* store, const detection::Engine* detector)
    : logger_(std::move(logger)), store_(store), detector_(detector) {}

void AttackHandler::List(http::Context& c) const {
  std::string status = c.Query("status");
  std::string target = c.Query("target_ip");
  std::string direction = c.Query("direction");
  base::Time since{};
  if (auto s = c.Query("since"); !s.empty()) {
    if (auto t = base::ParseRFC3339(s)) since = *t;
  }
  int limit = std::min(ParseListLimit(c.DefaultQuery("limit", "100"), 100), kMaxListLimit);
  std::vector<models::Attack> attacks;
  try {
    attacks = store_->List(status, target, direction, since, limit);
  } catch (const std::exception& e) {
    logger_.Error("Failed to list attacks", {logging::Err(e)});
    c.JSON(500, errorBody("failed to list attacks"));
    return;
  }
  detection::ShowLiveFigures(detector_, attacks);
  c.JSON(200, arrayOf(attacks));
}

void AttackHandler::ListActive(http::Context& c) const {
  std::vector<models::Attack> active;
  try {
    active = store_->List(models::AttackStatusActive, "", "", base::Time{}, kMaxListLimit);
  } catch (const std::exception& e) {
    c.AddError(e.what());
    c.JSON(500, errorBody("failed to list active attacks"));
    return;
  }
  detection::ShowLiveFigures(detector_, active);
  base::Json out = arrayOf(active);
  try {
    for (const auto& a : store_->List(models::AttackStatusPending, "", "", base::Time{}, kMaxListLimit))
      out.push_back(a.ToJson());
  } catch (const std::exception& e) {
    // The active attacks alone still answer the question.
    c.AddError(std::string("pending attacks: ") + e.what());
  }
  c.JSON(200, out);
}

void AttackHandler::Get(http::Context& c) const {
  std::optional<models::Attack> attack;
  try {
    attack = store_->Get(c.Param("id"));
  } catch (const std::exception& e) {
    c.AddError(e.what());
  }
  if (!attack) {
    c.JSON(404, errorBody("attack not found"));
    return;
  }
  detection::ShowLiveFigures(detector_, *attack);
  c.JSON(200, attack->ToJson());
}

void AttackHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/attacks", &AttackHandler::List},
                     {"GET", "/attacks/active", &AttackHandler::ListActive},
                     {"GET", "/attacks/:id", &AttackHandler::Get},
                 });
}

}  // namespace torvane::api::handlers
