// Webhook subscriptions. Edits empty the delivery manager's cached list, so
// the next fired event sees them. A webhook's secret appears only in the
// answer that creates it; lists show it masked.
#pragma once

#include <string>

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class WebhookStorer;
}
namespace torvane::webhook {
class Manager;
}

namespace torvane::api::handlers {

// 32 bytes from the secure random source as 64 lowercase hex digits.
std::string generateSecret();

class WebhookHandler {
 public:
  // manager may be null: create and delete then skip the cache step and the
  // test fires nothing.
  WebhookHandler(logging::Logger logger, storage::WebhookStorer* store, webhook::Manager* manager, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Test(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::WebhookStorer* store_;
  webhook::Manager* manager_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
