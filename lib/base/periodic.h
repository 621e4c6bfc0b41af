// The waits of background tasks: a pause and the loop of a periodic task
// (wait one period, run, repeat), both ended at once by the task's stop
// token, so the owner's jthread joins promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace base {

// Waits `d` or until `stop` is requested, whichever comes first; true when
// the whole span passed without a stop request.
inline bool SleepFor(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::mutex m;  // guards nothing: only pairs with cv, which waits on the stop token
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Calls `fn` every `period` (the first call one period after the start)
// until `stop` is requested. `period` is read before every wait.
inline void RunEvery(std::stop_token stop, const std::function<std::chrono::nanoseconds()>& period,
                     const std::function<void()>& fn) {
  while (!stop.stop_requested() && SleepFor(stop, period())) fn();
}

inline void RunEvery(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& fn) {
  RunEvery(
      std::move(stop), [period] { return period; }, fn);
}

}  // namespace base
