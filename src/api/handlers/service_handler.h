// Per-address service profiles, with the built-in service defaults. The
// handler only stores and reads: detection picks edits up through its own
// 30-second refresh.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::models {
struct ServiceProfile;
}
namespace torvane::storage {
class ServiceProfileStorer;
}

namespace torvane::api::handlers {

class ServiceHandler {
 public:
  ServiceHandler(logging::Logger logger, storage::ServiceProfileStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Defaults(http::Context& c) const;
  void Resolve(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  // Throws when the profile cannot move to its new address.
  void moveProfile(const models::ServiceProfile& old, const models::ServiceProfile& next) const;

  logging::Logger logger_;
  storage::ServiceProfileStorer* store_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
