#include "orchestrator/attack_event_queue.h"

#include <chrono>
#include <exception>
#include <optional>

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
  base::MutexLock lock(&mu_);
  if (task_.joinable() || stopping_) return;
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void AttackEventQueue::Push(Kind kind, const models::Attack& attack) {
  bool queued = false;
  {
    base::MutexLock lock(&mu_);
    queued = pushLocked(kind, attack);
  }
  if (queued) wake(cv_, false);
}

void AttackEventQueue::wake(std::condition_variable_any& cv, bool all) {
  std::lock_guard wl(wakeMu_);
  if (all) {
    cv.notify_all();
  } else {
    cv.notify_one();
  }
}

bool AttackEventQueue::emptyNow() const {
  base::MutexLock lock(&mu_);
  return events_.empty();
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
  for (;;) {
    {
      std::unique_lock wl(wakeMu_);
      cv_.wait(wl, stop, [&] { return !emptyNow(); });
    }
    std::optional<Event> e;
    {
      base::MutexLock lock(&mu_);
      if (events_.empty()) return;  // stop requested, nothing left
      e.emplace(std::move(events_.front()));
      events_.pop_front();
      if (e->kind == Kind::Updated) queuedUpdate_.erase(e->attack.ID);
      ++head_;
    }
    handle(*e);
    bool empty = false;
    {
      base::MutexLock lock(&mu_);
      ++counts_.handled;
      empty = events_.empty();
    }
    if (empty) wake(drained_, true);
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
  base::MutexLock lock(&mu_);
  for (auto& q : events_) {
    if (q.attack.ID == a.ID && q.attack.MitigationID.empty()) q.attack.MitigationID = a.MitigationID;
  }
}

void AttackEventQueue::Stop() {
  {
    base::MutexLock lock(&mu_);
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
  }
  wake(cv_, false);
  {
    std::unique_lock wl(wakeMu_);
    drained_.wait_for(wl, limits_.drainLimit, [&] { return emptyNow(); });
  }
  std::jthread task;
  {
    base::MutexLock lock(&mu_);
    const size_t left = events_.size();
    if (left > 0) {
      logger_.Error("Attack events not handled at stop", {logging::Uint("count", left)});
      counts_.dropped += left;
      clearLocked();
    }
    task = std::move(task_);
  }
  task.request_stop();
  wake(cv_, true);
  if (task.joinable()) task.join();
}

void AttackEventQueue::clearLocked() {
  head_ += events_.size();
  events_.clear();
  queuedUpdate_.clear();
}

AttackEventQueue::Counts AttackEventQueue::Stats() const {
  base::MutexLock lock(&mu_);
  return counts_;
}

size_t AttackEventQueue::Len() const {
  base::MutexLock lock(&mu_);
  return events_.size();
}

}  // namespace torvane::orchestrator
