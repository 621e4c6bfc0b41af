#include "detection/temporal.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "netutil/cidr.h"

namespace torvane::detection {

std::optional<PackedKey> PackTrafficKey(const TrafficKey& key) {
  auto ip = netutil::ParseIPv4(key.IP);
  if (!ip) return std::nullopt;
  return PackKey(*ip, key.Direction);
}

int TimeSlot(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_wday * 24 + local.tm_hour;
}

TemporalTracker::TemporalTracker(double alpha, base::Clock& clock) : alpha_(alpha), clock_(clock) {}

void TemporalTracker::Update(const TrafficKey& key, double x, double y) {
  const auto packed = PackTrafficKey(key);
  if (!packed || !std::isfinite(x) || !std::isfinite(y)) return;
  const int slot = TimeSlot(clock_.Now());
  base::MutexLock lock(&mu_);
  auto it = profiles_.find(*packed);
  if (it == profiles_.end()) {
    if (profiles_.size() >= kMaxEntries) return;
    it = profiles_.emplace(*packed, std::make_unique<Entry>()).first;
  }
  Entry& e = *it->second;
  e.lastSeen = clock_.SteadyNow();
  TemporalSlot& s = e.profile.Slots[static_cast<size_t>(slot)];
  if (s.Samples == 0) {
    s.PacketRateMean = x;
    s.OctetRateMean = y;
  } else {
    const double a = alpha_;
    const double dp = x - s.PacketRateMean;
    s.PacketRateMean = a * x + (1 - a) * s.PacketRateMean;
    s.PacketRateVariance = (1 - a) * (s.PacketRateVariance + a * dp * dp);
    const double doct = y - s.OctetRateMean;
    s.OctetRateMean = a * y + (1 - a) * s.OctetRateMean;
    s.OctetRateVariance = (1 - a) * (s.OctetRateVariance + a * doct * doct);
  }
  ++s.Samples;
}

double TemporalTracker::AdjustThreshold(const TrafficKey& key, double base) {
  const auto packed = PackTrafficKey(key);
  if (!packed) return base;
  const int slot = TimeSlot(clock_.Now());
  base::ReaderMutexLock lock(&mu_);
  auto it = profiles_.find(*packed);
  if (it == profiles_.end()) return base;
  const auto& slots = it->second->profile.Slots;
  const TemporalSlot& current = slots[static_cast<size_t>(slot)];
  if (current.Samples < 10) return base;
  double sum = 0;
  int n = 0;
  for (const auto& s : slots) {
    if (s.Samples >= 5) {
      sum += s.PacketRateMean;
      ++n;
    }
  }
  if (n == 0) return base;
  const double avg = sum / n;
  if (!(avg >= 1)) return base;
  const double ratio = current.PacketRateMean / avg;
  if (ratio > 1) return base * std::min(ratio, 2.0);
  return base;
}

int64_t TemporalTracker::EvictStale() {
  base::MutexLock lock(&mu_);
  const auto now = clock_.SteadyNow();
  int64_t evicted = 0;
  for (auto it = profiles_.begin(); it != profiles_.end();) {
    auto cur = it++;
    if (now - cur->second->lastSeen > kMaxIdleTime) {
      profiles_.erase(cur);
      ++evicted;
    }
  }
  return evicted;
}

int64_t TemporalTracker::Len() {
  base::ReaderMutexLock lock(&mu_);
  return static_cast<int64_t>(profiles_.size());
}

std::optional<TemporalProfile> TemporalTracker::Profile(const TrafficKey& key) const {
  const auto packed = PackTrafficKey(key);
  if (!packed) return std::nullopt;
  base::ReaderMutexLock lock(&mu_);
  auto it = profiles_.find(*packed);
  if (it == profiles_.end()) return std::nullopt;
  return it->second->profile;
}

}  // namespace torvane::detection
