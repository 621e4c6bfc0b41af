// The two background tasks of a recorder: one records (or flushes) on its
// period, the other rolls the series up and expires it on a longer one.
//
// Start launches both, the first run of each one period later; Stop asks
// both to end and joins them, so it returns once a running step is done.
// A step that throws is logged as a warning with the task's message and the
// task carries on at its next period. Start and Stop are for the owner's
// thread; both are idempotent.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "log/logger.h"

namespace torvane::recorders {

struct RecorderTask {
  base::Duration period;
  std::function<void()> step;
  std::string failure;                // the warning when a step throws
  std::function<void()> atStop = {};  // run once when the task ends on Stop
};

class RecorderTasks {
 public:
  explicit RecorderTasks(logging::Logger logger) : logger_(std::move(logger)) {}
  ~RecorderTasks() { Stop(); }
  RecorderTasks(const RecorderTasks&) = delete;
  RecorderTasks& operator=(const RecorderTasks&) = delete;

  // False (and nothing started) when the tasks run already.
  bool Start(RecorderTask record, RecorderTask rollUp);
  void Stop();

 private:
  std::jthread launch(RecorderTask task);

  logging::Logger logger_;
  std::jthread record_;
  std::jthread rollUp_;
};

}  // namespace torvane::recorders
