/*
 * Checks the cached table's age and replaces it under one lock.
 */
#include "web/ip_table.h"

#include "ipfix/tracker.h"

namespace torvane::web {

std::shared_ptr<const IPTable> SharedIPTable::Get() {
  base::MutexLock lock(&mu_);
  base::SteadyTime now = clock_.SteadyNow();
  if (copy_ && now - takenAt_ < kMaxAge) return copy_;
  if (!tracker_) {
    if (!copy_) copy_ = std::make_shared<const IPTable>();
    return copy_;
  }
  copy_ = std::make_shared<const IPTable>(tracker_->GetAllIPStats());
  // Age runs from before the copying began, so it never understates how old the data is.
  takenAt_ = now;
  return copy_;
}

}  // namespace torvane::web
