// The detection engine: flow batches in, attacks out.
//
// HandleFlows (collector's dispatch task) adds each batch to the current
// window and, when the fast path is on, judges the batch at once. The
// detection task closes a window every `aggregation_window` seconds
// (processWindow) and judges each key: rules, profile, baseline, score and
// the pending, active and ended lifecycle. The attack callbacks run
// synchronously with the engine's write lock held and get the engine's live
// record; they must not call ActiveAttacks, ActiveAttackCount,
// SetMitigationID, DismissAttack or UpdateConfig (debug builds abort when
// they do). The node's callbacks only queue a copy (the orchestrator's
// AttackEventQueue) and write a mitigation id back with SetMitigationID.
//
// Lock order: the engine's lock, then the baseline tracker's and the
// companions'; every lock the callbacks take comes after the engine's.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"
#include "detection/aggregator.h"
#include "detection/anomaly.h"
#include "detection/baseline.h"
#include "detection/companions.h"
#include "detection/fast_detect.h"
#include "detection/prefix_watch.h"
#include "detection/traffic_key.h"
#include "ipfix/types.h"
#include "log/logger.h"
#include "models/attack.h"

namespace torvane::detection {

// One attack, handed over live; the handler may set its MitigationID.
using AttackCallback = std::function<void(models::Attack&)>;
// A held target (Engine::HoldTarget), by its address.
using HoldCallback = std::function<void(const std::string& targetIP)>;

class Engine {
 public:
  static constexpr base::Duration kEndAfter = std::chrono::seconds(30);
  static constexpr base::Duration kEndCooldown = std::chrono::minutes(5);
  static constexpr base::Duration kDismissCooldown = std::chrono::minutes(10);
  static constexpr base::Duration kFastHoldOff = std::chrono::minutes(5);
  static constexpr base::Duration kFastDebounce = std::chrono::seconds(2);
  static constexpr base::Duration kFastTriggerMaxAge = std::chrono::minutes(5);
  static constexpr base::Duration kEvictionPeriod = std::chrono::minutes(5);

  Engine(const config::DetectionConfig& settings, logging::Logger logger,
         base::Clock& clock = base::SystemClock::Instance());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Companions, installed during assembly (the classifier may come later).
  void SetRuleEnforcer(std::shared_ptr<RuleEvaluator> e) { ruleEnforcer_.store(std::move(e)); }
  void SetTemporalTracker(std::shared_ptr<TemporalAdjuster> t) { temporalTracker_.store(std::move(t)); }
  void SetReputationTracker(std::shared_ptr<SourceReputation> r) { reputationTracker_.store(std::move(r)); }
  void SetPatternMatcher(std::shared_ptr<PatternScorer> p) { patternMatcher_.store(std::move(p)); }
  void SetServiceProfileCache(std::shared_ptr<ProfileResolver> c) { serviceProfiles_.store(std::move(c)); }
  void SetTrafficClassifier(std::shared_ptr<TrafficObserver> c) { trafficClassifier_.store(std::move(c)); }

  void SetAttackDetectedHandler(AttackCallback h);
  void SetAttackUpdatedHandler(AttackCallback h);
  void SetAttackEndedHandler(AttackCallback h);

  // Holds a target whose inbound flood an earlier run of the node was
  // mitigating when it stopped. The baselines of a new run know nothing of
  // the flood: it would be learned as the target's normal traffic and never
  // raised again. A held target's baseline is frozen as under an attack
  // (Freeze), and the hold lasts while its windows stay at or above its
  // floor: the key's minimum packet rate (below which no window is an
  // attack), or `floorPPS` when higher. It ends by an attack's rule once its last window at or above
  // the floor is kEndAfter old, but not before `grace` has passed since the
  // hold began (the flood's records may take that long to arrive). An
  // attack detected for the target takes over: the hold then ends without
  // the ended handler. A target under an attack already is not held. A
  // window that an "allow" rule settles is not judged and renews nothing.
  void HoldTarget(const std::string& targetIP, base::Duration grace, double floorPPS = 0);
  // Called on the task that closes the windows, without the engine's lock,
  // after each window: `flooded` for every held target whose window was at
  // or above the floor, `ended` for every hold that ended. Set before
  // HoldTarget.
  void SetHoldHandlers(HoldCallback flooded, HoldCallback ended);
  size_t HeldTargetCount() const;
  // Takes an inbound attack of an earlier run, whose mitigation that run
  // left in force, back among the active attacks, judged against `before`:
  // its target's baseline as it stood at the attack's detection (the
  // attack's BaselineBefore), which replaces whatever the target has now.
  // The attack then goes on, is updated and ends as one of this run's
  // (kEndAfter after its last anomalous window, but not before `grace` has
  // passed: its flood's records may take that long to arrive), with the
  // attack callbacks; the detected callback is not called again. It takes
  // over a hold of the target. False when the target has an active attack
  // already, or the attack is outbound.
  bool ResumeAttack(models::Attack attack, const Baseline& before, base::Duration grace);

  // Starts the detection task (window and eviction tickers).
  void Start();
  // Ends the task; tables stay as they are and no callback runs.
  void Stop();

