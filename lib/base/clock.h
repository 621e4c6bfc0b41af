// Time sources. Components with timing logic take a Clock& so tests can
// drive them with ManualClock instead of sleeping.
#pragma once

#include <atomic>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: stored and shown instants.
  virtual Time Now() const = 0;
  // Steady time: durations, cooldowns and timeouts.
  virtual SteadyTime SteadyNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  static SystemClock& Instance();
  Time Now() const override;
  SteadyTime SteadyNow() const override;
};

// A clock that moves only when told. Wall and steady time advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = FromCivilUTC(2026, 1, 1, 0, 0, 0));
  Time Now() const override;
  SteadyTime SteadyNow() const override;
  void Advance(Duration d);
  void Set(Time t);

 private:
  std::atomic<int64_t> wallNanos_;
  std::atomic<int64_t> steadyNanos_{0};
};

}  // namespace base
