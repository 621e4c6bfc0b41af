// The timeout of one suspicion: how long a member suspected of failure has
// to refute before it is declared dead.
//
// The timeout starts at `max` and shrinks towards `min` as other members
// independently confirm the suspicion, on a logarithmic scale: after c of
// the k wanted confirmations it is
//     max - (log(c + 1) / log(k + 1)) * (max - min)
// floored to whole milliseconds and never below `min`. The first
// confirmations shorten it most; k of them bring it down to `min`. The
// member that raised the suspicion does not count, nor does anyone twice.
//
// The bounds grow with the size of the cluster (gossip takes longer to
// reach everyone): min = mult * max(1, log10(n)) * probe interval, max = a
// multiple of min, and k = mult - 2 (0, a flat `min`, in a cluster too small
// to supply k confirmers).
//
// No clock of its own: callers pass steady instants, so tests drive it by
// hand. Not thread-safe; the member list guards it with its lock.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "base/time.h"

namespace gossip {

struct SuspicionBounds {
  std::chrono::milliseconds min{0};
  std::chrono::milliseconds max{0};
  int k = 0;  // confirmations wanted
};

// `knownNodes`: every member in the table, this one and the dead included.
SuspicionBounds ComputeSuspicionBounds(int knownNodes, int suspicionMult, int suspicionMaxTimeoutMult,
                                       std::chrono::milliseconds probeInterval);

class Suspicion {
 public:
  Suspicion(std::string accuser, const SuspicionBounds& bounds, base::SteadyTime start);

  // Records a confirmation from `from`. True when it counted (not the
  // accuser, not heard before, fewer than k so far); the caller then passes
  // the accusation on.
  bool Confirm(const std::string& from);
  int Confirmations() const { return static_cast<int>(confirmations_.size()); }

  // The whole timeout, from the start, for the confirmations so far.
  std::chrono::milliseconds Timeout() const;
  base::SteadyTime Deadline() const { return start_ + Timeout(); }
  // Time left at `now`; zero once the deadline has passed.
  std::chrono::milliseconds Remaining(base::SteadyTime now) const;

 private:
  std::string accuser_;
  SuspicionBounds bounds_;
  base::SteadyTime start_;
  std::set<std::string> confirmations_;
};

}  // namespace gossip