  // One batch of a handler shard (below ipfix::kMaxHandlerShards); the
  // shards may call at once. The collector shards by local address, so every
  // key's flows come from one shard. A batch may hold several messages
  // (`messageEnds`, empty: one): the window takes them in one fold, the fast
  // path judges each message on its own.
  void HandleFlows(ipfix::FlowBatch flows, size_t shard = 0, std::span<const uint32_t> messageEnds = {});

  // The own network's prefixes and the protected prefixes: with network
  // prefixes present, flows whose local address lies in neither make no
  // detection key and count only in WindowOverflow. Either may be null.
  void SetDetectionScope(std::shared_ptr<ipfix::NetworkMatcher> networks,
                         std::shared_ptr<ipfix::NetworkMatcher> protectedNets);
  // Flows kept out of the windows (key cap, scope), since the start.
  AggregatorOverflow WindowOverflow() const { return aggregator_.Overflow(); }
  size_t WindowKeyCount() const { return aggregator_.KeyCount(); }

  // Copies of the active attacks, in no fixed order.
  std::vector<models::Attack> ActiveAttacks() const;
  int64_t ActiveAttackCount() const;

  // Stores `attack.MitigationID` into the live record of that active attack
  // (found by target, direction and id); false when it is no longer active.
  // For a handler that works on a copy, outside the callbacks.
  bool SetMitigationID(const models::Attack& attack);

  // "outbound" exactly selects the outbound key; any other text inbound.
  void DismissAttack(const std::string& targetIP, const std::string& direction);
  // Installs new settings and builds or drops the fast-path detector.
  void UpdateConfig(const config::DetectionConfig& settings);

  BaselineTracker& Baselines() { return baselines_; }
  const BaselineTracker& Baselines() const { return baselines_; }
  std::pair<int64_t, int64_t> BaselineStats() const { return baselines_.Stats(); }
  std::shared_ptr<SourceReputation> ReputationTracker() const { return reputationTracker_.load(); }
  std::shared_ptr<PatternScorer> PatternMatcher() const { return patternMatcher_.load(); }
  std::shared_ptr<const config::DetectionConfig> Settings() const { return cfg_.load(); }
  bool FastPathEnabled() const { return fastDetector_.load() != nullptr; }

  // Periodic steps of the detection task; tests call them directly.
  void processWindow();
  void evictStaleEntries();

 private:
  struct Instant {
    base::Time wall;
    base::SteadyTime steady;
  };
  struct PendingAttack {
    TrafficKey key;
    AnomalyScores scores;
    TrafficSnapshot snapshot;
    base::Time firstSeen;
    base::SteadyTime firstSeenSteady;
  };
  struct ActiveAttack {
    models::Attack attack;
    base::SteadyTime updatedSteady;  // steady twin of attack.UpdatedAt
  };
  // A window's rates per second.
  struct WindowRates {
    double packets = 0;
    double octets = 0;
    double uniqueCounters = 0;
    double avgPacketSize = 0;
  };
  // The learning and judging settings of a key: its service profile's, or
  // the detection settings without one.
  struct KeyThresholds {
    double alpha = 0;
    int64_t minSamples = 0;
    uint64_t minPPS = 0;
    double z = 0;
  };
  // What scoring found of a window, for settleWindow.
  struct Verdict {
    WindowRates rates;
    AnomalyScores scores;
    Baseline before;  // the key's baseline as it stood before the window
    double alpha = 0;
    bool anomalous = false;
    bool learnBounded = false;  // anomalous outside an attack: learned clipped
    bool quiet = false;         // judged against QuietBaseline
    Baseline quietReference;    // that baseline, when quiet
  };
  struct Hold {
    base::SteadyTime until;  // when the hold ends unless a window renews it
    double floorPPS = 0;     // besides the key's minimum packet rate
    bool flooded = false;    // a window at or above the floor since the last report
  };
  struct Cooldown {
    base::SteadyTime end;
    // After a dismissal the operator has judged the traffic normal, so the
    // baseline learns it; after an end, anomalous windows stay out of it.
    bool dismissed = false;
  };

