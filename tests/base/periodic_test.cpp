#include "base/periodic.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(RunEvery, RunsUntilStopIsRequestedAndReadsThePeriodEachTime) {
  int runs = 0;
  int periodReads = 0;
  std::jthread task([&](std::stop_token stop) {
    RunEvery(
        stop,
        [&] {
          periodReads++;
          return std::chrono::nanoseconds(1);
        },
        [&] {
          if (++runs == 3) task.request_stop();
        });
  });
  task.join();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(periodReads, 3);
}

TEST(RunEvery, StopBeforeTheFirstPeriodRunsNothing) {
  int runs = 0;
  std::jthread task([&](std::stop_token stop) { RunEvery(stop, std::chrono::hours(1), [&] { runs++; }); });
  task.request_stop();
  task.join();  // the hour-long wait ends at the request
  EXPECT_EQ(runs, 0);
}

TEST(SleepFor, WholeSpanOrAStopRequest) {
  std::stop_source source;
  EXPECT_TRUE(SleepFor(source.get_token(), std::chrono::nanoseconds(1)));
  std::jthread stopper([&] { source.request_stop(); });
  EXPECT_FALSE(SleepFor(source.get_token(), std::chrono::hours(1)));  // ends at the request
}

}  // namespace
}  // namespace base
