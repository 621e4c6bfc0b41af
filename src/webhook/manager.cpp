#include "webhook/manager.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "netutil/cidr.h"
#include "webhook/target.h"

namespace torvane::webhook {

std::string ComputeHMAC(std::string_view body, std::string_view secret) {
  return base::HexEncode(crypto::HMACSHA256(secret, body));
}

std::chrono::seconds RetryDelay(int64_t attempt) {
  if (attempt < 1) attempt = 1;
  // 2^(n-1) seconds; past 2^8 the cap applies, which also keeps the shift small.
  if (attempt - 1 >= 9) return kMaxRetryDelay;
  return std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << (attempt - 1)), kMaxRetryDelay);
}

Manager::Manager(const config::WebhookConfig& cfg, logging::Logger logger, storage::WebhookStorer& store,
                 base::Clock& clock)
    : cfg_(std::make_shared<const config::WebhookConfig>(cfg)),
      logger_(std::move(logger)),
      store_(store),
      clock_(clock) {}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  base::MutexLock lock(&lifecycleMu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
  retryTask_ = std::jthread([this](std::stop_token st) { retryLoop(st); });
  logger_.Info("Webhook manager started", {logging::Int("workers", kWorkers)});
}

void Manager::Stop() {
  base::MutexLock lock(&lifecycleMu_);
  if (stopped_) return;
  stopped_ = true;
  lifetime_.request_stop();
  {
    base::MutexLock q(&queueMu_);
    closed_ = true;
    queue_.clear();
  }
  {
    std::lock_guard wake(queueWakeMu_);
    queueCv_.notify_all();
  }
  if (retryTask_.joinable()) {
    retryTask_.request_stop();
    retryTask_.join();
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  base::MutexLock r(&retryMu_);
  retries_.clear();
}

void Manager::UpdateConfig(const config::WebhookConfig& cfg) {
  cfg_.store(std::make_shared<const config::WebhookConfig>(cfg));
}

void Manager::InvalidateWebhookCache() {
  base::MutexLock lock(&cacheMu_);
  cache_.clear();
  cacheExpiry_.reset();
}

std::vector<models::Webhook> Manager::cachedWebhooks() {
  {
    base::ReaderMutexLock lock(&cacheMu_);
    if (cacheExpiry_ && clock_.SteadyNow() < *cacheExpiry_) return cache_;
  }
  // Read without the lock; the database's busy time-out bounds the wait.
  std::vector<models::Webhook> list = store_.List();
  base::MutexLock lock(&cacheMu_);
  cache_ = list;
  cacheExpiry_ = clock_.SteadyNow() + kCacheTTL;
  return list;
}

std::optional<std::vector<models::Webhook>> Manager::freshCachedWebhooks() {
  base::ReaderMutexLock lock(&cacheMu_);
  if (cacheExpiry_ && clock_.SteadyNow() < *cacheExpiry_) return cache_;
  return std::nullopt;
}

void Manager::Fire(const std::string& event, base::Json data) {
  if (lifetime_.stop_requested()) return;
  auto payload =
      std::make_shared<const models::WebhookPayload>(models::WebhookPayload{event, clock_.Now(), std::move(data)});
  // Fire runs under the detection and mitigation locks: it never reads the
  // store. With the cached list out of date, a worker reads it and fans the
  // event out instead.
  auto hooks = freshCachedWebhooks();
  if (!hooks) {
    if (!tryPush(Job{{}, payload, 0}) && !lifetime_.stop_requested()) {
      logger_.Warn("Webhook delivery queue full, dropping", {logging::String("event", event)});
    }
    return;
  }
  fanOut(*hooks, payload);
}

void Manager::fanOut(const std::vector<models::Webhook>& hooks,
                     const std::shared_ptr<const models::WebhookPayload>& payload) {
  const std::string& event = payload->Event;
  for (const auto& hook : hooks) {
    if (!hook.Enabled || !hook.Events) continue;
    if (std::find(hook.Events->begin(), hook.Events->end(), event) == hook.Events->end()) continue;
    if (lifetime_.stop_requested()) return;
    if (!tryPush(Job{hook, payload, 1})) {
      if (lifetime_.stop_requested()) return;
      logger_.Warn("Webhook delivery queue full, dropping", {logging::String("webhook_id", hook.ID)});
    }
  }
}

void Manager::expand(const Job& job) {
  std::vector<models::Webhook> hooks;
  try {
    hooks = cachedWebhooks();
  } catch (const std::exception& e) {
    logger_.Error("Failed to list webhooks for firing", {logging::Err(e)});
    return;
  }
  fanOut(hooks, job.Payload);
}

bool Manager::tryPush(Job job) {
  {
    base::MutexLock lock(&queueMu_);
    if (closed_ || queue_.size() >= kQueueCapacity) return false;
    queue_.push_back(std::move(job));
  }
  {
    std::lock_guard wake(queueWakeMu_);
    queueCv_.notify_one();
  }
  return true;
}

bool Manager::pop(Job& job) {
  for (;;) {
    {
      std::unique_lock wake(queueWakeMu_);
      queueCv_.wait(wake, lifetime_.get_token(), [this] {
        base::MutexLock lock(&queueMu_);
        return closed_ || !queue_.empty();
      });
    }
    base::MutexLock lock(&queueMu_);
    // Stop empties the queue as it closes it.
    if (lifetime_.stop_requested() || closed_) return false;
    if (queue_.empty()) continue;  // another worker took it
    job = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
}

void Manager::workerLoop() {
  Job job;
  while (pop(job)) {
    try {
      if (job.Attempt == 0) {
        expand(job);
        continue;
      }
      deliver(job);
    } catch (const std::exception& e) {
      logger_.Error("Webhook delivery failed", {logging::String("webhook_id", job.Webhook.ID), logging::Err(e)});
    }
  }
}

void Manager::retryLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto wait = std::chrono::steady_clock::duration(std::chrono::seconds(1));
    {
      base::MutexLock lock(&retryMu_);
      if (!retries_.empty()) {
        auto next = std::min_element(retries_.begin(), retries_.end(), [](const auto& a, const auto& b) {
                      return a.Due < b.Due;
                    })->Due;
        wait = std::clamp<std::chrono::steady_clock::duration>(next - clock_.SteadyNow(),
                                                               std::chrono::steady_clock::duration::zero(), wait);
      }
    }
    {
      std::unique_lock wake(retryWakeMu_);
      retryCv_.wait_for(wake, stop, wait, [this] {
        base::MutexLock lock(&retryMu_);
        return retriesChanged_;
      });
    }
    {
      // A retry queued after this is among retries_ when the next wait is
      // computed.
      base::MutexLock lock(&retryMu_);
      retriesChanged_ = false;
    }
    if (stop.stop_requested()) break;
    ProcessRetries();
  }
}

