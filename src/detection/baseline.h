// Learned per-key baselines: exponentially weighted mean and variance of
// four window metrics, with faster learning while a baseline is young,
// bounded learning of anomalous windows and while its key is under attack,
// a bound on the number of keys and eviction of idle keys.
//
// Admission (Admit, asked by the engine before each window's update): a key
// gets a baseline only at its second window. A key's first window leaves it
// a candidate (remembered for two windows, bounded like the table), so a
// burst of spoofed keys that each show up once stores nothing.
// Imported baselines take free places only and age out like learned ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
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
  bool UnderAttack = false;        // learns only bounded (clipped) windows while true

  // PacketRate.Samples counts for the whole baseline: the four move together.
  bool IsMature(int64_t minSamples) const { return PacketRate.Samples >= minSamples; }
};

using BaselineTable = absl::flat_hash_map<TrafficKey, Baseline>;

// Bounded learning. A window judged anomalous, and every window while the
// key is under attack, is learned with each metric clipped to
// mean +/- kClipSpreads * s, s = max(sqrt(variance), kClipFloor * |mean|).
//
// Why one learned spread: a clipped window moves the mean by at most
// alpha * s whatever the flood's size, so an attack never pulls the mean up
// at full weight. And a point exactly one spread out leaves the variance
// at (1 - alpha^2) of itself, so s shrinks while a flood lasts and the
// whole pull of a flood converges to about 2 s / alpha (40 spreads at the
// default alpha of 0.05): a lasting legitimate rise within that reach (a
// x1.5 step on a key with 2 % noise is 25 spreads) is absorbed within tens
// of minutes and its attack ends, while a flood far beyond it stays
// detected for its whole run. The spread used for z-scores is not taken
// here: its relative floor would make the pull grow with the mean, and a
// lasting flood would be learned in a few hours.
//
// kClipFloor keeps a key with almost no noise from holding a lasting rise
// for ever; it is small, so the growth it allows (alpha * 0.5 % a window)
// needs days of 10-second windows to absorb a hundredfold flood.
inline constexpr double kClipSpreads = 1.0;
inline constexpr double kClipFloor = 0.005;

class BaselineTracker {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr base::Duration kMaxIdleTime = std::chrono::hours(6);

  BaselineTracker(double alpha, int64_t minSamples, base::Clock& clock);

  // Takes one window's metrics into the key's baseline and returns it after
  // the update. A baseline under attack learns the window bounded; when the
  // table is full a new key gets an all-zero baseline that is not stored.
  // When `before` is given it receives the baseline as it was before this
  // update.
  Baseline UpdateWithAlpha(const TrafficKey& key, double packetRate, double octetRate, double uniqueCounters,
                           double avgPacketSize, double alpha, Baseline* before = nullptr) ABSL_LOCKS_EXCLUDED(mu_);

  // Takes back the full-weight update of a window judged anomalous and
  // learns it bounded instead: the means and variances become those of
  // `before` (taken by UpdateWithAlpha) with the clipped window learned at
  // the same alpha. The sample counts already hold the window; the attack
  // flag and last-seen time stay. A baseline that had learned nothing
  // before the window becomes `before` again, sample counts included.
  void LearnBounded(const TrafficKey& key, const Baseline& before, double packetRate, double octetRate,
                    double uniqueCounters, double avgPacketSize, double alpha) ABSL_LOCKS_EXCLUDED(mu_);

  std::optional<Baseline> Get(const TrafficKey& key) const ABSL_LOCKS_EXCLUDED(mu_);
  // Unknown keys are ignored.
  void SetAttackState(const TrafficKey& key, bool underAttack) ABSL_LOCKS_EXCLUDED(mu_);
  // SetAttackState(key, true) for a key known to be flooded before it has a
  // baseline: a key without one gets an empty baseline (when there is
  // room), which stays empty while the flag holds, so the flood is not
  // learned as the key's first windows. SetAttackState(key, false) lifts it.
  void Freeze(const TrafficKey& key) ABSL_LOCKS_EXCLUDED(mu_);
  // Puts `b` in place of the key's baseline (adds it when there is room),
  // under attack: an attack that carries on after a restart is judged
  // against what its target carried before it. SetAttackState(key, false)
  // lifts the flag. False, and nothing put in place, when the table is full
  // and the key has no baseline yet.
  bool Restore(const TrafficKey& key, const Baseline& b) ABSL_LOCKS_EXCLUDED(mu_);

  // (total, mature by the tracker's minSamples)
  std::pair<int64_t, int64_t> Stats() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t InboundCount() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t OutboundCount() const ABSL_LOCKS_EXCLUDED(mu_);
  // Baselines with earlyMin <= samples < matureMin.
  int64_t EarlyDetectCount(int64_t earlyMin, int64_t matureMin) const ABSL_LOCKS_EXCLUDED(mu_);

  // Deep copy of every baseline with UnderAttack false in the copies.
  BaselineTable ExportBaselines() const ABSL_LOCKS_EXCLUDED(mu_);
  // Adds the baselines of unknown keys as given; returns how many.
  int64_t ImportBaselines(const BaselineTable& table) ABSL_LOCKS_EXCLUDED(mu_);
  // Drops baselines idle for more than kMaxIdleTime unless under attack.
  int64_t EvictStale() ABSL_LOCKS_EXCLUDED(mu_);
  // True when the key has a baseline or was a candidate within the last two
  // windows (it then stops being one); otherwise makes it a candidate.
  bool Admit(const TrafficKey& key) ABSL_LOCKS_EXCLUDED(mu_);
  // Called at each window's end: candidates older than two windows are
  // forgotten.
  void EndWindow() ABSL_LOCKS_EXCLUDED(mu_);
  size_t CandidateCount() const ABSL_LOCKS_EXCLUDED(mu_);

  double alpha() const { return alpha_; }
  int64_t minSamples() const { return minSamples_; }

 private:
  int64_t countDirection(uint8_t direction) const ABSL_LOCKS_EXCLUDED(mu_);
  double effectiveAlpha(double alpha, int64_t samples) const;

  const double alpha_;
  const int64_t minSamples_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  BaselineTable baselines_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<TrafficKey, base::SteadyTime> lastSeen_ ABSL_GUARDED_BY(mu_);
  // Keys seen in one window without a baseline: this window's and the last.
  absl::flat_hash_set<TrafficKey> candidates_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<TrafficKey> lastCandidates_ ABSL_GUARDED_BY(mu_);
};

// A baseline that came from outside (a stored row, a peer) is taken only
// when every mean and variance is finite and not negative and every sample
// count is not negative.
bool ValidImportedBaseline(const Baseline& b);

// {"PacketRate":{"Mean","Variance","Samples"},"OctetRate",...,"UnderAttack"}
base::Json BaselineJson(const Baseline& b);
// Lenient reader; nullopt when `j` is not an object. Values are not checked
// here (see ValidImportedBaseline).
std::optional<Baseline> BaselineFromJson(const base::Json& j);

}  // namespace torvane::detection
