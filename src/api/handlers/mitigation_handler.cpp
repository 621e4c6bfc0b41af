#include "api/handlers/mitigation_handler.h"

#include <chrono>

#include "api/handlers/common.h"
#include "mitigation/engine.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

// The record with "route": whether a route for it left this node (a
// record of a node without a mitigation engine has none).
base::Json withRoute(const models::MitigationAction& m, const mitigation::Engine* engine) {
  base::Json j = m.ToJson();
  j["route"] = mitigation::RouteStateText(engine ? engine->Route(m) : mitigation::RouteState::NotAnnounced);
  return j;
}

}  // namespace

MitigationHandler::MitigationHandler(logging::Logger logger, storage::MitigationStorer* store,
                                     mitigation::Engine* mitigator, base::Clock& clock)
    : logger_(std::move(logger)), mitigationStore_(store), mitigator_(mitigator), clock_(clock) {}

void MitigationHandler::ListActive(http::Context& c) const {
  std::vector<models::MitigationAction> list;
  try {
    // What is in force, a record whose save failed included.
    list = mitigation::ActiveMitigations(mitigator_, mitigationStore_);
  } catch (const std::exception& e) {
    logger_.Error("Failed to list active mitigations", {logging::Err(e)});
    c.JSON(500, errorBody("Failed to get mitigations"));
    return;
  }
  base::Json rows = base::Json::array();
  for (const auto& m : list) rows.push_back(withRoute(m, mitigator_));
  base::Json out = base::Json::object();
  out["mitigations"] = list.empty() ? base::Json(nullptr) : rows;
  out["total"] = static_cast<int64_t>(list.size());
  c.JSON(200, out);
}

void MitigationHandler::Get(http::Context& c) const {
  std::string id = c.Param("id");
  if (mitigator_) {
    if (auto m = mitigator_->GetActive(id)) {
      c.JSON(200, withRoute(*m, mitigator_));
      return;
    }
  }
  try {
    // Without an engine the store's active row is all there is; with one,
    // a row still "active" there but not in force is history.
    if (auto m = mitigationStore_->GetActive(id); m && !mitigator_) {
      c.JSON(200, withRoute(*m, mitigator_));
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
      if (m.Status == models::MitigationStatusActive) {
        base::Json j = withRoute(m, mitigator_);
        c.JSON(200, j);
      } else {
        c.JSON(200, m.ToJson());
      }
      return;
    }
  }
  c.JSON(404, errorBody("Mitigation not found"));
}

void MitigationHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/mitigations", &MitigationHandler::ListActive},
                     {"GET", "/mitigations/:id", &MitigationHandler::Get},
                 });
}

}  // namespace torvane::api::handlers
