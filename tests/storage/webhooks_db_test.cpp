#include "storage/webhooks_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::minutes;

class WebhookDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("wh.db")};
  base::ManualClock clock_;
  WebhookDBStore store_{db_, clock_};

  models::Webhook hook(const std::string& id, base::Time created) {
    models::Webhook w;
    w.ID = id;
    w.URL = "https://hooks.example/" + id;
    w.Secret = "secret-" + id;
    w.Events = std::vector<std::string>{"attack_detected", "attack_ended"};
    w.Enabled = true;
    w.CreatedAt = created;
    w.UpdatedAt = created;
    return w;
  }

  std::string eventsColumn(const std::string& id) {
    return db_.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT events FROM webhooks WHERE id = ?");
      q.bind(1, id);
      q.executeStep();
      return q.getColumn(0).getString();
    });
  }
};

TEST_F(WebhookDBStoreTest, EventsTextRoundTrips) {
  base::Time t0 = clock_.Now();
  store_.Save(hook("a", t0));
  EXPECT_EQ(eventsColumn("a"), "attack_detected,attack_ended");
  EXPECT_EQ(store_.Get("a"), hook("a", t0));

  models::Webhook none = hook("b", t0);
  none.Events.reset();
  store_.Save(none);
  EXPECT_EQ(eventsColumn("b"), "");
  EXPECT_EQ(store_.Get("b")->Events, std::nullopt);

  using Events = std::optional<std::vector<std::string>>;
  EXPECT_EQ(WebhookDBStore::SplitEvents(" attack_detected , mitigation_applied"),
            (Events{{"attack_detected", "mitigation_applied"}}));
  EXPECT_EQ(WebhookDBStore::SplitEvents("a,,b"), (Events{{"a", "", "b"}}));
  EXPECT_EQ(WebhookDBStore::SplitEvents(""), std::nullopt);
}

TEST_F(WebhookDBStoreTest, SaveGetUpdateListDelete) {
  base::Time t0 = clock_.Now();
  store_.Save(hook("a", t0));
  EXPECT_THROW(store_.Save(hook("a", t0)), DBError);
  EXPECT_EQ(store_.Get("ghost"), std::nullopt);

  store_.IncrementCounters("a", true);
  models::Webhook changed = hook("a", t0 + minutes(99));
  changed.URL = "https://other.example/x";
  changed.Secret = "";
  changed.Events = std::vector<std::string>{"mitigation_removed"};
  changed.Enabled = false;
  changed.UpdatedAt = t0 + minutes(5);
  changed.TotalDeliveries = 42;
  store_.Update(changed);
  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->URL, "https://other.example/x");
  EXPECT_EQ(a->Secret, "");
  EXPECT_EQ(a->Events, (std::optional<std::vector<std::string>>{{"mitigation_removed"}}));
  EXPECT_FALSE(a->Enabled);
  EXPECT_EQ(a->UpdatedAt, t0 + minutes(5));
  EXPECT_EQ(a->CreatedAt, t0);
  EXPECT_EQ(a->TotalDeliveries, 1);  // counters stay

  store_.Save(hook("b", t0 + minutes(1)));
  db_.Exec(
      "INSERT INTO webhooks (id, url, events, enabled, created_at, updated_at) VALUES "
      "('bad', 'u', 'e', 2, '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  auto list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[1].ID, "a");

  models::WebhookDelivery d;
  d.ID = "d1";
  d.WebhookID = "b";
  d.Event = "attack_detected";
  d.Payload = "{}";
  d.StatusCode = 200;
  d.Success = true;
  d.Attempt = 1;
  d.CreatedAt = t0;
  store_.SaveDelivery(d);
  store_.Delete("b");
  EXPECT_EQ(store_.Get("b"), std::nullopt);
  int deliveries = db_.WithConnection([](SQLite::Database& c) {
    return c.execAndGet("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = 'b'").getInt();
  });
  EXPECT_EQ(deliveries, 1);
}

TEST_F(WebhookDBStoreTest, ConcurrentCounterUpdatesLoseNothing) {
  store_.Save(hook("a", clock_.Now()));
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) store_.IncrementCounters("a", (t + i) % 2 == 0);
    });
  }
  for (auto& th : threads) th.join();
  store_.IncrementCounters("ghost", true);  // no row, no error
  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->TotalDeliveries, kThreads * kEach);
  EXPECT_EQ(a->TotalSuccesses, kThreads * kEach / 2);
  EXPECT_EQ(a->TotalFailures, kThreads * kEach / 2);
  EXPECT_EQ(a->LastDeliveryAt, clock_.Now());
  EXPECT_EQ(a->UpdatedAt, clock_.Now());
}

}  // namespace
}  // namespace torvane::storage
