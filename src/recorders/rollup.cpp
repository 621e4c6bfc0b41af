#include "recorders/rollup.h"

namespace torvane::recorders {

void RollUp(const Series& series, std::span<const RollUpStep> steps, const logging::Logger& logger) {
  for (const RollUpStep& step : steps) {
    try {
      series.downsample(step);
    } catch (const std::exception& e) {
      logger.Debug(series.name + " roll-up failed", {logging::String("resolution", step.from), logging::Err(e)});
    }
  }
  try {
    series.cleanup();
  } catch (const std::exception& e) {
    logger.Debug(series.name + " cleanup failed", {logging::Err(e)});
  }
}

}  // namespace torvane::recorders
