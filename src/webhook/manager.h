// Webhook delivery: signed JSON POSTs of attack and mitigation events to
// the subscribed webhooks, with a delivery row per attempt and retries.
//
//   Manager m(cfg->Webhooks, logger, webhookStore);
//   m.Start();
//   m.Fire(models::WebhookEventAttackDetected, attack);   // never waits
//   m.Stop();
//
// Fire takes a snapshot of the record (its JSON form) at the call, reads
// the webhook list from a 30-second cache (never from the store: with the
// cache out of date a worker reads the list and fans the event out), and
// only puts jobs into a bounded queue (100 jobs; a full queue drops the
// job). Five workers post;
// a failed attempt is retried after 1 s, 2 s, 4 s ... (capped at five
// minutes) while fewer than `max_retries` attempts were made. Stop aborts
// the posts in flight; queued jobs and pending retries are dropped, and
// Fire does nothing from then on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/config.h"
#include "http/client.h"
#include "log/logger.h"
#include "models/webhook.h"
#include "storage/interfaces.h"

namespace torvane::webhook {

inline constexpr size_t kQueueCapacity = 100;
inline constexpr int kWorkers = 5;
inline constexpr std::chrono::seconds kCacheTTL{30};
inline constexpr std::chrono::seconds kDeliveryTimeout{10};
inline constexpr std::chrono::minutes kMaxRetryDelay{5};
inline constexpr char kUserAgent[] = "Varnholt-Torvane/1.0";
inline constexpr char kDefaultSignatureHeader[] = "X-Webhook-Signature";

// HMAC-SHA256 of the body keyed with the secret, as 64 lower-case hex digits.
std::string ComputeHMAC(std::string_view body, std::string_view secret);

// The delay before attempt n+1 after attempt n failed: 2^(n-1) seconds,
// capped at kMaxRetryDelay.
std::chrono::seconds RetryDelay(int64_t attempt);

// What one delivery attempt came to.
struct DeliveryOutcome {
  bool Success = false;
  int64_t StatusCode = 0;  // 0 when no answer came
  std::string Error;       // empty on success
};

class Manager {
 public:
  Manager(const config::WebhookConfig& cfg, logging::Logger logger, storage::WebhookStorer& store,
          base::Clock& clock = base::SystemClock::Instance());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the workers and the retry task.
  void Start();
  // Aborts posts in flight and waits for every task to end. Idempotent.
  void Stop();

  // Queues one delivery per enabled webhook subscribed to the event. `data`
  // is the record in its JSON form (an Attack or a MitigationAction converts
  // implicitly). Safe under the caller's locks: it never waits for the
  // network or the queue.
  void Fire(const std::string& event, base::Json data);

  // Posts the event to this one webhook now, signed as every delivery, and
  // waits for the answer (at most kDeliveryTimeout); the attempt is recorded
  // and counted like any other, and never retried. For an operator's test
  // of a single webhook.
  DeliveryOutcome DeliverNow(const models::Webhook& hook, const std::string& event, base::Json data);

  // Empties the cached webhook list; the next Fire reads the store.
  void InvalidateWebhookCache();

  // Replaces the settings read at each delivery (max_retries,
  // signature_header).
  void UpdateConfig(const config::WebhookConfig& cfg);

  // Queues the retries whose delay has passed; the retry task calls it, and
  // tests call it after moving a manual clock. A retry that finds the queue
  // full is logged, counted and recorded as a failed attempt.
  void ProcessRetries() ABSL_LOCKS_EXCLUDED(retryMu_);

  // Retries dropped so far because the queue was full.
  uint64_t RetriesDropped() const { return retriesDropped_.load(std::memory_order_relaxed); }

 private:
  // Attempt 0 is an event still to be fanned out to the subscribed
  // webhooks (Fire found the cached list out of date); a worker reads the
  // list and queues one job per webhook.
  struct Job {
    models::Webhook Webhook;
    std::shared_ptr<const models::WebhookPayload> Payload;
    int64_t Attempt = 1;
  };
  struct PendingRetry {
    base::SteadyTime Due;
    Job Next;
  };

  std::vector<models::Webhook> cachedWebhooks();
  // The cached list while it is fresh; never reads the store.
  std::optional<std::vector<models::Webhook>> freshCachedWebhooks();
  void fanOut(const std::vector<models::Webhook>& hooks, const std::shared_ptr<const models::WebhookPayload>& payload);
  void expand(const Job& job);
  bool tryPush(Job job) ABSL_LOCKS_EXCLUDED(queueMu_);
  bool pop(Job& job) ABSL_LOCKS_EXCLUDED(queueMu_);
  void workerLoop();
  void retryLoop(std::stop_token stop) ABSL_LOCKS_EXCLUDED(retryMu_);
  void deliver(const Job& job);
  // One attempt of the job (a failed one scheduled again when `retry`);
  // nothing when the request could not be built.
  std::optional<DeliveryOutcome> attempt(const Job& job, std::stop_token stop, bool retry);
  void recordDelivery(const models::WebhookDelivery& d, bool success);
  void maybeRetry(const Job& job) ABSL_LOCKS_EXCLUDED(retryMu_);

  std::atomic<std::shared_ptr<const config::WebhookConfig>> cfg_;
  logging::Logger logger_;
  storage::WebhookStorer& store_;
  base::Clock& clock_;
  http::Client client_;

  base::Mutex cacheMu_;
  std::vector<models::Webhook> cache_ ABSL_GUARDED_BY(cacheMu_);
  std::optional<base::SteadyTime> cacheExpiry_ ABSL_GUARDED_BY(cacheMu_);

  // Lifetime: cancelled by Stop; aborts posts in flight.
  std::stop_source lifetime_;

  // A waker changes the state under its lock, then notifies holding the
  // wake mutex, so a waiter's look at the state and its wait are one step.
  base::Mutex queueMu_;
  std::deque<Job> queue_ ABSL_GUARDED_BY(queueMu_);
  bool closed_ ABSL_GUARDED_BY(queueMu_) = false;
  std::mutex queueWakeMu_;  // guards no member: only pairs with queueCv_
  std::condition_variable_any queueCv_;

  base::Mutex retryMu_;
  std::vector<PendingRetry> retries_ ABSL_GUARDED_BY(retryMu_);
  bool retriesChanged_ ABSL_GUARDED_BY(retryMu_) = false;
  std::mutex retryWakeMu_;  // guards no member: only pairs with retryCv_
  std::condition_variable_any retryCv_;

  std::atomic<uint64_t> retriesDropped_{0};

  base::Mutex lifecycleMu_;
  bool started_ ABSL_GUARDED_BY(lifecycleMu_) = false;
  bool stopped_ ABSL_GUARDED_BY(lifecycleMu_) = false;
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(lifecycleMu_);
  std::jthread retryTask_ ABSL_GUARDED_BY(lifecycleMu_);
};

}  // namespace torvane::webhook
