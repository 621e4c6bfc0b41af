// Handler families for where the node reports (webhook subscriptions) and
// what it never source-blocks (the whitelist).
//
// Webhook edits empty the delivery manager's cached list, so the next fired
// event sees them; whitelist edits reload the running whitelist matcher, so
// the next scrub rule generation honours them. A webhook's secret appears
// only in the answer that creates it; lists show it masked.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class WebhookStorer;
class WhitelistStorer;
}  // namespace torvane::storage
namespace torvane::webhook {
class Manager;
}
namespace torvane::mitigation {
class WhitelistMatcher;
}

namespace torvane::api::handlers {

// 32 bytes from the secure random source as 64 lowercase hex digits.
std::string generateSecret();

class WebhookHandler {
 public:
  // manager may be null: create and delete then skip the cache step and the
  // test fires nothing.
  WebhookHandler(logging::Logger logger, storage::WebhookStorer* store, webhook::Manager* manager,
                 base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Test(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::WebhookStorer* store_;
  webhook::Manager* manager_;
  base::Clock& clock_;
};

class WhitelistHandler {
 public:
  // matcher may be null (a node without scrub rule generation).
  WhitelistHandler(logging::Logger logger, storage::WhitelistStorer* store, mitigation::WhitelistMatcher* matcher,
                   base::Clock& clock);
  void List(http::Context& c) const;
  void Create(http::Context& c) const;
  void Delete(http::Context& c) const;

 private:
  void reloadMatcher(http::Context& c) const;

  logging::Logger logger_;
  storage::WhitelistStorer* store_;
  mitigation::WhitelistMatcher* matcher_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
