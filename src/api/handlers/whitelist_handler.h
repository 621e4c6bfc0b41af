// The whitelist of addresses and prefixes that are never source-blocked.
// Edits reload the running whitelist matcher, so the next scrub rule
// generation honours them.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class WhitelistStorer;
}
namespace torvane::mitigation {
class WhitelistMatcher;
}

namespace torvane::api::handlers {

class WhitelistHandler {
 public:
  // matcher may be null (a node without scrub rule generation).
  WhitelistHandler(logging::Logger logger, storage::WhitelistStorer* store, mitigation::WhitelistMatcher* matcher,
                   base::Clock& clock);
  void List(http::Context& c) const;
  void Create(http::Context& c) const;
  void Delete(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  void reloadMatcher(http::Context& c) const;

  logging::Logger logger_;
  storage::WhitelistStorer* store_;
  mitigation::WhitelistMatcher* matcher_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
