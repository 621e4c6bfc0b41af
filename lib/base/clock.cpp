#include "base/clock.h"

namespace base {

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

Time SystemClock::Now() const { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

SteadyTime SystemClock::SteadyNow() const { return std::chrono::steady_clock::now(); }

ManualClock::ManualClock(Time start) : wallNanos_(UnixNanos(start)) {}

Time ManualClock::Now() const { return FromUnixNanos(wallNanos_.load()); }

SteadyTime ManualClock::SteadyNow() const {
  // Starts well after the steady epoch so subtracting a cooldown never
  // underflows.
  return SteadyTime{} + std::chrono::hours(24 * 365) +
         std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steadyNanos_.load()));
}

void ManualClock::Advance(Duration d) {
  wallNanos_ += d.count();
  steadyNanos_ += d.count();
}

void ManualClock::Set(Time t) {
  int64_t delta = UnixNanos(t) - wallNanos_.load();
  wallNanos_ = UnixNanos(t);
  if (delta > 0) steadyNanos_ += delta;
}

}  // namespace base
