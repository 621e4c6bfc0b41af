// The protected customer prefixes.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class ProtectedStorer;
}

namespace torvane::api::handlers {

class ProtectedHandler {
 public:
  ProtectedHandler(logging::Logger logger, storage::ProtectedStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::ProtectedStorer* protectedStore_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
