#include "api/handlers/mitigation_handler.h"

#include <chrono>

#include "api/handlers/common.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

MitigationHandler::MitigationHandler(logging::Logger logger, storage::MitigationStorer* store,
                                     mitigation::Engine* mitigator, base::Clock& clock)
    : logger_(std::move(logger)), mitigationStore_(store), mitigator_(mitigator), clock_(clock) {}

void MitigationHandler::ListActive(http::Context& c) const {
  std::vector<models::MitigationAction> list;
  try {
    list = mitigationStore_->ListActive();
  } catch (const std::exception& e) {
    logger_.Error("Failed to list active mitigations", {logging::Err(e)});
    c.JSON(500, errorBody("Failed to get mitigations"));
    return;
  }
  base::Json out = base::Json::object();
  out["mitigations"] = list.empty() ? base::Json(nullptr) : arrayOf(list);
  out["total"] = static_cast<int64_t>(list.size());
  c.JSON(200, out);
}

void MitigationHandler::Get(http::Context& c) const {
  std::string id = c.Param("id");
  try {
    if (auto m = mitigationStore_->GetActive(id)) {
      c.JSON(200, m->ToJson());
      return;
    }
  } catch (const std::exception& e) {
    logger_.Error("Failed to get mitigation", {logging::Err(e)});
    c.JSON(500, errorBody("Failed to get mitigation"));
    return;
  }
  std::vector<models::MitigationAction> history;
  try {
    auto now = clock_.Now();
    history = mitigationStore_->GetHistory(now - std::chrono::hours(24 * 30), now, 1000);
  } catch (const std::exception& e) {
    c.AddError(e.what());
    c.JSON(500, errorBody("Failed to search history"));
    return;
  }
  for (const auto& m : history) {
    if (m.ID == id) {
      c.JSON(200, m.ToJson());
      return;
    }
  }
  c.JSON(404, errorBody("Mitigation not found"));
}

void MitigationHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this, {
      {"GET", "/mitigations", &MitigationHandler::ListActive},
      {"GET", "/mitigations/:id", &MitigationHandler::Get},
  });
}

}  // namespace torvane::api::handlers
