#include "recorders/tasks.h"

#include "base/periodic.h"

namespace torvane::recorders {

bool RecorderTasks::Start(RecorderTask record, RecorderTask rollUp) {
  if (record_.joinable()) return false;
  record_ = launch(std::move(record));
  rollUp_ = launch(std::move(rollUp));
  return true;
}

void RecorderTasks::Stop() {
  for (auto* t : {&record_, &rollUp_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

std::jthread RecorderTasks::launch(RecorderTask task) {
  return std::jthread([this, task = std::move(task)](std::stop_token stop) {
    const auto guarded = [&](const std::function<void()>& fn) {
      try {
        fn();
      } catch (const std::exception& e) {
        logger_.Warn(task.failure, {logging::Err(e)});
      }
    };
    base::RunEvery(std::move(stop), task.period, [&] { guarded(task.step); });
    if (task.atStop) guarded(task.atStop);
  });
}

}  // namespace torvane::recorders
