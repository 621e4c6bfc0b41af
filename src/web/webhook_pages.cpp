// The webhook and whitelist pages. A webhook's secret is shown once, in
// the answer to the create that generated it, and never again; a test
// delivers to the chosen webhook only and reports what came back. Each
// whitelist change reloads the running whitelist matcher.
#include "base/encoding.h"
#include "base/url.h"
#include "webhook/target.h"
#include "http/client.h"
#include "mitigation/whitelist.h"
#include "models/protection.h"
#include "models/webhook.h"
#include "storage/interfaces.h"
#include "records/checks.h"
#include "web/form.h"
#include "web/format.h"
#include "web/webhook_pages.h"
#include "webhook/manager.h"

namespace torvane::web {

namespace {

constexpr char kWebhooksPage[] = "/ui/webhooks";
constexpr char kWhitelistPage[] = "/ui/whitelist";
constexpr char kMaskedURLMoved[] =
    "The webhook URL points to a new address: enter its masked user-info and query values again";

// A page of the family again, with its toast.
constexpr auto answer = &PageCore::redirectWithToast;

// The posted "events" values, else those of "events[]".
std::vector<std::string> postedEvents(const FormValues& form) {
  std::vector<std::string> events = form.All("events");
  if (!form.Has("events")) events = form.All("events[]");
  return events;
}

// The URL check of the REST API: an absolute http or https URL with a host
// that is no address the node refuses to post to.
std::optional<std::string> webhookURLError(const std::string& url) {
  if (url.empty()) return "Webhook URL is required";
  try {
    webhook::CheckTargetURL(url);
  } catch (const http::RequestError&) {
    return "Invalid webhook URL";
  } catch (const webhook::TargetRefused& e) {
    return std::string("Webhook URL not allowed: ") + e.what();
  }
  return std::nullopt;
}

base::Json webhookRows(const std::vector<models::Webhook>& hooks) {
  base::Json rows = base::Json::array();
  for (const auto& w : hooks) {
    std::vector<std::string> events = w.Events.value_or(std::vector<std::string>{});
    base::Json chips = base::Json::array();
    for (const auto& e : events) chips.push_back(e);
    // A URL's password or token is the receiver's business: the page shows
    // and edits its masked form.
    const std::string shownURL = base::RedactURL(w.URL);
    base::Json edit = {{"url", shownURL}, {"events", chips}};
    std::string id = PathEscape(w.ID);
    rows.push_back(
        {{"ID", w.ID},
         {"URL", shownURL},
         {"Events", chips},
         {"Enabled", w.Enabled},
         {"Deliveries", w.TotalDeliveries},
         {"SuccessRate", w.TotalDeliveries > 0
                             ? formatPrintf("%.0f%%", percentOf(toFloat(w.TotalSuccesses), toFloat(w.TotalDeliveries)))
                             : std::string("-")},
         {"LastDelivery", formatTimePtr(w.LastDeliveryAt)},
         {"EditAction", std::string(kWebhooksPage) + "/" + id},
         {"EditValues", base::Dump(edit)},
         {"TestAction", std::string(kWebhooksPage) + "/" + id + "/test"},
         {"DeleteAction", std::string(kWebhooksPage) + "/" + id + "/delete"}});
  }
  return rows;
}

}  // namespace

// ---- webhooks ---------------------------------------------------------------------

void WebhookPages::Webhooks(http::Context& c) const {
  const auto hooks = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list webhooks",
                                 [&] { return deps_.webhookStore->List(); });
  base::Json data = base::Json::object();
  data["Page"] = "webhooks";
  data["Webhooks"] = webhookRows(hooks);
  data["HasWebhooks"] = !hooks.empty();
  core_.render(c, "webhooks.html", std::move(data));
}

void WebhookPages::HTMXWebhooks(http::Context& c) const {
  // On a failure an empty table; the next poll tries again.
  auto hooks = readOrEmpty(core_.logger(), "Failed to list webhooks", [&] { return deps_.webhookStore->List(); });
  core_.renderPartial(
      c, "webhook_rows",
      {{"Webhooks", webhookRows(hooks)}, {"HasWebhooks", !hooks.empty()}, {"CSRFToken", core_.requestCSRFToken(c)}});
}

