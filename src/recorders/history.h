// The whole edge's traffic history: one "1m" row for each minute (aligned
// to UTC) with the traffic of the whole minute, added up from every window
// of the flow tracker as it closes, and the number of active attacks when
// it is written; every five minutes older rows are rolled up ("1m" to "5m"
// after a day, "5m" to "1h" after a week) and expired.
//
// A minute is written at the first recording after it ended; the recorder
// writes without holding any lock of the tracker or the engine.
#pragma once

#include "base/clock.h"
#include "log/logger.h"
#include "recorders/period_volumes.h"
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
  TrafficHistoryRecorder(storage::TrafficHistoryStore& store, ipfix::FlowTracker& tracker,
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
  PeriodVolumes minutes_;
  const detection::Engine* engine_;
  logging::Logger logger_;
  base::Clock& clock_;
  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