void Manager::ProcessRetries() {
  std::vector<Job> due;
  {
    base::MutexLock lock(&retryMu_);
    auto now = clock_.SteadyNow();
    auto it = std::partition(retries_.begin(), retries_.end(), [&](const auto& r) { return r.Due > now; });
    for (auto i = it; i != retries_.end(); ++i) due.push_back(std::move(i->Next));
    retries_.erase(it, retries_.end());
  }
  for (auto& job : due) {
    if (tryPush(job) || lifetime_.stop_requested()) continue;
    // The attempt cannot be made: it counts, and is kept, as a failed one.
    retriesDropped_.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Webhook retry dropped, delivery queue full",
                 {logging::String("webhook_id", job.Webhook.ID), logging::Int("attempt", job.Attempt)});
    models::WebhookDelivery d;
    d.ID = base::NewUUID();
    d.WebhookID = job.Webhook.ID;
    d.Event = job.Payload->Event;
    d.Payload = logging::CarryOnOr<std::string>(logger_, logging::Level::Error, "Failed to marshal webhook payload", "",
                                                [&] { return base::Dump(job.Payload->ToJson()); });
    d.Attempt = job.Attempt;
    d.StatusCode = 0;
    d.Error = "delivery queue full";
    d.Success = false;
    d.CreatedAt = clock_.Now();
    recordDelivery(d, false);
  }
}

void Manager::deliver(const Job& job) { attempt(job, lifetime_.get_token(), true); }

