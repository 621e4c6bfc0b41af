// Per-address bandwidth: every five minutes one "5m" row per active
// address with its inbound and outbound volumes and peak bit rates; every
// hour older rows are rolled up ("5m" to "1h" after a week, "1h" to "1d"
// after 90 days) and expired.
//
// The volumes are the flow tracker's per-address counters at the moment of
// recording, which cover the tracker's last full window (WindowSeconds), so
// the peak rates are those octets × 8 divided by that span, not by the five
// minutes of the row: dividing a 10-second sample by 300 s would understate
// the rate (and the 95th percentile built on it) thirty times.
//
// The accountant reads copies (GetAllIPStats, GetSnapshot with top-N 0) and
// holds no tracker lock while it writes.
//
// For tests only: TORVANE_TEST_BANDWIDTH_INTERVAL (a whole number of
// seconds, read once) replaces the five minutes between two recordings, so
// a test of the whole node sees its first row without waiting five minutes.
// A running node leaves it unset; the rows keep their five-minute
// timestamps, so recordings within one five minutes replace one row.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "log/logger.h"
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

  BandwidthAccountant(storage::IPBandwidthStorer& store, const ipfix::FlowTracker& tracker, logging::Logger logger,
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
  const ipfix::FlowTracker& tracker_;
  logging::Logger logger_;
  base::Clock& clock_;
  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
