// Per-address bandwidth: one "5m" row per address active in each five
// minutes (aligned to UTC), with what the address carried in them and the
// highest window rate seen in them; every hour older rows are rolled up
// ("5m" to "1h" after a week, "1h" to "1d" after 90 days) and expired.
//
// The volumes are added up from every window of the flow tracker as it
// closes (PeriodVolumes), so a row holds its five minutes' traffic, not a
// sample of the tracker's last ten seconds; its peaks are the window
// octets × 8 over the window's length, at their highest. A five minutes is
// written at the first recording after it ended; the current one, and what
// is held at Stop, is not written.
//
// The accountant writes without holding any lock of the tracker.
//
// For tests only: TORVANE_TEST_BANDWIDTH_INTERVAL (a whole number of
// seconds, read once) replaces the five minutes between two recordings, so
// that a test of the whole node sees a row without waiting five minutes:
// each recording then also writes the open five minutes as far as they go,
// and the next one replaces that row. A running node leaves it unset.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "log/logger.h"
#include "recorders/period_volumes.h"
#include "recorders/tasks.h"

namespace torvane::ipfix {
class FlowTracker;
}
namespace torvane::storage {
class IPBandwidthStorer;
}

namespace torvane::recorders {

// octets × 8 / seconds, cut to a whole number; 0 when the span is not
// positive, saturating at the top of the range.
uint64_t PeakBitsPerSecond(uint64_t octets, double seconds);

class BandwidthAccountant {
 public:
  static constexpr base::Duration kRecordInterval = std::chrono::minutes(5);
  static constexpr base::Duration kRollUpInterval = std::chrono::hours(1);

  BandwidthAccountant(storage::IPBandwidthStorer& store, ipfix::FlowTracker& tracker, logging::Logger logger,
                      base::Clock& clock = base::SystemClock::Instance());
  ~BandwidthAccountant();
  BandwidthAccountant(const BandwidthAccountant&) = delete;
  BandwidthAccountant& operator=(const BandwidthAccountant&) = delete;

  void Start();
  void Stop();

  // The period between two recordings in a running node: kRecordInterval,
  // or the test override.
  static base::Duration NodeRecordInterval();

  // Periodic steps; tests call them directly.
  void record();
  void rollUp();

 private:
  storage::IPBandwidthStorer& store_;
  PeriodVolumes periods_;
  logging::Logger logger_;
  base::Clock& clock_;
  const bool writeOpen_;  // the test interval is set
  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
