/*
 * Converts webhook subscriptions, delivery records and delivery bodies to JSON and back. Reading
 * and writing are not symmetric for a webhook: the secret is written only when asked for but is
 * read whenever it is present. The free conversion functions at the end let the JSON library
 * handle these types directly, and they go through the member functions.
 */
#include "models/webhook.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

base::Json Webhook::ToJson(bool withSecret) const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "url", URL);
  if (withSecret) PutString(j, "secret", Secret, true);
  // Keeps an absent list apart from an empty one, so a reader of the JSON can tell null from [].
  if (Events) {
    PutStrings(j, "events", *Events);
  } else {
    j["events"] = nullptr;
  }
  j["enabled"] = Enabled;
  PutInt(j, "total_deliveries", TotalDeliveries);
  PutInt(j, "total_successes", TotalSuccesses);
  PutInt(j, "total_failures", TotalFailures);
  PutOptTime(j, "last_delivery_at", LastDeliveryAt);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

Webhook Webhook::FromJson(const base::Json& j) {
  Webhook w;
  base::ReadString(j, "id", w.ID);
  base::ReadString(j, "url", w.URL);
  base::ReadString(j, "secret", w.Secret);
  // The list is read into a local first, so Events gets a value only when ReadStrings reports
  // success. Otherwise it stays absent instead of becoming an empty list.
  if (std::vector<std::string> events; base::ReadStrings(j, "events", events)) w.Events = std::move(events);
  base::ReadBool(j, "enabled", w.Enabled);
  base::ReadInt(j, "total_deliveries", w.TotalDeliveries);
  base::ReadInt(j, "total_successes", w.TotalSuccesses);
  base::ReadInt(j, "total_failures", w.TotalFailures);
  ReadOptTime(j, "last_delivery_at", w.LastDeliveryAt);
  base::ReadTime(j, "created_at", w.CreatedAt);
  base::ReadTime(j, "updated_at", w.UpdatedAt);
  return w;
}

base::Json WebhookDelivery::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "webhook_id", WebhookID);
  PutString(j, "event", Event);
  // The body goes in as one string and not as nested JSON, so a reader has to parse it a second
  // time to reach its fields.
  PutString(j, "payload", Payload);
  PutInt(j, "status_code", StatusCode);
  PutString(j, "error", Error, true);
  j["success"] = Success;
  PutInt(j, "attempt", Attempt);
  PutTime(j, "created_at", CreatedAt);
  return j;
}

WebhookDelivery WebhookDelivery::FromJson(const base::Json& j) {
  WebhookDelivery d;
  base::ReadString(j, "id", d.ID);
  base::ReadString(j, "webhook_id", d.WebhookID);
  base::ReadString(j, "event", d.Event);
  base::ReadString(j, "payload", d.Payload);
  base::ReadInt(j, "status_code", d.StatusCode);
  base::ReadString(j, "error", d.Error);
  base::ReadBool(j, "success", d.Success);
  base::ReadInt(j, "attempt", d.Attempt);
  base::ReadTime(j, "created_at", d.CreatedAt);
  return d;
}

base::Json WebhookPayload::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "event", Event);
  PutTime(j, "timestamp", Timestamp);
  j["data"] = Data;
  return j;
}

WebhookPayload WebhookPayload::FromJson(const base::Json& j) {
  WebhookPayload p;
  base::ReadString(j, "event", p.Event);
  base::ReadTime(j, "timestamp", p.Timestamp);
  // Data keeps its default when the input is not an object or has no "data" key; whatever value is
  // found is copied as it stands, an explicit null included.
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end()) p.Data = *it;
  }
  return p;
}

// Calls ToJson with its default argument, so a webhook converted implicitly, for example inside a
// list, leaves out the secret. Code that must show it has to call ToJson(true) itself.
void to_json(base::Json& j, const Webhook& v) { j = v.ToJson(); }
void from_json(const base::Json& j, Webhook& v) { v = Webhook::FromJson(j); }
void to_json(base::Json& j, const WebhookDelivery& v) { j = v.ToJson(); }
void from_json(const base::Json& j, WebhookDelivery& v) { v = WebhookDelivery::FromJson(j); }
void to_json(base::Json& j, const WebhookPayload& v) { j = v.ToJson(); }
void from_json(const base::Json& j, WebhookPayload& v) { v = WebhookPayload::FromJson(j); }

}  // namespace torvane::models
