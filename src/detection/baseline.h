// Learned per-key baselines: exponentially weighted mean and variance of
// four window metrics, with faster learning while a baseline is young, a
// freeze while its key is under attack, a bound on the number of keys and
// eviction of idle keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "detection/traffic_key.h"

namespace torvane::detection {

struct BaselineMetrics {
  double Mean = 0;
  double Variance = 0;
  int64_t Samples = 0;
};

struct Baseline {
  BaselineMetrics PacketRate;      // packets per second
  BaselineMetrics OctetRate;       // octets per second
  BaselineMetrics UniqueCounters;  // distinct counterparts per window
  BaselineMetrics AvgPacketSize;   // octets per packet
  bool UnderAttack = false;        // frozen while true

  // PacketRate.Samples counts for the whole baseline: the four move together.
  bool IsMature(int64_t minSamples) const { return PacketRate.Samples >= minSamples; }
};

using BaselineTable = absl::flat_hash_map<TrafficKey, Baseline>;

class BaselineTracker {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr base::Duration kMaxIdleTime = std::chrono::hours(6);

  BaselineTracker(double alpha, int64_t minSamples, base::Clock& clock);

  // Takes one window's metrics into the key's baseline and returns it after
  // the update. A frozen baseline is returned unchanged; when the table is
  // full a new key gets an all-zero baseline that is not stored. When
  // `before` is given it receives the baseline as it was before this update.
  Baseline UpdateWithAlpha(const TrafficKey& key, double packetRate, double octetRate,
                           double uniqueCounters, double avgPacketSize, double alpha,
                           Baseline* before = nullptr);

  // Puts back the means and variances of `before` (taken by
  // UpdateWithAlpha) so that a window judged anomalous does not move them.
  // The sample counts keep the window, so the key's phase (early or
  // mature) still advances; the attack flag and last-seen time stay.
  void UndoUpdate(const TrafficKey& key, const Baseline& before);

  std::optional<Baseline> Get(const TrafficKey& key) const;
  // Unknown keys are ignored.
  void SetAttackState(const TrafficKey& key, bool underAttack);

  // (total, mature by the tracker's minSamples)
  std::pair<int64_t, int64_t> Stats() const;
  int64_t InboundCount() const;
  int64_t OutboundCount() const;
  // Baselines with earlyMin <= samples < matureMin.
  int64_t EarlyDetectCount(int64_t earlyMin, int64_t matureMin) const;

  // Deep copy of every baseline with UnderAttack false in the copies.
  BaselineTable ExportBaselines() const;
  // Adds the baselines of unknown keys as given; returns how many.
  int64_t ImportBaselines(const BaselineTable& table);
  // Drops baselines idle for more than kMaxIdleTime unless frozen.
  int64_t EvictStale();

  double alpha() const { return alpha_; }
  int64_t minSamples() const { return minSamples_; }

 private:
  int64_t countDirection(uint8_t direction) const;

  const double alpha_;
  const int64_t minSamples_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;
  BaselineTable baselines_;
  absl::flat_hash_map<TrafficKey, base::SteadyTime> lastSeen_;
};

}  // namespace torvane::detection
