// One shared copy of the flow tracker's per-address table for the console.
//
// Range and top-bar searches, IP detail and the service summaries need every
// address, not a top N. Each such request reading the tracker on its own
// would copy the whole table once per viewer and poll; instead the readers
// share one copy:
// - the copy is taken with GetAllIPStats, which holds each tracker shard's
//   lock only while it copies that shard flat, never while the console works
//   on the result;
// - a copy younger than kMaxAge serves every request that asks for it;
//   when it is older, the first request takes a new one and the requests
//   that arrive meanwhile wait for that copy rather than taking their own,
//   so at most one copy is being made at any time;
// - the copy is immutable and handed out by shared pointer; a reader may
//   keep it as long as it needs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace torvane::ipfix {
class FlowTracker;
struct IPStats;
}  // namespace torvane::ipfix

namespace torvane::web {

using IPTable = std::unordered_map<std::string, ipfix::IPStats>;

class SharedIPTable {
 public:
  static constexpr base::Duration kMaxAge = std::chrono::seconds(1);

  SharedIPTable(const ipfix::FlowTracker* tracker, base::Clock& clock) : tracker_(tracker), clock_(clock) {}

  // The current copy; an empty table without a tracker.
  std::shared_ptr<const IPTable> Get() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const ipfix::FlowTracker* tracker_;
  base::Clock& clock_;
  base::Mutex mu_;  // held while a copy is made, so one is made at a time
  std::shared_ptr<const IPTable> copy_ ABSL_GUARDED_BY(mu_);
  base::SteadyTime takenAt_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace torvane::web
