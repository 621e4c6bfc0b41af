// The roll-up of the recorded series: rows of one resolution older than a
// step's age are summed into windows of the next resolution, then expired
// rows are removed.
//
// The steps below are the one table every recorder draws from: minutes
// become five-minute rows after a day, five-minute rows become hours after
// a week, hours become days after 90 days. A recorder whose ages are
// settings (the per-address history) keeps the resolutions and windows
// and replaces the age.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/clock.h"
#include "log/logger.h"
#include "storage/downsample.h"

namespace torvane::recorders {

struct RollUpStep {
  const char* from;       // resolution read
  const char* to;         // resolution written
  base::Duration window;  // span of one written row
  base::Duration age;     // rows older than this are rolled up
};

inline constexpr RollUpStep kMinutesToFiveMinutes{storage::kResolution1m, storage::kResolution5m,
                                                  std::chrono::minutes(5), std::chrono::hours(24)};
inline constexpr RollUpStep kFiveMinutesToHours{storage::kResolution5m, storage::kResolution1h, std::chrono::hours(1),
                                                std::chrono::hours(7 * 24)};
inline constexpr RollUpStep kHoursToDays{storage::kResolution1h, storage::kResolution1d, std::chrono::hours(24),
                                         std::chrono::hours(90 * 24)};

// How one series is rolled up: its steps, the store calls and the debug
// lines of a failed step ("<series> roll-up failed") or cleanup
// ("<series> cleanup failed").
struct Series {
  std::string name;  // "Traffic history", "IP bandwidth", ...
  std::function<void(const RollUpStep&)> downsample;
  std::function<void()> cleanup;
};

// Runs every step, then the cleanup. A failed step or cleanup is logged at
// debug level and left for the next period: the rows stay as they are.
void RollUp(const Series& series, std::span<const RollUpStep> steps, const logging::Logger& logger);

}  // namespace torvane::recorders
