// Which of a run of like events (refused connections, refused orders) to
// log, so that a flood of them costs a few lines instead of one each.
//
// The first event after `quiet` without one is logged; while they keep
// coming, one more is logged per `quiet` at most, and the rest are only
// counted. Each logged event carries how many went unlogged since the line
// before, so the lines add up to the whole run. Not thread-safe: the owner
// calls it under its own lock or from one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time.h"

namespace base {

class LogThrottle {
 public:
  explicit LogThrottle(Duration quiet) : quiet_(quiet) {}

  // Counts one event at `now`. When it is to be logged, the number of
  // events since the last logged one that were not; nullopt otherwise.
  std::optional<uint64_t> Note(SteadyTime now) {
    const bool opensRun = !lastEvent_ || now - *lastEvent_ >= quiet_;
    lastEvent_ = now;
    if (!opensRun && now - lastLogged_ < quiet_) {
      ++unlogged_;
      return std::nullopt;
    }
    lastLogged_ = now;
    const uint64_t left = unlogged_;
    unlogged_ = 0;
    return left;
  }

 private:
  Duration quiet_;
  std::optional<SteadyTime> lastEvent_;
  SteadyTime lastLogged_{};
  uint64_t unlogged_ = 0;
};

}  // namespace base
