// The loop of a periodic background task: wait one period, run, repeat,
// until the task's stop token is requested. A stop request ends the wait at
// once, so the owner's jthread joins promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace base {

// Calls `fn` every `period` (the first call one period after the start)
// until `stop` is requested. `period` is read before every wait.
inline void RunEvery(std::stop_token stop, const std::function<std::chrono::nanoseconds()>& period,
                     const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, period(), [] { return false; });
    if (stop.stop_requested()) return;
    fn();
  }
}

inline void RunEvery(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& fn) {
  RunEvery(std::move(stop), [period] { return period; }, fn);
}

}  // namespace base
