#include "redis/subscriber.h"

#include <algorithm>

#include "base/periodic.h"
#include "redis/redis.h"
#include "resp/subscription.h"

namespace torvane::redis {
namespace {

// How long one wait for a message lasts before the task looks at the
// subscription's health again.
constexpr resp::Duration kReceiveSlice = std::chrono::seconds(1);

}  // namespace

Subscriber::Subscriber(RedisClient& client, logging::Logger logger, SubscriberTiming timing)
    : client_(client), logger_(std::move(logger)), timing_(timing) {}

Subscriber::~Subscriber() { Stop(); }

void Subscriber::SetHandler(CommandHandler handler) { handler_ = std::move(handler); }

InitialState Subscriber::PullInitialState() {
  InitialState st;
  try {
    st.Blocks = client_.HGetAll(kDefaultTimeout, kBlocksHash);
  } catch (const std::exception& e) {
    logger_.Error("Failed to pull initial blocks from Redis", {logging::Err(e)});
    st.Error = e.what();
    return st;
  }
  try {
    st.Protection = client_.HGetAll(kDefaultTimeout, kProtectionHash);
  } catch (const std::exception& e) {
    logger_.Error("Failed to pull initial protection modes from Redis", {logging::Err(e)});
    st.Error = e.what();
    return st;
  }
  logger_.Info("Pulled initial state from Redis",
               {logging::Int("blocks", static_cast<int64_t>(st.Blocks->size())),
                logging::Int("protection_modes", static_cast<int64_t>(st.Protection->size()))});
  return st;
}

void Subscriber::Start() {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Subscriber::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  {
    base::MutexLock lock(&subMu_);
    if (current_ != nullptr) current_->Close();
  }
  task_.join();
}

void Subscriber::run(std::stop_token stop) {
  auto backoff = timing_.MinBackoff;
  while (!stop.stop_requested()) {
    std::unique_ptr<resp::Subscription> sub;
    try {
      sub = client_.Subscribe({kCommandsChannel});
    } catch (const std::exception& e) {
      logger_.Error("Failed to subscribe to Redis commands", {logging::Err(e)});
    }
    if (sub) {
      {
        base::MutexLock lock(&subMu_);
        current_ = sub.get();
      }
      const bool first = subscribes_.fetch_add(1) == 0;
      if (first) {
        logger_.Info("Redis subscriber started, listening for commands");
      } else {
        logger_.Info("Redis subscriber subscribed again, listening for commands");
      }
      // A subscription the server confirmed counts as a good one: the
      // next failure starts the back-off from the bottom.
      if (sub->Subscriptions() > 0) backoff = timing_.MinBackoff;
      listen(stop, *sub);
      if (sub->Subscriptions() > 0) backoff = timing_.MinBackoff;
      {
        base::MutexLock lock(&subMu_);
        current_ = nullptr;
      }
      sub->Close();
    }
    if (stop.stop_requested()) break;
    logger_.Warn("Redis subscription channel closed",
                 {logging::Duration("retry_in", std::chrono::duration_cast<std::chrono::nanoseconds>(backoff))});
    base::SleepFor(stop, backoff);
    backoff = std::min(backoff * 2, timing_.MaxBackoff);
  }
  logger_.Info("Redis subscriber stopped");
}

void Subscriber::listen(std::stop_token stop, resp::Subscription& sub) {
  // The subscription renews itself after a lost connection; the operator
  // hears of the loss and of the renewal.
  uint64_t confirmed = sub.Subscriptions();
  std::optional<std::string> reported = sub.LastError();
  SkipNote drops{dropped_}, oversized{oversized_};
  while (!stop.stop_requested()) {
    auto msg = sub.Receive(kReceiveSlice);
    noteSkips(sub, drops, oversized);
    if (auto err = sub.LastError(); err && err != reported) {
      logger_.Warn("Redis subscription connection lost, subscribing again", {logging::String("error", *err)});
      reported = err;
    }
    if (const uint64_t n = sub.Subscriptions(); n > confirmed) {
      if (confirmed > 0) logger_.Info("Redis subscription renewed");
      confirmed = n;
    }
    if (msg) {
      handlePayload(msg->payload);
    } else if (sub.Closed()) {
      return;
    }
  }
}

bool Subscriber::note(SkipNote& n, uint64_t now) {
  if (now > n.seen) {
    n.total.fetch_add(now - n.seen);
    n.unlogged += now - n.seen;
    n.seen = now;
  }
  if (n.unlogged == 0) return false;
  const auto t = std::chrono::steady_clock::now();
  if (n.lastLog && t - *n.lastLog < kDropLogInterval) return false;
  n.lastLog = t;
  return true;
}

void Subscriber::noteSkips(resp::Subscription& sub, SkipNote& drops, SkipNote& oversized) {
  if (note(drops, sub.Dropped())) {
    logger_.Warn("Redis command queue full - commands dropped",
                 {logging::Uint("dropped", drops.unlogged), logging::Uint("dropped_total", dropped_.load()),
                  logging::Int("queue_limit", static_cast<int64_t>(kMaxQueuedCommands)),
                  logging::Int("queue_limit_bytes", static_cast<int64_t>(kMaxQueuedCommandBytes))});
    drops.unlogged = 0;
  }
  if (note(oversized, sub.Oversized())) {
    logger_.Warn("Redis commands too large - skipped",
                 {logging::Uint("skipped", oversized.unlogged), logging::Uint("skipped_total", oversized_.load()),
                  logging::Int("limit_bytes", static_cast<int64_t>(kMaxCommandBytes))});
    oversized.unlogged = 0;
  }
}

void Subscriber::handlePayload(const std::string& payload) {
  Command cmd;
  try {
    cmd = ParseCommand(payload);
  } catch (const std::exception& e) {
    malformed_.fetch_add(1);
    logger_.Error("Failed to unmarshal command", {logging::String("payload", LogText(payload)), logging::Err(e)});
    return;
  }
  received_.fetch_add(1);
  logger_.Info("Received command from Redis",
               {logging::String("action", LogText(cmd.Action)), logging::String("target_ip", LogText(cmd.TargetIP)),
                logging::String("mode", LogText(cmd.Mode)), logging::String("request_id", LogText(cmd.RequestID))});
  if (!handler_) return;
  try {
    handler_(cmd);
  } catch (const std::exception& e) {
    logger_.Error("Command handler failed", {logging::String("action", LogText(cmd.Action)), logging::Err(e)});
  }
}

}  // namespace torvane::redis
