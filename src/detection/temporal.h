// Hour-of-week profiles: per traffic key, the usual packet and octet rates
// of each of the 168 hours of the week, and a score threshold raised while
// a key is busier than usual for the hour.
//
// Called once per key and window by the detection task (Update, then
// AdjustThreshold), outside the engine's lock; EvictStale and Len by the
// engine's eviction. One read-write lock. Keys are held as integers; a key
// whose address is not IPv4 text is not tracked. Bounded at kMaxEntries
// profiles (one profile is 168 slots, about 6.7 KB); keys idle for more
// than kMaxIdleTime are evicted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "detection/companions.h"
#include "detection/traffic_key.h"

namespace torvane::detection {

struct TemporalSlot {
  double PacketRateMean = 0;
  double PacketRateVariance = 0;
  double OctetRateMean = 0;
  double OctetRateVariance = 0;
  int64_t Samples = 0;
};

inline constexpr int kHoursOfWeek = 168;

struct TemporalProfile {
  std::array<TemporalSlot, kHoursOfWeek> Slots{};
};

// Weekday (0 Sunday) x 24 + hour, in the node's local time zone.
int TimeSlot(base::Time t);

class TemporalTracker final : public TemporalAdjuster {
 public:
  static constexpr size_t kMaxEntries = 50000;
  static constexpr base::Duration kMaxIdleTime = std::chrono::hours(4);

  TemporalTracker(double alpha, base::Clock& clock);

  void Update(const TrafficKey& key, double packetRate, double octetRate) ABSL_LOCKS_EXCLUDED(mu_) override;
  // base x min(current slot mean / average of slots with >= 5 samples, 2)
  // once the current slot holds 10 samples; never lowered.
  double AdjustThreshold(const TrafficKey& key, double base) ABSL_LOCKS_EXCLUDED(mu_) override;
  int64_t EvictStale() ABSL_LOCKS_EXCLUDED(mu_) override;
  int64_t Len() ABSL_LOCKS_EXCLUDED(mu_) override;

  // A copy of a key's profile (tests, console).
  std::optional<TemporalProfile> Profile(const TrafficKey& key) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    TemporalProfile profile;
    base::SteadyTime lastSeen;
  };

  const double alpha_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  // Boxed: a profile is large and must not move when the table grows.
  absl::flat_hash_map<PackedKey, std::unique_ptr<Entry>> profiles_ ABSL_GUARDED_BY(mu_);
};

// The integer form of a key whose address is IPv4 text.
std::optional<PackedKey> PackTrafficKey(const TrafficKey& key);

}  // namespace torvane::detection
