// How long the node has watched each address of its watched prefixes (the
// own network's and the protected ones), counted in detection windows.
//
// An address that has lain in a watched prefix for a whole warm-up and has
// no learned baseline carried nothing all that time: the engine judges its
// traffic against a known quiet baseline (QuietBaseline) instead of
// learning a first flood as its normal. Nothing is kept per address: the
// watch holds the scope tables that applied over the last warm-up (each an
// immutable table the node already built) and the window at which each took
// effect, so a prefix added later is warmed up only after its own warm-up,
// and one removed and added back starts over.
//
// Used by the engine's window task only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "ipfix/network_matcher.h"

namespace torvane::detection {

class PrefixWatch {
 public:
  using Table = std::shared_ptr<const ipfix::NetworkMatcher::Snapshot>;
  // Scope changes kept within one warm-up; past it the watch starts over (a
  // scope edited this often cannot vouch for any address).
  static constexpr size_t kMaxChanges = 32;

  // `warmupWindows` below 1 counts as 1.
  explicit PrefixWatch(int64_t warmupWindows);

  // Called at the end of each window with the scope's tables as they stand
  // (either may be null): the own network's prefixes and the protected ones.
  void EndWindow(Table networks, Table protectedNets);
  // True when `ip` lay in a watched prefix through each of the last
  // warm-up's windows.
  bool Warmed(uint32_t ip) const;

  int64_t warmupWindows() const { return warmup_; }

 private:
  struct Epoch {
    Table networks;
    Table protectedNets;
    int64_t from = 0;  // the first window it applied to
    bool Watches(uint32_t ip) const;
  };

  const int64_t warmup_;
  int64_t windows_ = 0;  // windows ended so far
  std::deque<Epoch> epochs_;
};

}  // namespace torvane::detection
