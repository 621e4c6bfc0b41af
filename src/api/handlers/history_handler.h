// The stored per-address traffic history, and the top consumers of the
// last hour.
#pragma once

#include "base/clock.h"
#include "http/router.h"

namespace torvane::storage {
class IPTrafficHistoryStore;
}

namespace torvane::api::handlers {

class HistoryHandler {
 public:
  HistoryHandler(storage::IPTrafficHistoryStore* store, base::Clock& clock);
  void History(http::Context& c) const;
  void Top(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  storage::IPTrafficHistoryStore* store_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