  Instant now() const { return {clock_.Now(), clock_.SteadyNow()}; }
  void detectionLoop(std::stop_token stop);
  void processSnapshot(TrafficSnapshot snap, const config::DetectionConfig& cfg);
  // The steps of processSnapshot. applyRules answers true when a rule
  // settled the window (allowed it, or forced it to an attack, taking the
  // snapshot); settleWindow takes mu_, and its key outlives the snapshot
  // it may take.
  bool applyRules(TrafficSnapshot& snap, const WindowRates& rates, const config::DetectionConfig& cfg);
  KeyThresholds thresholdsFor(const TrafficKey& key, const config::DetectionConfig& cfg) const;
  // Whether the address has lain in a watched prefix for the warm-up.
  bool warmedAddress(const std::string& ip) const;
  // The window's end for the prefix watch, with the scope as it stands.
  void endWatchedWindow();
  void settleWindow(TrafficSnapshot&& snap, const TrafficKey& key, const Verdict& v,
                    const config::DetectionConfig& cfg);
  void learnBounded(const TrafficKey& key, const Verdict& v);
  // quiet: the quiet baseline the window was judged against, if it was.
  void handleAnomaly(TrafficSnapshot&& snap, const AnomalyScores& scores, double packetRate, double octetRate,
                     const config::DetectionConfig& cfg, Instant at, const Baseline* quiet)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  models::Attack promoteAttack(const TrafficSnapshot& snap, const AnomalyScores& scores, double packetRate,
                               double octetRate, base::Time detectedAt, Instant at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void checkAttackEnds(const absl::flat_hash_map<TrafficKey, bool>& seen, Instant at) ABSL_LOCKS_EXCLUDED(mu_);
  // A held key's window: at or above its floor, the hold goes on.
  void noteHeldWindow(const TrafficKey& key, double packetRate, uint64_t minPPS) ABSL_LOCKS_EXCLUDED(mu_);
  // After a window: reports the flooded holds and ends those whose time is
  // up, calling the hold handlers outside the lock.
  void settleHolds(Instant at) ABSL_LOCKS_EXCLUDED(mu_);
  // An attack of the key takes over its hold, if any.
  void releaseHoldLocked(const TrafficKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void endAttack(const TrafficKey& key, Instant at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void handleFastDetection(FastDetectResult& result, Instant at);
  void invoke(const AttackCallback& handler, models::Attack& attack, const char* which)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void checkNotInCallback(const char* op) const;
  std::shared_ptr<FastDetector> buildFastDetector(const config::DetectionConfig& cfg);

  base::Clock& clock_;
  logging::Logger logger_;
  std::atomic<std::shared_ptr<const config::DetectionConfig>> cfg_;
  Aggregator aggregator_;
  BaselineTracker baselines_;
  std::atomic<std::shared_ptr<FastDetector>> fastDetector_;
  std::atomic<std::shared_ptr<ipfix::NetworkMatcher>> scopeNetworks_;
  std::atomic<std::shared_ptr<ipfix::NetworkMatcher>> scopeProtected_;
  // Which watched addresses are warmed up (windows of the tracker's
  // minSamples); the window task's alone.
  PrefixWatch watch_;
  // Each handler shard folds its batch once for the window and the fast
  // path. Taken only by HandleFlows, before any other lock.
  struct FoldShard {
    base::Mutex mu;
    BatchFold fold ABSL_GUARDED_BY(mu){PortLayout::LocalSide};
  };
  std::array<FoldShard, ipfix::kMaxHandlerShards> folds_;

  std::atomic<std::shared_ptr<RuleEvaluator>> ruleEnforcer_;
  std::atomic<std::shared_ptr<TemporalAdjuster>> temporalTracker_;
  std::atomic<std::shared_ptr<SourceReputation>> reputationTracker_;
  std::atomic<std::shared_ptr<PatternScorer>> patternMatcher_;
  std::atomic<std::shared_ptr<ProfileResolver>> serviceProfiles_;
  std::atomic<std::shared_ptr<TrafficObserver>> trafficClassifier_;

  // The engine's lock: first in the node's lock order.
  mutable base::Mutex mu_;
  absl::flat_hash_map<TrafficKey, PendingAttack> pendingAttacks_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<TrafficKey, ActiveAttack> activeAttacks_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<TrafficKey, Cooldown> cooldowns_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<TrafficKey, base::SteadyTime> fastLastTrigger_ ABSL_GUARDED_BY(mu_);
  AttackCallback onAttackDetected_ ABSL_GUARDED_BY(mu_);
  AttackCallback onAttackUpdated_ ABSL_GUARDED_BY(mu_);
  AttackCallback onAttackEnded_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<TrafficKey, Hold> holds_ ABSL_GUARDED_BY(mu_);
  HoldCallback onHeldFlooded_ ABSL_GUARDED_BY(mu_);
  HoldCallback onHoldEnded_ ABSL_GUARDED_BY(mu_);
  // Whether holds_ has an entry: read without the lock, so that a node
  // without holds pays nothing per key.
  std::atomic<bool> anyHold_{false};

  const base::SteadyTime startedAt_;

  std::mutex loopMu_;  // guards no member: only pairs with loopCv_
  std::condition_variable_any loopCv_;
  // Bumped by UpdateConfig, which then wakes the loop holding loopMu_, so
  // the loop's look at it and its wait are one step.
  std::atomic<uint64_t> loopGeneration_{0};
  std::jthread loop_;
};

// Puts the engine's live figures (rates, peaks, sources, vectors, scores,
// type, last update) on the stored attacks it is still tracking. The
// store keeps an attack's figures of its detection, as updates are not
// written; what a page or an answer shows of a running attack is what
// detection sees now. Ended attacks and attacks the engine does not track
// (another node's, a restart's) keep their stored figures. A null engine
// changes nothing. Must not be called from an attack callback.
void ShowLiveFigures(const Engine* engine, std::vector<models::Attack>& attacks);
void ShowLiveFigures(const Engine* engine, models::Attack& attack);

}  // namespace torvane::detection
