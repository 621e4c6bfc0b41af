// Takes orders from an outside system through Redis.
//
// PullInitialState reads the hashes "blocks" and "protection" once. Start
// subscribes to the channel "commands" and hands every decoded command to
// the handler, on the listen task, one at a time and in arrival order. A
// payload that does not decode is logged (cut to a bounded length), counted
// and skipped. A command longer than kMaxCommandBytes is skipped by the
// subscription without being held whole, and commands that arrive while its
// queue is full (kMaxQueuedCommands or kMaxQueuedCommandBytes waiting) are
// dropped there; the listen task counts both and logs each at most every
// kDropLogInterval.
//
// The subscription reconnects and subscribes again by itself when its
// connection fails or falls silent (see resp/subscription.h); commands
// published while no connection was up are lost. Should its stream of
// messages still end, the listen task subscribes anew after a back-off that
// grows from 1 s to 30 s, until Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "log/logger.h"
#include "redis/records.h"

namespace resp {
class Subscription;
}

namespace torvane::redis {

class RedisClient;

using CommandHandler = std::function<void(const Command&)>;

// What PullInitialState read: a table that could not be read is absent, and
// Error holds the failure.
struct InitialState {
  std::optional<std::map<std::string, std::string>> Blocks;
  std::optional<std::map<std::string, std::string>> Protection;
  std::optional<std::string> Error;
};

struct SubscriberTiming {
  std::chrono::milliseconds MinBackoff = std::chrono::seconds(1);
  std::chrono::milliseconds MaxBackoff = std::chrono::seconds(30);
};

class Subscriber {
 public:
  Subscriber(RedisClient& client, logging::Logger logger, SubscriberTiming timing = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Set before Start.
  void SetHandler(CommandHandler handler);

  InitialState PullInitialState();

  // Starts the listen task and returns at once.
  void Start();
  // Ends the listen task; a command being handled finishes first.
  void Stop() ABSL_LOCKS_EXCLUDED(subMu_);

  // Commands decoded and handed on, and payloads skipped as undecodable.
  uint64_t Received() const { return received_.load(); }
  uint64_t Malformed() const { return malformed_.load(); }
  // Commands dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }
  // Commands skipped unread because they were too large.
  uint64_t Oversized() const { return oversized_.load(); }

  static constexpr std::chrono::seconds kDropLogInterval{10};
  // Subscriptions made by the listen task (1 while the first one lives).
  uint64_t Subscribes() const { return subscribes_.load(); }

  // Decodes and handles one payload, as the listen task does.
  void handlePayload(const std::string& payload);

 private:
  friend struct SubscriberTestAccess;

  void run(std::stop_token stop) ABSL_LOCKS_EXCLUDED(subMu_);
  // Reads one subscription until it ends or stop is requested.
  void listen(std::stop_token stop, resp::Subscription& sub);
  // What the subscription left out, counted here and logged at most every
  // kDropLogInterval; listen task only.
  struct SkipNote {
    std::atomic<uint64_t>& total;
    uint64_t seen = 0;      // the subscription's count already taken
    uint64_t unlogged = 0;  // taken but not yet logged
    std::optional<std::chrono::steady_clock::time_point> lastLog;
  };
  // Takes the subscription's count `now` into `note`; true when a log line is due.
  bool note(SkipNote& note, uint64_t now);
  void noteSkips(resp::Subscription& sub, SkipNote& drops, SkipNote& oversized);

  RedisClient& client_;
  logging::Logger logger_;
  const SubscriberTiming timing_;
  CommandHandler handler_;

  base::Mutex subMu_;
  resp::Subscription* current_ ABSL_GUARDED_BY(subMu_) = nullptr;

  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> oversized_{0};
  std::atomic<uint64_t> subscribes_{0};
  std::jthread task_;
};

}  // namespace torvane::redis
