// Baseline persistence: the engine's learned baselines kept in the
// baselines table, so that a restarted node resumes with mature baselines.
//
// LoadBaselines runs once before the engine starts (old rows deleted, the
// rest imported); Start runs a save task every save interval; Stop ends it
// and saves once more on the caller's task, so the final save never
// overlaps a periodic one. Stored rows are outside input: a row with an
// address that is not IPv4 text, a direction other than 0 or 1, values
// that are not finite or are negative, or a save time in the future is
// skipped, and no more rows are imported than the tracker holds keys.
#pragma once

#include <cstdint>
#include <thread>

#include "base/clock.h"
#include "detection/baseline.h"
#include "log/logger.h"
#include "storage/baselines_db.h"

namespace torvane::detection {

class BaselinePersistence {
 public:
  static constexpr int64_t kDefaultSaveIntervalSec = 60;

  // A save interval below 1 second is replaced by the default 60 seconds.
  BaselinePersistence(BaselineTracker& tracker, storage::BaselineDBStore& store, logging::Logger logger,
                      int64_t saveIntervalSec, int64_t maxAgeHours, base::Clock& clock = base::SystemClock::Instance());
  ~BaselinePersistence();
  BaselinePersistence(const BaselinePersistence&) = delete;
  BaselinePersistence& operator=(const BaselinePersistence&) = delete;

  void LoadBaselines();
  void Start();
  void Stop();

  // One save of every baseline; the task calls it each interval.
  void save();

  base::Duration saveInterval() const { return saveInterval_; }

 private:
  BaselineTracker& tracker_;
  storage::BaselineDBStore& store_;
  logging::Logger logger_;
  const base::Duration saveInterval_;
  const base::Duration maxAge_;
  base::Clock& clock_;
  std::jthread task_;
};

}  // namespace torvane::detection
