// The queue between detection's attack callbacks and the orchestrator's
// handlers: the handlers see an attack's events in order and with the
// mitigation id its detection got, Stop runs what is queued, and a full
// queue loses no attack silently.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/attack_event_queue.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;
using Kind = AttackEventQueue::Kind;

// Handlers that record what they see ("detected a1 auto:a1 500"); the
// detection handler mitigates (sets "auto:" + id) and waits at a gate the
// test opens.
class Recorder {
 public:
  AttackEventQueue::Handlers handlers() {
    AttackEventQueue::Handlers h;
    h.detected = [this](models::Attack& a) {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      seen_.push_back(line("detected", a));
      a.MitigationID = "auto:" + a.ID;
    };
    h.updated = [this](models::Attack& a) { record("updated", a); };
    h.ended = [this](models::Attack& a) { record("ended", a); };
    h.writeBack = [this](const models::Attack& a) { record("written", a); };
    return h;
  }
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_.emplace_back(l);
    });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` detection handlers have started, or `n` lines are seen.
  bool waitEntered(int n) {
    return waitUntil([&] { return entered_ >= n; });
  }
  bool waitSeen(size_t n) {
    return waitUntil([&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool logged(std::string_view a, std::string_view b) {
    std::lock_guard lk(mu_);
    for (const auto& l : log_) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::string line(const char* what, const models::Attack& a) {
    return std::string(what) + " " + a.ID + " " + a.MitigationID + " " + std::to_string(a.CurrentPPS);
  }
  void record(const char* what, const models::Attack& a) {
    std::lock_guard lk(mu_);
    seen_.push_back(line(what, a));
    cv_.notify_all();
  }
  bool waitUntil(const std::function<bool()>& cond) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, cond);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> seen_;
  std::vector<std::string> log_;
};

models::Attack attack(const std::string& id, uint64_t pps = 500) {
  models::Attack a;
  a.ID = id;
  a.TargetIP = "203.0.113.10";
  a.Direction = "inbound";
  a.Status = "active";
  a.CurrentPPS = pps;
  return a;
}

// Detection copies the attack before the handler has mitigated it: the
// update and the end queued behind the detection still get its mitigation
// id (without it the update refreshes nothing and the end withdraws
// nothing), two waiting updates become the newer one, and the live record
// gets the id written back once. Stop, called while they wait, returns
// once every one has run.
TEST(AttackEventQueue, LaterEventsOfAnAttackFollowItsDetectionWithItsMitigationID) {
  Recorder r;
  AttackEventQueue q(r.handlers(), r.logger());
  q.Start();
  q.Push(Kind::Detected, attack("a1"));
  ASSERT_TRUE(r.waitEntered(1));
  q.Push(Kind::Updated, attack("a1", 600));
  q.Push(Kind::Updated, attack("a1", 700));
  q.Push(Kind::Detected, attack("a2"));
  auto end = attack("a1", 0);
  end.Status = "ended";
  q.Push(Kind::Ended, end);
  // Stop, called while all of it waits, returns once every event has run.
  std::thread stopper([&] { q.Stop(); });
  r.open();
  stopper.join();
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"detected a1  500", "written a1 auto:a1 500", "updated a1 auto:a1 700",
                                                "detected a2  500", "written a2 auto:a2 500", "ended a1 auto:a1 0"}));
  const auto c = q.Stats();
  EXPECT_EQ(c.handled, 4u);
  EXPECT_EQ(c.coalesced, 1u);
  EXPECT_EQ(c.dropped, 0u);
  // An event after the stop is counted and logged, not lost silently.
  q.Push(Kind::Detected, attack("a3"));
  EXPECT_EQ(q.Stats().dropped, 1u);
  EXPECT_TRUE(r.logged("Attack event after stop - event dropped", "a3"));
}

// A detection that finds the queue full is dropped, counted and logged, and
// delivered with the attack's next update once there is room: the attack
// is saved and mitigated late rather than never.
TEST(AttackEventQueue, ADetectionDroppedByAFullQueueComesWithTheNextUpdate) {
  Recorder r;
  AttackEventQueue::Limits limits;
  limits.capacity = 2;
  AttackEventQueue q(r.handlers(), r.logger(), limits);
  q.Start();
  q.Push(Kind::Detected, attack("a0"));
  ASSERT_TRUE(r.waitEntered(1));  // the task holds a0; two places remain
  q.Push(Kind::Detected, attack("a1"));
  q.Push(Kind::Detected, attack("a2"));
  q.Push(Kind::Detected, attack("a3"));  // no room
  EXPECT_EQ(q.Stats().dropped, 1u);
  EXPECT_TRUE(r.logged("Attack event queue full - event dropped", "a3"));
  r.open();
  ASSERT_TRUE(r.waitSeen(6));  // a0, a1, a2 and their write-backs
  q.Push(Kind::Updated, attack("a3", 900));
  ASSERT_TRUE(r.waitSeen(8));
  const auto seen = r.seen();
  EXPECT_EQ(seen[6], "detected a3  900");
  EXPECT_EQ(seen[7], "written a3 auto:a3 900");
  EXPECT_EQ(q.Stats().redelivered, 1u);
  EXPECT_TRUE(r.logged("Attack event delivered late after a full queue", "a3"));
}

}  // namespace
}  // namespace torvane::orchestrator
