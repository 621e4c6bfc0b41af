// Webhook subscriptions with their delivery counters (`webhooks`) and the
// log of delivery attempts (`webhook_deliveries`).
#pragma once

#include "base/clock.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class WebhookDBStore final : public WebhookStorer {
 public:
  explicit WebhookDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance()) : db_(db), clock_(clock) {}

  void Save(const models::Webhook& w) override;
  std::optional<models::Webhook> Get(const std::string& id) override;
  void Update(const models::Webhook& w) override;
  // Newest created first; unreadable rows are skipped.
  std::vector<models::Webhook> List() override;
  void Delete(const std::string& id) override;
  void SaveDelivery(const models::WebhookDelivery& d) override;
  void IncrementCounters(const std::string& id, bool success) override;

  // Events joined with "," / split at "," with blanks trimmed; the empty
  // text is no list.
  static std::string JoinEvents(const std::optional<std::vector<models::WebhookEvent>>& events);
  static std::optional<std::vector<models::WebhookEvent>> SplitEvents(const std::string& text);

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
