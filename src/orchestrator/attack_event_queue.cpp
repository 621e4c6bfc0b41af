#include "orchestrator/attack_event_queue.h"

#include <chrono>
#include <exception>

namespace torvane::orchestrator {

namespace {

const char* kindName(AttackEventQueue::Kind k) {
  switch (k) {
    case AttackEventQueue::Kind::Detected:
      return "attack_detected";
    case AttackEventQueue::Kind::Updated:
      return "attack_updated";
    case AttackEventQueue::Kind::Ended:
      return "attack_ended";
  }
  return "attack_event";
}

}  // namespace

AttackEventQueue::AttackEventQueue(Handlers handlers, logging::Logger logger, Limits limits)
    : handlers_(std::move(handlers)), logger_(std::move(logger)), limits_(limits) {}

AttackEventQueue::~AttackEventQueue() { Stop(); }

void AttackEventQueue::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable() || stopping_) return;
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void AttackEventQueue::Push(Kind kind, const models::Attack& attack) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = pushLocked(kind, attack);
  }
  if (queued) cv_.notify_one();
}

bool AttackEventQueue::pushLocked(Kind kind, const models::Attack& attack) {
  if (stopping_) {
    dropLocked(kind, attack);
    return false;
  }
  if (kind == Kind::Updated) {
    if (auto it = queuedUpdate_.find(attack.ID); it != queuedUpdate_.end()) {
      Event& waiting = events_[it->second - head_];
      // A copy patched with a mitigation id keeps it.
      std::string mitigationID = std::move(waiting.attack.MitigationID);
      waiting.attack = attack;
      if (waiting.attack.MitigationID.empty()) waiting.attack.MitigationID = std::move(mitigationID);
      ++counts_.coalesced;
      return false;
    }
  }
  if (events_.size() >= limits_.capacity) {
    dropLocked(kind, attack);
    return false;
  }
  Kind as = kind;
  if (undelivered_.erase(attack.ID) != 0 && kind == Kind::Updated) {
    as = Kind::Detected;
    ++counts_.redelivered;
    logger_.Warn("Attack event delivered late after a full queue",
                 {logging::String("attack_id", attack.ID), logging::String("target_ip", attack.TargetIP)});
  }
  if (as == Kind::Updated) queuedUpdate_[attack.ID] = head_ + events_.size();
  events_.push_back(Event{as, attack});
  return true;
}

void AttackEventQueue::dropLocked(Kind kind, const models::Attack& attack) {
  ++counts_.dropped;
  if (kind == Kind::Detected && !stopping_ && undelivered_.size() < limits_.capacity) {
    undelivered_.insert(attack.ID);
  }
  if (kind == Kind::Ended) undelivered_.erase(attack.ID);
  logger_.Error(stopping_ ? "Attack event after stop - event dropped" : "Attack event queue full - event dropped",
                {logging::String("event", kindName(kind)), logging::String("attack_id", attack.ID),
                 logging::String("target_ip", attack.TargetIP), logging::Uint("dropped", counts_.dropped)});
}

void AttackEventQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !events_.empty(); });
    if (events_.empty()) return;  // stop requested, nothing left
    Event e = std::move(events_.front());
    events_.pop_front();
    if (e.kind == Kind::Updated) queuedUpdate_.erase(e.attack.ID);
    ++head_;
    lock.unlock();
    handle(e);
    lock.lock();
    ++counts_.handled;
    if (events_.empty()) drained_.notify_all();
  }
}

void AttackEventQueue::handle(Event& e) {
  const std::function<void(models::Attack&)>& h = e.kind == Kind::Detected  ? handlers_.detected
                                                  : e.kind == Kind::Updated ? handlers_.updated
                                                                            : handlers_.ended;
  if (!h) return;
  const std::string before = e.attack.MitigationID;
  try {
    h(e.attack);
  } catch (const std::exception& ex) {
    // One failing event must not end the task or hold up the others.
    logger_.Error("Attack handler failed", {logging::String("handler", kindName(e.kind)),
                                            logging::String("target_ip", e.attack.TargetIP), logging::Err(ex)});
  }
  if (e.kind != Kind::Ended && e.attack.MitigationID != before) carryMitigationID(e.attack);
}

void AttackEventQueue::carryMitigationID(const models::Attack& a) {
  // First the live record, under the engine lock: every copy taken before
  // this is queued by now.
  if (handlers_.writeBack) {
    try {
      handlers_.writeBack(a);
    } catch (const std::exception& ex) {
      logger_.Error("Failed to write the attack's mitigation id back",
                    {logging::String("attack_id", a.ID), logging::Err(ex)});
    }
  }
  std::lock_guard lock(mu_);
  for (auto& q : events_) {
    if (q.attack.ID == a.ID && q.attack.MitigationID.empty()) q.attack.MitigationID = a.MitigationID;
  }
}

void AttackEventQueue::Stop() {
  std::unique_lock lock(mu_);
  if (stopping_ && !task_.joinable()) return;
  stopping_ = true;
  if (!task_.joinable()) {
    // Never started: nothing will run what is queued.
    if (!events_.empty()) {
      logger_.Error("Attack events not handled at stop", {logging::Uint("count", events_.size())});
      counts_.dropped += events_.size();
      clearLocked();
    }
    return;
  }
  cv_.notify_one();
  drained_.wait_for(lock, limits_.drainLimit, [&] { return events_.empty(); });
  const size_t left = events_.size();
  if (left > 0) {
    logger_.Error("Attack events not handled at stop", {logging::Uint("count", left)});
    counts_.dropped += left;
    clearLocked();
  }
  lock.unlock();
  task_.request_stop();
  cv_.notify_all();
  task_.join();
}

void AttackEventQueue::clearLocked() {
  head_ += events_.size();
  events_.clear();
  queuedUpdate_.clear();
}

AttackEventQueue::Counts AttackEventQueue::Stats() const {
  std::lock_guard lock(mu_);
  return counts_;
}

size_t AttackEventQueue::Len() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace torvane::orchestrator
