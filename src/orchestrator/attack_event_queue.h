// The attack events between detection and the orchestrator's attack
// handlers. Detection calls its attack callbacks on the task that found the
// attack (the detection task, or a collector shard with the fast path) with
// its engine lock held; the callbacks only copy the attack in here, and one
// task of this queue runs the handlers (stores, mitigation and BGP,
// webhooks, peers, mesh), so neither the shards nor the engine lock wait on
// them. 256 attacks raised in one window cost the window 256 copies.
//
// Order: one queue, one task, so the handlers see the events in the order
// detection raised them (an attack's detection before its updates before
// its end) and never two at once.
//
// Copies: the handlers work on a copy. A mitigation id a handler sets is
// written back to detection's live record (`writeBack`, which takes the
// engine lock) and then into the copies still queued for that attack:
// Push runs under the engine lock, so any copy taken before the write-back
// is already queued when the queue is patched, and any later copy carries
// the id.
//
// Bounds: at most `capacity` events, never waiting (a producer holds the
// engine lock that the write-back needs). An update whose attack already
// has one queued replaces it (the newer figures). An event finding the
// queue full is dropped, counted and logged; a dropped detection is
// delivered with the attack's next update that finds room, so an attack is
// lost only when the queue stays full for its whole life.
//
// Stop runs what is queued (for up to `drainLimit`), then counts and logs
// what is left. Push after Stop drops and counts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "base/time.h"
#include "log/logger.h"
#include "models/attack.h"

namespace torvane::orchestrator {

class AttackEventQueue {
 public:
  enum class Kind : uint8_t { Detected, Updated, Ended };

  struct Handlers {
    std::function<void(models::Attack&)> detected;
    std::function<void(models::Attack&)> updated;
    std::function<void(models::Attack&)> ended;
    // Stores a mitigation id a handler set into detection's live record.
    std::function<void(const models::Attack&)> writeBack;
  };
  struct Limits {
    size_t capacity = 8192;
    base::Duration drainLimit = std::chrono::seconds(30);
  };
  struct Counts {
    uint64_t handled = 0;
    uint64_t coalesced = 0;    // updates replaced by a newer one of their attack
    uint64_t dropped = 0;      // events that found the queue full (or came after Stop)
    uint64_t redelivered = 0;  // dropped detections delivered with a later update
  };

  AttackEventQueue(Handlers handlers, logging::Logger logger, Limits limits);
  AttackEventQueue(Handlers handlers, logging::Logger logger) : AttackEventQueue(std::move(handlers), logger, {}) {}
  ~AttackEventQueue();
  AttackEventQueue(const AttackEventQueue&) = delete;
  AttackEventQueue& operator=(const AttackEventQueue&) = delete;

  void Start() ABSL_LOCKS_EXCLUDED(mu_);
  // Detection's callbacks: a copy of `attack` is queued.
  void Push(Kind kind, const models::Attack& attack) ABSL_LOCKS_EXCLUDED(mu_);
  // Runs the queued events (up to drainLimit), then ends the task.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  Counts Stats() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t Len() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Event {
    Kind kind;
    models::Attack attack;
  };
  void run(std::stop_token stop) ABSL_LOCKS_EXCLUDED(mu_);
  void handle(Event& e) ABSL_LOCKS_EXCLUDED(mu_);
  void carryMitigationID(const models::Attack& a) ABSL_LOCKS_EXCLUDED(mu_);
  bool pushLocked(Kind kind, const models::Attack& attack) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void dropLocked(Kind kind, const models::Attack& attack) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void clearLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool emptyNow() const ABSL_LOCKS_EXCLUDED(mu_);
  // Wakes a waiter of `cv` once the state it waits on has changed; it
  // notifies holding wakeMu_, so no waiter misses the change.
  void wake(std::condition_variable_any& cv, bool all) ABSL_LOCKS_EXCLUDED(mu_);

  Handlers handlers_;
  logging::Logger logger_;
  const Limits limits_;

  mutable base::Mutex mu_;
  std::mutex wakeMu_;                    // guards no member: only pairs with cv_ and drained_
  std::condition_variable_any cv_;       // an event was queued, or stop
  std::condition_variable_any drained_;  // the queue ran empty
  std::deque<Event> events_ ABSL_GUARDED_BY(mu_);
  // Sequence numbers: events_[i] is event head_ + i; the queued update of an
  // attack, by attack id.
  uint64_t head_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, uint64_t> queuedUpdate_ ABSL_GUARDED_BY(mu_);
  // Attacks whose detection was dropped and not yet delivered.
  std::unordered_set<std::string> undelivered_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  Counts counts_ ABSL_GUARDED_BY(mu_);
  std::jthread task_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::orchestrator
