#include "storage/webhooks_db.h"

#include "base/text.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, url, secret, events, enabled, total_deliveries, total_successes, "
    "total_failures, last_delivery_at, created_at, updated_at FROM webhooks ";

models::Webhook readWebhook(SQLite::Statement& q) {
  models::Webhook w;
  w.ID = ReadText(q.getColumn(0));
  w.URL = ReadText(q.getColumn(1));
  w.Secret = ReadTextOrEmpty(q.getColumn(2));
  w.Events = WebhookDBStore::SplitEvents(ReadText(q.getColumn(3)));
  int64_t enabled = ReadInt64(q.getColumn(4));
  if (enabled != 0 && enabled != 1) {
    throw DBError("cannot read column \"enabled\": " + std::to_string(enabled) + " is not a boolean");
  }
  w.Enabled = enabled == 1;
  w.TotalDeliveries = ReadInt64(q.getColumn(5));
  w.TotalSuccesses = ReadInt64(q.getColumn(6));
  w.TotalFailures = ReadInt64(q.getColumn(7));
  w.LastDeliveryAt = ReadOptionalTime(q.getColumn(8));
  w.CreatedAt = ReadTime(q.getColumn(9));
  w.UpdatedAt = ReadTime(q.getColumn(10));
  return w;
}

}  // namespace

std::string WebhookDBStore::JoinEvents(const std::optional<std::vector<models::WebhookEvent>>& events) {
  std::string out;
  if (!events) return out;
  for (size_t i = 0; i < events->size(); ++i) {
    if (i) out += ',';
    out += (*events)[i];
  }
  return out;
}

std::optional<std::vector<models::WebhookEvent>> WebhookDBStore::SplitEvents(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<models::WebhookEvent> out;
  std::string_view rest = text;
  for (;;) {
    auto pos = rest.find(',');
    out.emplace_back(base::TrimSpace(rest.substr(0, pos)));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return out;
}

void WebhookDBStore::Save(const models::Webhook& w) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO webhooks (id, url, secret, events, enabled, "
                         "total_deliveries, total_successes, total_failures, last_delivery_at, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, w.ID);
    st.bind(2, w.URL);
    st.bind(3, w.Secret);
    st.bind(4, JoinEvents(w.Events));
    BindBool(st, 5, w.Enabled);
    st.bind(6, static_cast<int64_t>(w.TotalDeliveries));
    st.bind(7, static_cast<int64_t>(w.TotalSuccesses));
    st.bind(8, static_cast<int64_t>(w.TotalFailures));
    BindOptionalTime(st, 9, w.LastDeliveryAt);
    BindTime(st, 10, w.CreatedAt);
    BindTime(st, 11, w.UpdatedAt);
    st.exec();
  });
}

std::optional<models::Webhook> WebhookDBStore::Get(const std::string& id) {
  return db_.QueryOne(kSelect + std::string("WHERE id = ?"), readWebhook, id);
}

void WebhookDBStore::Update(const models::Webhook& w) {
  db_.Execute(
      "UPDATE webhooks SET url = ?, secret = ?, events = ?, enabled = ?, updated_at = ? "
      "WHERE id = ?",
      w.URL, w.Secret, JoinEvents(w.Events), w.Enabled, w.UpdatedAt, w.ID);
}

std::vector<models::Webhook> WebhookDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY created_at DESC"), Database::BadRow::Skip, readWebhook);
}

void WebhookDBStore::Delete(const std::string& id) { db_.Execute("DELETE FROM webhooks WHERE id = ?", id); }

void WebhookDBStore::SaveDelivery(const models::WebhookDelivery& d) {
  db_.Execute(
      "INSERT INTO webhook_deliveries (id, webhook_id, event, payload, status_code, error, "
      "success, attempt, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      d.ID, d.WebhookID, d.Event, d.Payload, d.StatusCode, d.Error, d.Success, d.Attempt, d.CreatedAt);
}

void WebhookDBStore::IncrementCounters(const std::string& id, bool success) {
  base::Time now = clock_.Now();
  // One statement that adds in the database, so concurrent deliveries never
  // lose a count.
  db_.Execute(
      "UPDATE webhooks SET total_deliveries = total_deliveries + 1, "
      "total_successes = total_successes + ?, total_failures = total_failures + ?, "
      "last_delivery_at = ?, updated_at = ? WHERE id = ?",
      success ? 1 : 0, success ? 0 : 1, now, now, id);
}

}  // namespace torvane::storage
