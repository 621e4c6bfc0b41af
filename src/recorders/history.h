// The whole edge's traffic history: once a minute one row with the flow
// tracker's totals (a sample of its last full window, not the sum of
// the minute) and the number of active attacks; every five minutes older
// rows are rolled up ("1m" to "5m" after a day, "5m" to "1h" after a week)
// and expired.
//
// The recorder reads the tracker's snapshot (a copy) and writes to the
// database without holding any lock of the tracker or the engine.
#pragma once

#include "base/clock.h"
#include "log/logger.h"
#include "recorders/tasks.h"

namespace torvane::ipfix {
class FlowTracker;
}
namespace torvane::storage {
class TrafficHistoryStore;
}

namespace torvane::detection {
class Engine;
}

namespace torvane::recorders {

class TrafficHistoryRecorder {
 public:
  static constexpr base::Duration kRecordInterval = std::chrono::minutes(1);
  static constexpr base::Duration kRollUpInterval = std::chrono::minutes(5);

  // engine may be null (no detection): the rows then count no attacks.
  TrafficHistoryRecorder(storage::TrafficHistoryStore& store, const ipfix::FlowTracker& tracker,
                         const detection::Engine* engine, logging::Logger logger,
                         base::Clock& clock = base::SystemClock::Instance());
  ~TrafficHistoryRecorder();
  TrafficHistoryRecorder(const TrafficHistoryRecorder&) = delete;
  TrafficHistoryRecorder& operator=(const TrafficHistoryRecorder&) = delete;

  // Starts both tasks; the first run of each is one period later.
  void Start();
  // Ends both tasks; nothing more is written.
  void Stop();

  // Periodic steps; tests call them directly.
  void record();
  void rollUp();

 private:
  storage::TrafficHistoryStore& store_;
  const ipfix::FlowTracker& tracker_;
  const detection::Engine* engine_;
  logging::Logger logger_;
  base::Clock& clock_;
  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
