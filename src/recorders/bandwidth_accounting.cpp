/*
 * Writes one row per address from the volumes that PeriodVolumes collects, and ages the stored
 * rows. Start hands record and rollUp to the task runner: record takes the ended periods out of
 * periods_ and saves their addresses, while rollUp works on the store alone. Constructing periods_
 * registers with the tracker, so volumes gather even before Start. PeakBitsPerSecond is called
 * from PeriodVolumes as each window is added, so the peaks are ready when record reads them.
 */
#include "recorders/bandwidth_accounting.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ipfix/tracker.h"
#include "recorders/rollup.h"
#include "storage/downsample.h"
#include "storage/ip_bandwidth_db.h"

namespace torvane::recorders {

using namespace std::chrono_literals;

uint64_t PeakBitsPerSecond(uint64_t octets, double seconds) {
  // The negated test also catches NaN, which seconds <= 0 would let through.
  if (!(seconds > 0)) return 0;
  // The product is taken in floating point, since octets * 8 in uint64_t would wrap from 2^61
  // octets on. 1,250,000 octets over 10 seconds give 1,000,000.
  const long double bps = static_cast<long double>(octets) * 8.0L / static_cast<long double>(seconds);
  // Converting an out-of-range floating value to an integer is undefined, so the limit is tested
  // before the cast.
  if (bps >= static_cast<long double>(std::numeric_limits<uint64_t>::max()))
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bps);
}

BandwidthAccountant::BandwidthAccountant(storage::IPBandwidthStorer& store, ipfix::FlowTracker& tracker,
                                         logging::Logger logger, base::Clock& clock)
    : store_(store),
      periods_(tracker, 5min, /*perAddress=*/true),
      logger_(std::move(logger)),
      clock_(clock),
      writeOpen_(NodeRecordInterval() < kRecordInterval),
      tasks_(logger_) {}

// The task lambdas hold this, so the tasks are stopped before any member goes.
BandwidthAccountant::~BandwidthAccountant() { Stop(); }

base::Duration BandwidthAccountant::NodeRecordInterval() {
  static const base::Duration interval = [] {
    const char* v = std::getenv("TORVANE_TEST_BANDWIDTH_INTERVAL");
    if (v == nullptr || *v == '\0') return kRecordInterval;
    int64_t seconds = 0;
    const char* end = v + std::strlen(v);
    auto [ptr, ec] = std::from_chars(v, end, seconds);
    // The whole text must be a number: "30s" stops the parse at the "s" and falls back to the
    // default, as do zero, a negative and an overflow.
    if (ec != std::errc{} || ptr != end || seconds <= 0) return kRecordInterval;
    return base::Duration(std::chrono::seconds(seconds));
  }();
  return interval;
}

void BandwidthAccountant::Start() {
  if (!tasks_.Start({NodeRecordInterval(), [this] { record(); }, "IP bandwidth cycle failed"},
                    {kRollUpInterval, [this] { rollUp(); }, "IP bandwidth roll-up failed"})) {
    return;
  }
  logger_.Info("IP bandwidth accountant started");
}

void BandwidthAccountant::Stop() { tasks_.Stop(); }

void BandwidthAccountant::record() {
  int64_t saved = 0;
  std::vector<PeriodVolume> periods = periods_.TakeEnded(clock_.Now());
  // Entries below this index are finished periods. The open ones appended after them are copies
  // that keep growing in periods_, so their LeftOut is not reported yet.
  const size_t ended = periods.size();
  if (writeOpen_) {
    for (PeriodVolume& p : periods_.Open()) periods.push_back(std::move(p));
  }
  for (size_t i = 0; i < periods.size(); ++i) {
    const PeriodVolume& p = periods[i];
    if (i < ended && p.LeftOut > 0) {
      logger_.Warn("IP bandwidth: addresses beyond the table bound have no row",
                   {logging::Int("updates", static_cast<int64_t>(p.LeftOut))});
    }
    for (const auto& [addr, v] : p.Addresses) {
      // An address with packets but no octets gets no row either.
      if (v.InOctets == 0 && v.OutOctets == 0) continue;
      storage::IPBandwidthRecord r;
      r.IP = ipfix::IPv4String(addr);
      r.Timestamp = p.Start;
      r.Resolution = storage::kResolution5m;
      r.InOctets = v.InOctets;
      r.OutOctets = v.OutOctets;
      r.InPackets = v.InPackets;
      r.OutPackets = v.OutPackets;
      r.PeakInBps = v.PeakInBps;
      r.PeakOutBps = v.PeakOutBps;
      // Caught per row, so one failed save does not stop the rest. The period has already left
      // periods_, so the failed row is not tried again.
      try {
        store_.Save(r);
        ++saved;
      } catch (const std::exception& e) {
        logger_.Warn("Failed to save IP bandwidth", {logging::String("ip", r.IP), logging::Err(e)});
      }
    }
  }
  if (saved > 0) logger_.Debug("IP bandwidth snapshot saved", {logging::Int("ips", saved)});
}

void BandwidthAccountant::rollUp() {
  static constexpr RollUpStep kSteps[] = {kFiveMinutesToHours, kHoursToDays};
  RollUp({"IP bandwidth", [this](const RollUpStep& s) { store_.Downsample(s.from, s.to, s.window, s.age); },
          [this] { store_.Cleanup(); }},
         kSteps, logger_);
}

}  // namespace torvane::recorders
