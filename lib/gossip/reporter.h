// Where the gossip layer's parts report: one log line per event and the
// counters behind Memberlist::GetStats.
//
// Any thread may call any method; the counters sit behind a lock of their
// own that is a leaf (nothing else is taken or called under it), so a part
// may count while it holds its own lock. Log lines go to the configured
// output (none: dropped) with "[LEVEL] memberlist: " in front, as the
// peers' agents write theirs. Nothing here fails or grows: the counters
// are a fixed set and a line is handed on at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "gossip/memberlist.h"

namespace gossip {

class Reporter {
 public:
  explicit Reporter(std::function<void(std::string_view)> output) : output_(std::move(output)) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Log(std::string_view level, const std::string& text) const {
    if (output_) output_("[" + std::string(level) + "] memberlist: " + text);
  }
  void Count(uint64_t Stats::*field) ABSL_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lk(&mu_);
    ++(stats_.*field);
  }
  Stats Snapshot() const ABSL_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lk(&mu_);
    return stats_;
  }

 private:
  const std::function<void(std::string_view)> output_;
  mutable base::Mutex mu_;
  Stats stats_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gossip
