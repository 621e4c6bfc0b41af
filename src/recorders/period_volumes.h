// The traffic of whole periods (a minute, five minutes), added up from the
// flow tracker's windows as each one closes.
//
// Why: the tracker's reads show only its last full window, ten seconds or
// so. A row that stands for a minute or five minutes must hold what passed
// in all of it, and its peak the highest window rate in it, so every window
// is added once, whole, to the period that holds its end (periods aligned
// to UTC, as the series' rows are). The cost is one pass over a window's
// address table per rotation, on the rotating thread; nothing is added per
// flow.
//
// Memory is bounded: at most kMaxOpenPeriods periods are held (a recorder
// that falls behind loses the oldest), and each holds at most maxAddresses
// addresses; updates beyond that are counted in LeftOut, not kept.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "ipfix/tracker.h"

namespace torvane::recorders {

struct AddressVolume {
  uint64_t InPackets = 0;
  uint64_t InOctets = 0;
  uint64_t OutPackets = 0;
  uint64_t OutOctets = 0;
  uint64_t InFlows = 0;
  uint64_t OutFlows = 0;
  uint64_t PeakInBps = 0;  // the highest window rate within the period
  uint64_t PeakOutBps = 0;
};

struct PeriodVolume {
  base::Time Start;  // aligned to the period length
  ipfix::TotalStats Total;
  absl::flat_hash_map<uint32_t, AddressVolume> Addresses;  // empty unless per address
  uint64_t LeftOut = 0;                                    // address updates that found the table full
};

class PeriodVolumes {
 public:
  static constexpr size_t kMaxOpenPeriods = 4;

  // Listens to the tracker's windows until destroyed. perAddress false
  // keeps totals only.
  PeriodVolumes(ipfix::FlowTracker& tracker, base::Duration period, bool perAddress);
  ~PeriodVolumes();
  PeriodVolumes(const PeriodVolumes&) = delete;
  PeriodVolumes& operator=(const PeriodVolumes&) = delete;

  // The periods that ended at or before now, oldest first; they are handed
  // over and forgotten, each once. A period whose end is still to come
  // stays; a window that arrives for a period already handed over counts
  // in the one after it.
  std::vector<PeriodVolume> TakeEnded(base::Time now) ABSL_LOCKS_EXCLUDED(mu_);

  // Copies of the periods still open, oldest first; they stay.
  std::vector<PeriodVolume> Open() const ABSL_LOCKS_EXCLUDED(mu_);

  // One window into the period that holds its end (the tracker's listener).
  void Add(const ipfix::ClosedWindow& w) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  ipfix::FlowTracker& tracker_;
  const base::Duration period_;
  const bool perAddress_;
  const size_t maxAddresses_;
  mutable base::Mutex mu_;
  std::deque<PeriodVolume> open_ ABSL_GUARDED_BY(mu_);  // by Start, ascending
  bool taken_ ABSL_GUARDED_BY(mu_) = false;
  base::Time lastTaken_ ABSL_GUARDED_BY(mu_);  // the Start of the last period handed over
  uint64_t listener_ = 0;
};

}  // namespace torvane::recorders
