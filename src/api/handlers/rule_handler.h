// Operators' traffic rules. The handler only stores and reads: detection
// picks edits up through its own 30-second refresh.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class RuleStorer;
}

namespace torvane::api::handlers {

class RuleHandler {
 public:
  RuleHandler(logging::Logger logger, storage::RuleStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::RuleStorer* store_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
