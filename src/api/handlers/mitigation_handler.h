// The mitigations: the active ones, and one by id among the active and the
// last 30 days' history.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class MitigationStorer;
}
namespace torvane::mitigation {
class Engine;
}

namespace torvane::api::handlers {

class MitigationHandler {
 public:
  MitigationHandler(logging::Logger logger, storage::MitigationStorer* store, mitigation::Engine* mitigator,
                    base::Clock& clock);
  void ListActive(http::Context& c) const;
  void Get(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::MitigationStorer* mitigationStore_;
  mitigation::Engine* mitigator_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
