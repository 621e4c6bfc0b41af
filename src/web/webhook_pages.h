// Webhooks (list, edit, test delivery) and the whitelist of addresses that
// are never source-blocked.
#pragma once

#include "http/router.h"
#include "web/page_core.h"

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

namespace torvane::web {

class WebhookPages {
 public:
  // A null store leaves its pages out; the manager and matcher may be null.
  struct Deps {
    storage::WebhookStorer* webhookStore = nullptr;
    webhook::Manager* webhookMgr = nullptr;
    storage::WhitelistStorer* whitelistStore = nullptr;
    mitigation::WhitelistMatcher* whitelistMatcher = nullptr;
  };

  WebhookPages(const PageCore& core, Deps deps) : core_(core), deps_(deps) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Webhooks(http::Context& c) const;
  void CreateWebhook(http::Context& c) const;
  void UpdateWebhook(http::Context& c) const;
  void DeleteWebhook(http::Context& c) const;
  void TestWebhook(http::Context& c) const;
  void HTMXWebhooks(http::Context& c) const;
  void Whitelist(http::Context& c) const;
  void CreateWhitelistEntry(http::Context& c) const;
  void DeleteWhitelistEntry(http::Context& c) const;

 private:
  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
