// The own network's prefixes; every change refreshes the flow collector's
// network matcher.
#pragma once

#include <memory>

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class NetworkPrefixStorer;
}
namespace torvane::ipfix {
class NetworkMatcher;
}

namespace torvane::api::handlers {

class NetworkHandler {
 public:
  // matcher may be null; when set it is refreshed after every change.
  NetworkHandler(logging::Logger logger, storage::NetworkPrefixStorer* store,
                 std::shared_ptr<ipfix::NetworkMatcher> matcher, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void ContainsIP(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  void refreshMatcher() const;

  logging::Logger logger_;
  storage::NetworkPrefixStorer* store_;
  std::shared_ptr<ipfix::NetworkMatcher> networkMatcher_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
