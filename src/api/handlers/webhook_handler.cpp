#include "api/handlers/webhook_handler.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "base/url.h"
#include "webhook/target.h"
#include "http/bind.h"
#include "http/client.h"
#include "storage/interfaces.h"
#include "webhook/manager.h"

namespace torvane::api::handlers {

std::string generateSecret() { return base::HexEncode(base::RandomBytes(32)); }

WebhookHandler::WebhookHandler(logging::Logger logger, storage::WebhookStorer* store, webhook::Manager* manager,
                               base::Clock& clock)
    : logger_(std::move(logger)), store_(store), manager_(manager), clock_(clock) {}

void WebhookHandler::Create(http::Context& c) const {
  std::string url, secret;
  std::vector<std::string> events;
  try {
    http::JSONBinder b(c.Body());
    b.Field("url", url, http::Required);
    // An empty list passes; only an absent or null one is missing.
    bool haveEvents = b.Member("events", base::Json::value_t::array) != nullptr;
    b.Field("events", events);
    b.Field("secret", secret);
    if (!haveEvents) b.Missing("events");
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  // Deliveries go out over http or https only, and redirects are not
  // followed, so a subscription cannot point the node anywhere else; nor
  // at an address the node does not post to.
  try {
    webhook::CheckTargetURL(url);
  } catch (const http::RequestError& e) {
    return fail(c, 400, std::string("invalid webhook URL: ") + e.what());
  } catch (const webhook::TargetRefused& e) {
    return fail(c, 400, std::string("webhook URL not allowed: ") + e.what());
  }
  models::Webhook w;
  w.ID = base::NewUUID();
  w.URL = url;
  w.Secret = secret.empty() ? generateSecret() : secret;
  w.Events = std::move(events);
  w.Enabled = true;
  w.CreatedAt = w.UpdatedAt = clock_.Now();
  if (auto e = WebhookError(w)) return fail(c, 400, *e);
  if (!saveNew(
          c, w, [&] { store_->Save(w); },
          StoreFailure::Logged(logger_, "Failed to save webhook", "failed to save webhook"),
          [&] {
            if (manager_) manager_->InvalidateWebhookCache();
          },
          [&] { return store_->Get(w.ID); }))
    return;
  // The only answer that shows the secret. The URL is shown masked here as
  // everywhere: a password or token in it is for the deliveries only.
  base::Json created = w.ToJson(true);
  created["url"] = base::RedactURL(w.URL);
  c.JSON(201, created);
}

void WebhookHandler::List(http::Context& c) const {
  auto all = storeRead(
      c, [&] { return store_->List(); }, StoreFailure::Noted("failed to list webhooks"));
  if (!all) return;
  base::Json arr = base::Json::array();
  for (const auto& w : *all) {
    base::Json j = w.ToJson(true);
    if (j.contains("secret")) j["secret"] = kSecretMask;
    j["url"] = base::RedactURL(w.URL);
    arr.push_back(std::move(j));
  }
  c.JSON(200, arr);
}

void WebhookHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    c.AddError(e.what());
    return fail(c, 500, "failed to delete webhook");
  }
  if (manager_) manager_->InvalidateWebhookCache();
  c.JSON(200, base::Json{{"status", "deleted"}});
}

void WebhookHandler::Test(http::Context& c) const {
  auto w = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "webhook not found");
  if (!w) return;
  if (manager_) {
    base::Json data = base::Json::object();
    data["test"] = true;
    data["message"] = "This is a test webhook delivery from Varnholt Torvane";
    manager_->Fire(models::WebhookEventAttackDetected, std::move(data));
  }
  c.JSON(200, base::Json{{"status", "test event sent"}});
}

void WebhookHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"POST", "/webhooks", &WebhookHandler::Create},
                     {"GET", "/webhooks", &WebhookHandler::List},
                     {"DELETE", "/webhooks/:id", &WebhookHandler::Delete},
                     {"POST", "/webhooks/:id/test", &WebhookHandler::Test},
                 });
}

}  // namespace torvane::api::handlers
