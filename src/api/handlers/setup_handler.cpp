#include "api/handlers/setup_handler.h"

namespace torvane::api::handlers {

void Health(http::Context& c) { c.JSON(200, base::Json{{"status", "ok"}}); }

SetupHandler::SetupHandler(logging::Logger logger, config::ConfigSource config)
    : logger_(std::move(logger)), config_(std::move(config)) {}

void SetupHandler::GetStatus(http::Context& c) const {
  auto cfg = config_.Current();
  base::Json out = base::Json::object();
  out["setup_complete"] = cfg->SetupComplete;
  out["edge_name"] = cfg->Edge.Name;
  out["region"] = cfg->Edge.Region;
  c.JSON(200, out);
}

void SetupHandler::Complete(http::Context& c) const {
  if (config_.Current()->SetupComplete) {
    c.AbortWithError(409, "Setup already completed");
    return;
  }
  c.JSON(200, base::Json{{"message", "Use the web UI at /setup to complete setup"}});
}

void SetupHandler::RegisterRoutes(http::Router& router) const {
  router.Get("/api/v1/setup/status", [this](http::Context& c) { GetStatus(c); });
  router.Post("/api/v1/setup/complete", [this](http::Context& c) { Complete(c); });
}

}  // namespace torvane::api::handlers