void WebhookPages::CreateWebhook(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  models::Webhook w;
  w.URL = form.Get("url").value_or("");
  if (auto err = webhookURLError(w.URL)) return answer(c, kWebhooksPage, "error", *err);
  w.Events = postedEvents(form);
  w.Secret = form.Get("secret").value_or("");
  bool generated = w.Secret.empty();
  if (generated) {
    try {
      w.Secret = base::HexEncode(base::RandomBytes(32));
    } catch (const std::exception& e) {
      core_.logger().Error("Failed to generate webhook secret", {logging::Err(e)});
      return answer(c, kWebhooksPage, "error", "Failed to save webhook");
    }
  }
  if (auto e = records::WebhookError(w)) return answer(c, kWebhooksPage, "error", *e);
  w.ID = base::NewUUID();
  w.Enabled = true;
  w.CreatedAt = w.UpdatedAt = core_.clock().Now();
  try {
    deps_.webhookStore->Save(w);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to save webhook", {logging::Err(e)});
    return answer(c, kWebhooksPage, "error", "Failed to save webhook");
  }
  if (deps_.webhookMgr) deps_.webhookMgr->InvalidateWebhookCache();
  if (!generated) return c.Redirect(302, kWebhooksPage);
  // The generated secret is in this answer only: no cache may keep it, and
  // it never travels in a URL.
  const auto hooks = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list webhooks",
                                 [&] { return deps_.webhookStore->List(); });
  base::Json data = base::Json::object();
  data["Page"] = "webhooks";
  data["Webhooks"] = webhookRows(hooks);
  data["HasWebhooks"] = !hooks.empty();
  data["HasNewSecret"] = true;
  data["NewSecret"] = w.Secret;
  data["NewSecretURL"] = base::RedactURL(w.URL);
  core_.render(c, "webhooks.html", std::move(data));
  c.Header("Cache-Control", "no-store");
}

void WebhookPages::UpdateWebhook(http::Context& c) const {
  auto w = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get webhook",
                       [&] { return deps_.webhookStore->Get(c.Param("id")); });
  if (!w) return answer(c, kWebhooksPage, "error", "Webhook not found");
  FormValues form = FormValues::FromRequest(c);
  // The form shows the masked URL: its masks keep the stored credentials,
  // but only for the address they were given for.
  auto url = base::UnmaskURL(form.Get("url").value_or(""), w->URL);
  if (!url) return answer(c, kWebhooksPage, "error", kMaskedURLMoved);
  if (auto err = webhookURLError(*url)) return answer(c, kWebhooksPage, "error", *err);
  w->URL = std::move(*url);
  w->Events = postedEvents(form);
  if (auto secret = ReadText(form.Get("secret"))) w->Secret = *secret;
  // The page's form has no enabled control: the flag stays unless a client
  // posts one on purpose.
  if (auto enabled = form.Get("enabled")) w->Enabled = *enabled != "off";
  if (auto e = records::WebhookError(*w)) return answer(c, kWebhooksPage, "error", *e);
  w->UpdatedAt = core_.clock().Now();
  try {
    deps_.webhookStore->Update(*w);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to update webhook", {logging::Err(e)});
    return answer(c, kWebhooksPage, "error", "Failed to update webhook");
  }
  if (deps_.webhookMgr) deps_.webhookMgr->InvalidateWebhookCache();
  answer(c, kWebhooksPage, "success", "Webhook updated");
}

void WebhookPages::DeleteWebhook(http::Context& c) const {
  try {
    deps_.webhookStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete webhook", {logging::Err(e)});
    return answer(c, kWebhooksPage, "error", "Failed to delete webhook");
  }
  if (deps_.webhookMgr) deps_.webhookMgr->InvalidateWebhookCache();
  c.Redirect(302, kWebhooksPage);
}

void WebhookPages::TestWebhook(http::Context& c) const {
  if (!deps_.webhookMgr) return answer(c, kWebhooksPage, "error", "Webhooks are not enabled");
  auto w = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get webhook",
                       [&] { return deps_.webhookStore->Get(c.Param("id")); });
  if (!w) return answer(c, kWebhooksPage, "error", "Webhook not found");
  base::Json data = base::Json::object();
  data["test"] = true;
  data["message"] = "Test webhook delivery";
  webhook::DeliveryOutcome out = deps_.webhookMgr->DeliverNow(*w, models::WebhookEventAttackDetected, std::move(data));
  if (out.Success) {
    return answer(c, kWebhooksPage, "success", "Test delivery succeeded (HTTP " + std::to_string(out.StatusCode) + ")");
  }
  core_.logger().Warn("Test webhook delivery failed",
                      {logging::String("webhook_id", w->ID), logging::String("error", out.Error)});
  if (out.StatusCode > 0) {
    return answer(c, kWebhooksPage, "error", "Test delivery failed: HTTP " + std::to_string(out.StatusCode));
  }
  answer(c, kWebhooksPage, "error", "Test delivery failed: no answer from the receiver");
}