DeliveryOutcome Manager::DeliverNow(const models::Webhook& hook, const std::string& event, base::Json data) {
  auto payload = std::make_shared<models::WebhookPayload>();
  payload->Event = event;
  payload->Timestamp = clock_.Now();
  payload->Data = std::move(data);
  Job job{hook, std::move(payload), 1};
  if (auto out = attempt(job, lifetime_.get_token(), false)) return *out;
  return DeliveryOutcome{false, 0, "invalid webhook URL"};
}

std::optional<DeliveryOutcome> Manager::attempt(const Job& job, std::stop_token stop, bool retry) {
  auto cfg = cfg_.load();
  std::string body;
  try {
    body = base::Dump(job.Payload->ToJson());
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal webhook payload", {logging::Err(e)});
    return std::nullopt;
  }

  http::Request req;
  req.Method = "POST";
  req.URL = job.Webhook.URL;
  req.Header = {{"Content-Type", "application/json"}, {"User-Agent", kUserAgent}};
  if (!job.Webhook.Secret.empty()) {
    std::string header = cfg->SignatureHeader.empty() ? kDefaultSignatureHeader : cfg->SignatureHeader;
    req.Header.emplace_back(std::move(header), "sha256=" + ComputeHMAC(body, job.Webhook.Secret));
  }
  req.Body = body;
  req.Timeout = kDeliveryTimeout;
  req.DiscardBody = true;

  models::WebhookDelivery d;
  bool success = false;
  try {
    // Looked up and checked here, once: the request connects to the
    // addresses checked, and to nothing else.
    req.Resolve = ResolveTarget(req.URL);
    req.AllowConnect = [](const sockaddr* sa) {
      auto a = netutil::Addr::FromSockaddr(sa);
      return a && TargetAddressAllowed(*a);
    };
    http::Response resp = client_.Do(req, stop);
    d.StatusCode = resp.StatusCode;
    success = resp.StatusCode >= 200 && resp.StatusCode <= 299;
    if (!success) d.Error = "HTTP " + std::to_string(resp.StatusCode);
  } catch (const http::RequestError& e) {
    logger_.Error("Failed to create webhook request", {logging::Err(e)});
    return std::nullopt;
  } catch (const TargetRefused& e) {
    logger_.Warn("Webhook target refused", {logging::String("webhook_id", job.Webhook.ID), logging::Err(e)});
    d.StatusCode = 0;
    d.Error = std::string("target refused: ") + e.what();
  } catch (const std::exception& e) {
    d.StatusCode = 0;
    d.Error = e.what();
  }
  d.ID = base::NewUUID();
  d.WebhookID = job.Webhook.ID;
  d.Event = job.Payload->Event;
  d.Payload = std::move(body);
  d.Attempt = job.Attempt;
  d.CreatedAt = clock_.Now();
  d.Success = success;
  DeliveryOutcome out{success, d.StatusCode, d.Error};

  // The follow-up is scheduled before the row is written, so whoever sees
  // the row of a failed attempt also finds its retry pending.
  if (!success && retry) maybeRetry(job);
  recordDelivery(d, success);
  return out;
}

void Manager::recordDelivery(const models::WebhookDelivery& d, bool success) {
  try {
    store_.SaveDelivery(d);
  } catch (const std::exception& e) {
    logger_.Debug("Failed to save webhook delivery", {logging::Err(e)});
  }
  try {
    store_.IncrementCounters(d.WebhookID, success);
  } catch (const std::exception& e) {
    logger_.Debug("Failed to increment webhook counters", {logging::Err(e)});
  }
}

void Manager::maybeRetry(const Job& job) {
  // An attempt aborted by Stop is recorded but never retried.
  if (lifetime_.stop_requested()) return;
  int64_t maxRetries = cfg_.load()->MaxRetries;
  if (job.Attempt < maxRetries) {
    Job next{job.Webhook, job.Payload, job.Attempt + 1};
    {
      base::MutexLock lock(&retryMu_);
      retries_.push_back(PendingRetry{clock_.SteadyNow() + RetryDelay(job.Attempt), std::move(next)});
      retriesChanged_ = true;
    }
    {
      std::lock_guard wake(retryWakeMu_);
      retryCv_.notify_all();
    }
    return;
  }
  logger_.Warn("Webhook delivery failed after max retries",
               {logging::String("webhook_id", job.Webhook.ID), logging::Int("attempts", job.Attempt)});
}

}  // namespace torvane::webhook
