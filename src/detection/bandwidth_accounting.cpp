#include "detection/bandwidth_accounting.h"

#include <cmath>
#include <limits>

#include "base/periodic.h"
#include "ipfix/tracker.h"
#include "storage/downsample.h"
#include "storage/ip_bandwidth_db.h"

namespace torvane::detection {

using namespace std::chrono_literals;

uint64_t PeakBitsPerSecond(uint64_t octets, double seconds) {
  if (!(seconds > 0)) return 0;
  const long double bps = static_cast<long double>(octets) * 8.0L / static_cast<long double>(seconds);
  if (bps >= static_cast<long double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bps);
}

BandwidthAccountant::BandwidthAccountant(storage::IPBandwidthStorer& store, const ipfix::FlowTracker& tracker,
                                         logging::Logger logger, base::Clock& clock)
    : store_(store), tracker_(tracker), logger_(std::move(logger)), clock_(clock) {}

BandwidthAccountant::~BandwidthAccountant() { Stop(); }

void BandwidthAccountant::Start() {
  if (recordTask_.joinable()) return;
  recordTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(std::move(stop), kRecordInterval, [this] {
      try {
        record();
      } catch (const std::exception& e) {
        logger_.Warn("IP bandwidth cycle failed", {logging::Err(e)});
      }
    });
  });
  rollUpTask_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(std::move(stop), kRollUpInterval, [this] { rollUp(); });
  });
  logger_.Info("IP bandwidth accountant started");
}

void BandwidthAccountant::Stop() {
  for (auto* t : {&recordTask_, &rollUpTask_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

void BandwidthAccountant::record() {
  const auto stats = tracker_.GetAllIPStats();
  if (stats.empty()) return;
  // The span the counters cover, taken right after them.
  const double span = tracker_.GetSnapshot(0).WindowSeconds;
  const base::Time rowTime = storage::WindowStart(clock_.Now(), 5min);
  int64_t saved = 0;
  for (const auto& [ip, s] : stats) {
    if (s.InboundOctets == 0 && s.OutboundOctets == 0) continue;
    storage::IPBandwidthRecord r;
    r.IP = ip;
    r.Timestamp = rowTime;
    r.Resolution = storage::kResolution5m;
    r.InOctets = s.InboundOctets;
    r.OutOctets = s.OutboundOctets;
    r.InPackets = s.InboundPackets;
    r.OutPackets = s.OutboundPackets;
    r.PeakInBps = PeakBitsPerSecond(s.InboundOctets, span);
    r.PeakOutBps = PeakBitsPerSecond(s.OutboundOctets, span);
    try {
      store_.Save(r);
      ++saved;
    } catch (const std::exception& e) {
      logger_.Warn("Failed to save IP bandwidth", {logging::String("ip", ip), logging::Err(e)});
    }
  }
  if (saved > 0) logger_.Debug("IP bandwidth snapshot saved", {logging::Int("ips", saved)});
}

void BandwidthAccountant::rollUp() {
  // A failed step is tried again at the next hour.
  try {
    store_.Downsample(storage::kResolution5m, storage::kResolution1h, 1h, 7 * 24h);
  } catch (const std::exception& e) {
    logger_.Debug("IP bandwidth roll-up failed", {logging::String("resolution", storage::kResolution5m), logging::Err(e)});
  }
  try {
    store_.Downsample(storage::kResolution1h, storage::kResolution1d, 24h, 90 * 24h);
  } catch (const std::exception& e) {
    logger_.Debug("IP bandwidth roll-up failed", {logging::String("resolution", storage::kResolution1h), logging::Err(e)});
  }
  try {
    store_.Cleanup();
  } catch (const std::exception& e) {
    logger_.Debug("IP bandwidth cleanup failed", {logging::Err(e)});
  }
}

}  // namespace torvane::detection