// ---- whitelist --------------------------------------------------------------------

namespace {

// Hands every stored entry to the running matcher; false when the list
// could not be read (the matcher keeps what it had).
bool reloadWhitelist(storage::WhitelistStorer& store, mitigation::WhitelistMatcher* matcher,
                     const logging::Logger& logger) {
  if (!matcher) return true;
  try {
    matcher->Reload(store.List());
  } catch (const std::exception& e) {
    logger.Error("Failed to reload whitelist", {logging::Err(e)});
    return false;
  }
  return true;
}

}  // namespace

void WebhookPages::Whitelist(http::Context& c) const {
  const auto entries = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list whitelist",
                                   [&] { return deps_.whitelistStore->List(); });
  base::Json rows = base::Json::array();
  for (const auto& e : entries) {
    rows.push_back({{"ID", e.ID},
                    {"Prefix", e.Prefix},
                    {"Description", e.Description},
                    {"Created", formatTime(e.CreatedAt)},
                    {"DeleteAction", std::string(kWhitelistPage) + "/" + PathEscape(e.ID) + "/delete"},
                    {"Confirm", "Remove whitelist entry " + e.Prefix + "?"}});
  }
  base::Json data = base::Json::object();
  data["Page"] = "whitelist";
  data["Entries"] = rows;
  data["HasEntries"] = !rows.empty();
  data["Count"] = static_cast<int64_t>(rows.size());
  data["CountWord"] = rows.size() == 1 ? "entry" : "entries";
  core_.render(c, "whitelist.html", std::move(data));
}

void WebhookPages::CreateWhitelistEntry(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  models::WhitelistEntry e;
  e.Prefix = form.Get("prefix").value_or("");
  if (auto err = records::WhitelistPrefixError(e.Prefix)) return answer(c, kWhitelistPage, "error", *err);
  e.Description = form.Get("description").value_or("");
  if (auto err = records::WhitelistDescriptionError(e.Description)) return answer(c, kWhitelistPage, "error", *err);
  e.ID = base::NewUUID();
  e.CreatedAt = e.UpdatedAt = core_.clock().Now();
  try {
    deps_.whitelistStore->Save(e);
  } catch (const std::exception& err) {
    core_.logger().Error("Failed to save whitelist entry", {logging::Err(err)});
    return answer(c, kWhitelistPage, "error", "Failed to save entry");
  }
  if (!reloadWhitelist(*deps_.whitelistStore, deps_.whitelistMatcher, core_.logger()))
    return answer(c, kWhitelistPage, "error", "Entry saved, but the running whitelist was not reloaded");
  c.Redirect(302, kWhitelistPage);
}

void WebhookPages::DeleteWhitelistEntry(http::Context& c) const {
  try {
    deps_.whitelistStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete whitelist entry", {logging::Err(e)});
    return answer(c, kWhitelistPage, "error", "Failed to delete entry");
  }
  if (!reloadWhitelist(*deps_.whitelistStore, deps_.whitelistMatcher, core_.logger()))
    return answer(c, kWhitelistPage, "error", "Entry deleted, but the running whitelist was not reloaded");
  c.Redirect(302, kWhitelistPage);
}

void WebhookPages::RegisterRoutes(PageRoutes& routes) const {
  if (deps_.webhookStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/webhooks", &WebhookPages::Webhooks},
                          {RouteKind::Form, "/webhooks", &WebhookPages::CreateWebhook},
                          {RouteKind::Form, "/webhooks/:id", &WebhookPages::UpdateWebhook},
                          {RouteKind::Form, "/webhooks/:id/delete", &WebhookPages::DeleteWebhook},
                          {RouteKind::Form, "/webhooks/:id/test", &WebhookPages::TestWebhook},
                          {RouteKind::Fragment, "/webhooks", &WebhookPages::HTMXWebhooks},
                      });
  }
  if (deps_.whitelistStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/whitelist", &WebhookPages::Whitelist},
                          {RouteKind::Form, "/whitelist", &WebhookPages::CreateWhitelistEntry},
                          {RouteKind::Form, "/whitelist/:id/delete", &WebhookPages::DeleteWhitelistEntry},
                      });
  }
}

}  // namespace torvane::web
