// The network prefixes of the own network: list, create, import, edit and
// delete; every change reloads the running network matcher.
#pragma once

#include <memory>

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class NetworkPrefixStorer;
}
namespace torvane::ipfix {
class NetworkMatcher;
}

namespace torvane::web {

class NetworkPages {
 public:
  // networkPrefixStore is required; the matcher may be null.
  struct Deps {
    storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
    std::shared_ptr<ipfix::NetworkMatcher> networkMatcher;
  };

  NetworkPages(const PageCore& core, Deps deps) : core_(core), deps_(std::move(deps)) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Networks(http::Context& c) const;
  void CreateNetwork(http::Context& c) const;
  void ImportPrefixes(http::Context& c) const;
  void UpdateNetwork(http::Context& c) const;
  void DeleteNetwork(http::Context& c) const;

 private:
  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
