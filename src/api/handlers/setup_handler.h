// Health probe and the first-run setup routes, open without credentials.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "config/store.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::api::handlers {

// GET /health: 200 {"status":"ok"}.
void Health(http::Context& c);

class SetupHandler {
 public:
  SetupHandler(logging::Logger logger, config::ConfigSource config);
  // GET /api/v1/setup/status: the live setup flag, edge name and region.
  void GetStatus(http::Context& c) const;
  // POST /api/v1/setup/complete: the setup is done in the console only;
  // 409 once it is done.
  void Complete(http::Context& c) const;
  // Registers the two setup routes with their full paths on the router's
  // root, outside the access check of the "/api/v1" group.
  void RegisterRoutes(http::Router& router) const;

 private:
  logging::Logger logger_;
  config::ConfigSource config_;
};

}  // namespace torvane::api::handlers
