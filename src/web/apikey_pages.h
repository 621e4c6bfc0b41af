// The API keys page: list, create (the key is shown once), revoke, delete.
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class APIKeyStore;
}

namespace torvane::web {

class APIKeyPages {
 public:
  struct Deps {
    storage::APIKeyStore* apiKeyStore = nullptr;  // required
  };

  APIKeyPages(const PageCore& core, Deps deps) : core_(core), deps_(deps) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void APIKeys(http::Context& c) const;
  void CreateAPIKey(http::Context& c) const;
  void RevokeAPIKey(http::Context& c) const;
  void DeleteAPIKey(http::Context& c) const;

 private:
  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
