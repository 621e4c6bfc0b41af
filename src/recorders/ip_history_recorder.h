// Per-address traffic history.
//
// The traffic of each minute (aligned to UTC) is added up from every window
// of the flow tracker as it closes (PeriodVolumes). At the first cycle
// after a minute ended, one "1m" row holding that minute's traffic is
// written for each of the N busiest addresses of the minute (inbound plus
// outbound octets) and for every address that always matters: inside a
// protected prefix, inside a labelled prefix, or the target of an active
// attack. The minutes of the other active addresses accumulate into their
// five minutes (aligned to UTC), written as "5m" rows once those five
// minutes ended. A row's traffic class is the dominant class of the
// address's ports in the tracker's last full window. Every hour the series
// is rolled up and expired by the retention settings.
//
// Settings are read at every cycle through the given provider, so changes
// made while the node runs apply from the next cycle. Retention values are
// clamped to [0, kMaxRetentionDays] (hours likewise) before any time
// arithmetic: a huge value keeps everything.
//
// Only the recording task touches the accumulation, so it needs no lock;
// nothing of the tracker, the engine or the stores is locked while rows are
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "config/config.h"
#include "ipfix/tracker.h"
#include "log/logger.h"
#include "recorders/period_volumes.h"
#include "recorders/tasks.h"
#include "storage/traffic_history.h"
namespace torvane::storage {
class IPLabelStorer;
class ProtectedStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class Engine;
}

namespace torvane::recorders {

// Longest retention that takes part in time arithmetic; longer means keep
// everything (about a century of rows).
inline constexpr int64_t kMaxRetentionDays = 36500;
inline constexpr int64_t kMaxRetentionHours = kMaxRetentionDays * 24;
// A retention setting cut to [0, max] in its unit.
base::Duration RetentionHours(int64_t hours);
base::Duration RetentionDays(int64_t days);

using IPHistorySettings = std::function<config::IPHistoryConfig()>;

class IPHistoryRecorder {
 public:
  static constexpr base::Duration kRecordInterval = std::chrono::minutes(1);
  static constexpr base::Duration kRollUpInterval = std::chrono::hours(1);
  static constexpr base::Duration kAccumulation = std::chrono::minutes(5);
  static constexpr int64_t kDefaultTopN = 100;

  // labels, engine and protectedStore may be null: they then add nothing
  // to the always-recorded set.
  IPHistoryRecorder(storage::IPTrafficHistoryStore& store, storage::IPLabelStorer* labels, ipfix::FlowTracker& tracker,
                    const detection::Engine* engine, storage::ProtectedStorer* protectedStore, logging::Logger logger,
                    IPHistorySettings settings, base::Clock& clock = base::SystemClock::Instance());
  ~IPHistoryRecorder();
  IPHistoryRecorder(const IPHistoryRecorder&) = delete;
  IPHistoryRecorder& operator=(const IPHistoryRecorder&) = delete;

  void Start();
  // Ends both tasks; the current accumulation is dropped.
  void Stop();

  // Periodic steps; tests call them directly.
  void record();
  void rollUp();

 private:
  // The addresses of the table inside a protected or labelled prefix, and
  // the targets of active attacks.
  std::unordered_set<std::string> alwaysRecorded(const std::unordered_map<std::string, ipfix::IPStats>& stats);
  // One ended minute's rows, and its other addresses into the
  // accumulation.
  void recordMinute(const PeriodVolume& minute, const config::IPHistoryConfig& cfg);
  void writeAccumulation();

  storage::IPTrafficHistoryStore& store_;
  storage::IPLabelStorer* labels_;
  ipfix::FlowTracker& tracker_;
  PeriodVolumes minutes_;
  const detection::Engine* engine_;
  storage::ProtectedStorer* protected_;
  logging::Logger logger_;
  IPHistorySettings settings_;
  base::Clock& clock_;

  // Recording task only.
  std::unordered_map<std::string, storage::IPTrafficRecord> accum_;
  base::Time accumPeriod_{};  // the five minutes accum_ belongs to

  RecorderTasks tasks_;
};

}  // namespace torvane::recorders
