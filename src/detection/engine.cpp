#include "detection/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/encoding.h"
#include "detection/classify.h"
#include "netutil/cidr.h"

namespace torvane::detection {

namespace {

// The engine whose attack callback is running on this thread, if any.
thread_local const Engine* tCallbackOwner = nullptr;

const char* attackDirection(ipfix::FlowDirection d) {
  return static_cast<uint8_t>(d) == 1 ? models::AttackDirectionOutbound : models::AttackDirectionInbound;
}

// Longest window period: keeps the ticker's deadlines within the clock's
// range whatever the setting says.
constexpr int64_t kMaxWindowSeconds = 365LL * 24 * 3600;

// The window period and the fallback duration of short windows; the ticker
// needs a positive period.
int64_t windowSeconds(const config::DetectionConfig& cfg) {
  return std::clamp<int64_t>(cfg.AggregationWindow, 1, kMaxWindowSeconds);
}

// A window's rates are its counts over the window's own length, the time
// since the previous flush, for every key alike: an exporter that sends ten
// seconds of records in one burst just before a flush reports the same
// traffic as one that sends a record every second. A window shorter than a
// second (only a flush called out of turn) counts over the configured
// length, so that it cannot inflate a rate.
double windowDuration(const TrafficSnapshot& snap, const config::DetectionConfig& cfg) {
  const double d = base::ToSeconds(snap.WindowLength);
  return d < 1 ? static_cast<double>(windowSeconds(cfg)) : d;
}

std::vector<models::AttackVector> mergeVectors(const std::vector<models::AttackVector>& existing,
                                               const std::vector<models::AttackVector>& fresh) {
  std::vector<models::AttackVector> out = existing;
  for (const auto& v : fresh) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const models::AttackVector& o) { return o.VectorType == v.VectorType; });
    if (it == out.end()) {
      out.push_back(v);
      continue;
    }
    it->LastSeen = v.LastSeen;
    it->CurrentPPS = v.CurrentPPS;
    it->PacketFrac = v.PacketFrac;
    it->PeakPPS = std::max(it->PeakPPS, v.PeakPPS);
  }
  return out;
}

// The key's baseline as JSON text, for the attack's record; empty when the
// key has learned nothing. An attack raised on a quiet address records the
// quiet baseline it was judged against, counted as learned over the warm-up
// the address was watched for: after a restart the attack is judged against
// "carries nothing" again instead of against its own flood.
std::string baselineText(const BaselineTracker& baselines, const TrafficKey& key, const Baseline* quiet) {
  if (quiet) return base::Dump(BaselineJson(*quiet));
  auto b = baselines.Get(key);
  if (!b || b->PacketRate.Samples <= 0) return "";
  b->UnderAttack = false;
  return base::Dump(BaselineJson(*b));
}

}  // namespace

Engine::Engine(const config::DetectionConfig& settings, logging::Logger logger, base::Clock& clock)
    : clock_(clock),
      logger_(std::move(logger)),
      cfg_(std::make_shared<const config::DetectionConfig>(settings)),
      aggregator_(settings.AggregationWindow, clock),
      baselines_(settings.BaselineAlpha, settings.MinBaselineSamples, clock),
      watch_(settings.MinBaselineSamples),
      startedAt_(clock.SteadyNow()) {
  if (settings.FastDetectEnabled) {
    fastDetector_.store(buildFastDetector(settings));
    logger_.Info("Fast path detection enabled", {logging::Float("multiplier", settings.FastDetectMultiplier),
                                                 logging::Uint("absolute_pps", settings.FastDetectAbsolutePPS)});
  }
}

Engine::~Engine() { Stop(); }

std::shared_ptr<FastDetector> Engine::buildFastDetector(const config::DetectionConfig& cfg) {
  return std::make_shared<FastDetector>(baselines_, cfg.FastDetectMultiplier, cfg.FastDetectAbsolutePPS,
                                        cfg.MinPacketRate);
}

void Engine::SetAttackDetectedHandler(AttackCallback h) {
  base::MutexLock lock(&mu_);
  onAttackDetected_ = std::move(h);
}
void Engine::SetAttackUpdatedHandler(AttackCallback h) {
  base::MutexLock lock(&mu_);
  onAttackUpdated_ = std::move(h);
}
void Engine::SetAttackEndedHandler(AttackCallback h) {
  base::MutexLock lock(&mu_);
  onAttackEnded_ = std::move(h);
}

void Engine::SetHoldHandlers(HoldCallback flooded, HoldCallback ended) {
  base::MutexLock lock(&mu_);
  onHeldFlooded_ = std::move(flooded);
  onHoldEnded_ = std::move(ended);
}

void Engine::HoldTarget(const std::string& targetIP, base::Duration grace, double floorPPS) {
  checkNotInCallback("HoldTarget");
  const TrafficKey key{targetIP, ipfix::FlowDirection::Inbound};
  base::MutexLock lock(&mu_);
  if (activeAttacks_.contains(key)) return;
  holds_[key] = Hold{clock_.SteadyNow() + grace, std::max(floorPPS, 0.0), false};
  baselines_.Freeze(key);
  anyHold_.store(true);
}

bool Engine::ResumeAttack(models::Attack attack, const Baseline& before, base::Duration grace) {
  checkNotInCallback("ResumeAttack");
  if (attack.Direction == models::AttackDirectionOutbound || attack.TargetIP.empty()) return false;
  const TrafficKey key{attack.TargetIP, ipfix::FlowDirection::Inbound};
  const auto at = clock_.SteadyNow();
  base::MutexLock lock(&mu_);
  if (activeAttacks_.contains(key)) return false;
  if (!baselines_.Restore(key, before)) {
    // Judged against nothing it would learn its flood: the caller holds it
    // instead.
    logger_.Warn("Attack of the previous run not carried on: the baseline table is full",
                 {logging::String("target_ip", key.IP), logging::String("attack_id", attack.ID)});
    return false;
  }
  attack.Status = models::AttackStatusActive;
  attack.EndedAt.reset();
  // Taken as last updated so that it ends kEndAfter after the grace unless
  // a window renews it first.
  const std::string id = attack.ID;
  activeAttacks_[key] = ActiveAttack{std::move(attack), at + std::max(grace, kEndAfter) - kEndAfter};
  pendingAttacks_.erase(key);
  cooldowns_.erase(key);
  if (anyHold_.load(std::memory_order_relaxed) && holds_.erase(key) != 0) anyHold_.store(!holds_.empty());
  logger_.Info("Attack of the previous run carries on against its target's baseline from before it",
               {logging::String("target_ip", key.IP), logging::String("attack_id", id)});
  return true;
}

size_t Engine::HeldTargetCount() const {
  base::ReaderMutexLock lock(&mu_);
  return holds_.size();
}

void Engine::releaseHoldLocked(const TrafficKey& key) {
  if (!anyHold_.load(std::memory_order_relaxed) || holds_.erase(key) == 0) return;
  anyHold_.store(!holds_.empty());
  logger_.Info("Held target's flood is an attack again", {logging::String("target_ip", key.IP)});
}

void Engine::noteHeldWindow(const TrafficKey& key, double packetRate, uint64_t minPPS) {
  if (packetRate < static_cast<double>(minPPS)) return;
  base::MutexLock lock(&mu_);
  auto it = holds_.find(key);
  if (it == holds_.end() || packetRate < it->second.floorPPS) return;
  it->second.until = std::max(it->second.until, clock_.SteadyNow() + kEndAfter);
  it->second.flooded = true;
}

void Engine::settleHolds(Instant at) {
  if (!anyHold_.load()) return;
  std::vector<std::string> flooded;
  std::vector<std::string> ended;
  HoldCallback onFlooded;
  HoldCallback onEnded;
  {
    base::MutexLock lock(&mu_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      auto cur = it++;
      Hold& h = cur->second;
      if (h.flooded) flooded.push_back(cur->first.IP);
      h.flooded = false;
      if (at.steady < h.until) continue;
      const TrafficKey key = cur->first;
      holds_.erase(cur);
      if (!activeAttacks_.contains(key)) baselines_.SetAttackState(key, false);
      logger_.Info("Held target's traffic is below its floor; its hold ends", {logging::String("target_ip", key.IP)});
      ended.push_back(key.IP);
    }
    anyHold_.store(!holds_.empty());
    onFlooded = onHeldFlooded_;
    onEnded = onHoldEnded_;
  }
  auto call = [this](const HoldCallback& handler, const std::string& ip, const char* which) {
    if (!handler) return;
    try {
      handler(ip);
    } catch (const std::exception& e) {
      logger_.Error("Hold handler failed",
                    {logging::String("handler", which), logging::String("target_ip", ip), logging::Err(e)});
    }
  };
  for (const auto& ip : flooded) call(onFlooded, ip, "held_flooded");
  for (const auto& ip : ended) call(onEnded, ip, "hold_ended");
}

void Engine::checkNotInCallback(const char* op) const {
#ifndef NDEBUG
  if (tCallbackOwner == this) {
    std::fprintf(stderr,
                 "detection engine: %s called from inside an attack callback; the engine's lock is "
                 "held there and the call would deadlock\n",
                 op);
    std::abort();
  }
#else
  (void)op;
#endif
}

void Engine::invoke(const AttackCallback& handler, models::Attack& attack, const char* which) {
  if (!handler) return;
  const Engine* outer = tCallbackOwner;
  tCallbackOwner = this;
  try {
    handler(attack);
  } catch (const std::exception& e) {
    // A failing handler must not abort the rest of the window.
    logger_.Error("Attack handler failed",
                  {logging::String("handler", which), logging::String("target_ip", attack.TargetIP), logging::Err(e)});
  }
  tCallbackOwner = outer;
}

// ---- task ------------------------------------------------------------------

void Engine::Start() {
  if (loop_.joinable()) return;
  auto cfg = cfg_.load();
  logger_.Info("Detection engine started",
               {logging::Int("window_sec", cfg->AggregationWindow), logging::Float("z_threshold", cfg->PacketRateZ),
                logging::Int("min_duration_sec", cfg->MinDuration)});
  loop_ = std::jthread([this](std::stop_token st) { detectionLoop(st); });
}

void Engine::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loopCv_.notify_all();
  loop_.join();
}

void Engine::detectionLoop(std::stop_token stop) {
  // Scheduling runs on the real steady clock; the logic reads clock_.
  using SC = std::chrono::steady_clock;
  // The period is read again on every turn, so a saved aggregation_window
  // takes effect at once: the window in progress ends one new period after
  // it began (at once when that is already past).
  auto windowPeriod = [this] { return std::chrono::seconds(windowSeconds(*cfg_.load())); };
  const auto evictionPeriod = std::chrono::duration_cast<SC::duration>(kEvictionPeriod);
  auto windowStart = SC::now();
  auto nextEviction = SC::now() + evictionPeriod;
  std::unique_lock lock(loopMu_);
  while (!stop.stop_requested()) {
    // The generation is read before the period: UpdateConfig publishes the
    // settings before it bumps the generation, so a change made after this
    // read wakes the wait below, and one made before it is in the period.
    const uint64_t seenGeneration = loopGeneration_.load();
    const auto deadline = std::min<SC::time_point>(windowStart + windowPeriod(), nextEviction);
    if (loopCv_.wait_until(lock, stop, deadline, [&] { return loopGeneration_.load() != seenGeneration; })) {
      continue;  // the settings changed: compute the deadline again
    }
    if (stop.stop_requested()) break;
    const auto t = SC::now();
    lock.unlock();
    try {
      if (const auto period = windowPeriod(); t >= windowStart + period) {
        windowStart += period;
        if (windowStart + period <= t) windowStart = t;
        processWindow();
      }
      if (t >= nextEviction) {
        nextEviction = t + evictionPeriod;
        evictStaleEntries();
      }
    } catch (const std::exception& e) {
      logger_.Error("Detection window failed", {logging::Err(e)});
    }
    lock.lock();
  }
}

// ---- flows and the fast path -----------------------------------------------

void Engine::SetDetectionScope(std::shared_ptr<ipfix::NetworkMatcher> networks,
                               std::shared_ptr<ipfix::NetworkMatcher> protectedNets) {
  scopeNetworks_.store(std::move(networks));
  scopeProtected_.store(std::move(protectedNets));
}

void Engine::HandleFlows(ipfix::FlowBatch flows, size_t shard, std::span<const uint32_t> messageEnds) {
  DetectionScope scope;
  const DetectionScope* scoped = nullptr;
  if (auto nets = scopeNetworks_.load()) {
    scope.networks = nets->Load();
    if (auto prot = scopeProtected_.load()) scope.protectedNets = prot->Load();
    if (scope.networks->Count() != 0) scoped = &scope;
  }
  if (flows.empty()) return;
  auto fd = fastDetector_.load();
  FoldShard& sh = folds_.at(shard);
  if (!fd || messageEnds.size() <= 1) {
    std::vector<FastDetectResult> results;
    Instant at{};
    {
      base::MutexLock lock(&sh.mu);
      sh.fold.Fold(flows, scoped);
      aggregator_.AddFold(sh.fold, shard);
      if (!fd) return;
      at = now();
      results = fd->Analyze(sh.fold, at.wall);
    }
    for (auto& r : results) handleFastDetection(r, at);
    return;
  }
  // The fast path judges each message: one fold per message serves both.
  uint32_t begin = 0;
  for (const uint32_t end : messageEnds) {
    if (end <= begin || end > flows.size()) continue;
    std::vector<FastDetectResult> results;
    Instant at{};
    {
      base::MutexLock lock(&sh.mu);
      sh.fold.Fold(flows.subspan(begin, end - begin), scoped);
      aggregator_.AddFold(sh.fold, shard);
      at = now();
      results = fd->Analyze(sh.fold, at.wall);
    }
    begin = end;
    for (auto& r : results) handleFastDetection(r, at);
  }
}

void Engine::handleFastDetection(FastDetectResult& r, Instant at) {
  if (at.steady - startedAt_ < kFastHoldOff) return;
  base::MutexLock lock(&mu_);
  if (auto c = cooldowns_.find(r.Key); c != cooldowns_.end()) {
    if (at.steady < c->second.end) return;
    cooldowns_.erase(c);
  }
  if (auto t = fastLastTrigger_.find(r.Key); t != fastLastTrigger_.end() && at.steady - t->second < kFastDebounce) {
    return;
  }
  fastLastTrigger_[r.Key] = at.steady;

  const uint64_t bps = r.Octets > UINT64_MAX / 8 ? UINT64_MAX : 8 * r.Octets;
  if (auto it = activeAttacks_.find(r.Key); it != activeAttacks_.end()) {
    models::Attack& a = it->second.attack;
    a.PeakPPS = std::max(a.PeakPPS, r.Packets);
    a.PeakBPS = std::max(a.PeakBPS, bps);
    a.CurrentPPS = r.Packets;
    a.CurrentBPS = bps;
    a.UniqueSourceIPs = r.UniqueSrcs;
    a.TopSources = std::move(r.TopSources);
    a.UpdatedAt = at.wall;
    it->second.updatedSteady = at.steady;
    return;
  }

  models::Attack a;
  a.ID = base::NewUUID();
  a.TargetIP = r.Key.IP;
  a.Direction = attackDirection(r.Key.Direction);
  a.AttackType = TypeOfVectors(r.Vectors);
  a.Status = models::AttackStatusActive;
  a.PeakPPS = a.CurrentPPS = r.Packets;
  a.PeakBPS = a.CurrentBPS = bps;
  a.UniqueSourceIPs = r.UniqueSrcs;
  a.TopSources = std::move(r.TopSources);
  a.Vectors = std::move(r.Vectors);
  a.ZScorePackets = a.ZScoreComposite = r.Multiplier;
  a.Confidence = 0;
  a.DetectedAt = a.UpdatedAt = at.wall;

  a.BaselineBefore = baselineText(baselines_, r.Key, nullptr);
  auto& entry = activeAttacks_[r.Key];
  entry = ActiveAttack{std::move(a), at.steady};
  baselines_.SetAttackState(r.Key, true);
  pendingAttacks_.erase(r.Key);
  releaseHoldLocked(r.Key);
  logger_.Warn("FAST PATH: Attack detected",
               {logging::String("target_ip", r.Key.IP), logging::String("direction", DirectionText(r.Key.Direction)),
                logging::String("reason", r.Reason), logging::Float("multiplier", r.Multiplier),
                logging::Uint("pps", r.Packets)});
  invoke(onAttackDetected_, entry.attack, "attack_detected");
}

// ---- windows ---------------------------------------------------------------

void Engine::processWindow() {
  auto cfg = cfg_.load();
  auto snapshots = aggregator_.Flush();
  absl::flat_hash_map<TrafficKey, bool> seen;
  seen.reserve(snapshots.size());
  for (const auto& s : snapshots) seen.emplace(s.Key, true);
  for (auto& s : snapshots) processSnapshot(std::move(s), *cfg);
  baselines_.EndWindow();
  endWatchedWindow();
  const Instant at = now();
  checkAttackEnds(seen, at);
  settleHolds(at);
}

void Engine::processSnapshot(TrafficSnapshot snap, const config::DetectionConfig& cfg) {
  if (auto c = trafficClassifier_.load()) c->Observe(snap);

  Verdict v;
  const double d = windowDuration(snap, cfg);
  v.rates = WindowRates{static_cast<double>(snap.TotalPackets) / d, static_cast<double>(snap.TotalOctets) / d,
                        static_cast<double>(snap.UniqueCounterpartIPs), snap.AvgPacketSize};
  const WindowRates& r = v.rates;
  if (applyRules(snap, r, cfg)) return;
  const TrafficKey key = snap.Key;
  const KeyThresholds t = thresholdsFor(key, cfg);
  v.alpha = t.alpha;
  if (anyHold_.load(std::memory_order_relaxed)) noteHeldWindow(key, r.packets, t.minPPS);

  // An inbound window at or above the minimum rate to an address that has
  // learned nothing, in a prefix watched for the whole warm-up, is a flood
  // to an address known to carry nothing: it is judged at once against a
  // quiet baseline, and a window judged anomalous is not learned (see
  // LearnBounded), so the flood never becomes the address's normal. The
  // address is looked up only for such windows.
  const bool inboundFlood =
      static_cast<uint8_t>(key.Direction) == 0 && ToUnsigned(r.packets) >= std::max<uint64_t>(t.minPPS, 1);
  std::optional<bool> warmed;
  auto inWarmedPrefix = [&] {
    if (!warmed) warmed = warmedAddress(key.IP);
    return *warmed;
  };

  // A key seen in one window only (a spoofed address, say) learns nothing
  // and is not judged: a baseline starts at its second window.
  if (!baselines_.Admit(key) && !(inboundFlood && inWarmedPrefix())) return;

  // The window is scored against the baseline as it stood before this
  // window: scoring against a baseline that already holds the window caps
  // every z-score near sqrt((1-alpha)/alpha). For the same reason a window
  // judged anomalous (pending, or ignored in the cooldown after an end) is
  // learned only bounded below, as an active attack's windows are by the
  // tracker: learning the first window of a flood at full weight would cap
  // the next one and it would never be promoted, while bounded learning
  // still absorbs a lasting legitimate rise over time. In the cooldown
  // after a dismissal the window is learned in full.
  const Baseline after =
      baselines_.UpdateWithAlpha(key, r.packets, r.octets, r.uniqueCounters, r.avgPacketSize, t.alpha, &v.before);
  auto temporal = temporalTracker_.load();
  if (temporal) temporal->Update(key, r.packets, r.octets);

  // A full table stores nothing for a new key, which is then not judged.
  const bool stored = after.PacketRate.Samples > 0 || after.UnderAttack;
  v.quiet = inboundFlood && v.before.PacketRate.Samples == 0 && stored && inWarmedPrefix();

  const int64_t earlyMin = cfg.EarlyDetectMinSamples < 1 ? 6 : cfg.EarlyDetectMinSamples;
  if (!v.quiet && after.PacketRate.Samples < earlyMin) return;

  if (v.quiet) {
    v.quietReference = QuietBaseline(t.minPPS, r.avgPacketSize);
    v.quietReference.PacketRate.Samples = v.quietReference.OctetRate.Samples = std::max<int64_t>(t.minSamples, 1);
    v.quietReference.UniqueCounters.Samples = v.quietReference.AvgPacketSize.Samples =
        v.quietReference.PacketRate.Samples;
  }
  const Baseline& reference = v.quiet ? v.quietReference : v.before;
  v.scores = ScoreAnomaly(reference, r.packets, r.octets, r.uniqueCounters, r.avgPacketSize);

  if (ToUnsigned(r.packets) < t.minPPS) {
    base::MutexLock lock(&mu_);
    pendingAttacks_.erase(key);
    return;
  }

  const int64_t learned = v.quiet ? 0 : after.PacketRate.Samples;
  double threshold = learned >= t.minSamples ? t.z : t.z * 1.5;
  if (temporal) threshold = temporal->AdjustThreshold(key, threshold);
  v.anomalous = v.scores.IsAnomaly(threshold);
  v.learnBounded = v.anomalous && !after.UnderAttack;
  settleWindow(std::move(snap), key, v, cfg);
}

// The steps of processSnapshot are inline so that the compiler may fold them
// back into the per-key path; only this file calls them.
inline bool Engine::applyRules(TrafficSnapshot& snap, const WindowRates& rates, const config::DetectionConfig& cfg) {
  auto rules = ruleEnforcer_.load();
  if (!rules) return false;
  auto res = rules->Evaluate(snap.Key);
  if (!res) return false;
  if (auto* hits = rules->HitCounter(); hits && !res->MatchedRuleID.empty()) {
    hits->RecordMatch(res->MatchedRuleID, snap.TotalPackets, snap.TotalOctets);
  }
  if (res->Action == "allow") return true;
  if (res->Action == "block" && res->CustomPPSThr > 0 && ToUnsigned(rates.packets) >= res->CustomPPSThr) {
    AnomalyScores forced;
    forced.PacketRateZ = 5;
    forced.Composite = 5;
    base::MutexLock lock(&mu_);
    handleAnomaly(std::move(snap), forced, rates.packets, rates.octets, cfg, now(), nullptr);
    return true;
  }
  return false;
}

inline bool Engine::warmedAddress(const std::string& ip) const {
  const auto v4 = netutil::ParseIPv4(ip);
  return v4 && watch_.Warmed(*v4);
}

void Engine::endWatchedWindow() {
  auto nets = scopeNetworks_.load();
  auto prot = scopeProtected_.load();
  watch_.EndWindow(nets ? nets->Load() : nullptr, prot ? prot->Load() : nullptr);
}

inline Engine::KeyThresholds Engine::thresholdsFor(const TrafficKey& key, const config::DetectionConfig& cfg) const {
  if (auto profiles = serviceProfiles_.load()) {
    const ResolvedProfile p = profiles->GetProfileForIP(key.IP);
    return {p.BaselineAlpha, p.MinBaselineSamples, p.MinPacketRate, p.PacketRateZ};
  }
  return {cfg.BaselineAlpha, cfg.MinBaselineSamples, cfg.MinPacketRate, cfg.PacketRateZ};
}

// Under mu_: a key in its cooldown is not judged again until it ends; an
// anomaly goes on to the pending and active attacks, a calm window clears
// the key's pending one.
inline void Engine::settleWindow(TrafficSnapshot&& snap, const TrafficKey& key, const Verdict& v,
                                 const config::DetectionConfig& cfg) {
  const Instant at = now();
  base::MutexLock lock(&mu_);
  // A frozen baseline that has learned nothing, without an attack, is a
  // held target's: it carried the flood it is held for, so it is no quiet
  // address, and it is not judged.
  if (v.quiet && v.before.UnderAttack && !activeAttacks_.contains(key)) return;
  if (auto c = cooldowns_.find(key); c != cooldowns_.end()) {
    if (at.steady < c->second.end) {
      if (v.learnBounded && !c->second.dismissed) learnBounded(key, v);
      return;
    }
    cooldowns_.erase(c);
  }
  if (v.anomalous) {
    if (v.learnBounded) learnBounded(key, v);
    handleAnomaly(std::move(snap), v.scores, v.rates.packets, v.rates.octets, cfg, at,
                  v.quiet ? &v.quietReference : nullptr);
  } else {
    pendingAttacks_.erase(key);
  }
}

inline void Engine::learnBounded(const TrafficKey& key, const Verdict& v) {
  const WindowRates& r = v.rates;
  baselines_.LearnBounded(key, v.before, r.packets, r.octets, r.uniqueCounters, r.avgPacketSize, v.alpha);
}

void Engine::handleAnomaly(TrafficSnapshot&& snap, const AnomalyScores& scores, double packetRate, double octetRate,
                           const config::DetectionConfig& cfg, Instant at, const Baseline* quiet) {
  const TrafficKey key = snap.Key;
  if (auto it = activeAttacks_.find(key); it != activeAttacks_.end()) {
    models::Attack& a = it->second.attack;
    const uint64_t pps = ToUnsigned(packetRate);
    const uint64_t bps = ToUnsigned(8 * octetRate);
    a.CurrentPPS = pps;
    a.CurrentBPS = bps;
    a.PeakPPS = std::max(a.PeakPPS, pps);
    a.PeakBPS = std::max(a.PeakBPS, bps);
    a.UniqueSourceIPs = snap.UniqueCounterpartIPs;
    a.TopSources = snap.TopCounterpartIPs;
    a.ZScorePackets = scores.PacketRateZ;
    a.ZScoreOctets = scores.OctetRateZ;
    a.ZScoreSources = scores.SourceCountZ;
    a.ZScoreComposite = scores.Composite;
    a.UpdatedAt = at.wall;
    it->second.updatedSteady = at.steady;
    if (static_cast<uint8_t>(key.Direction) == 0) {
      auto fresh = classifyInboundVectors(snap, at.wall);
      if (!fresh.empty()) {
        a.Vectors = mergeVectors(a.Vectors, fresh);
        a.AttackType = TypeOfVectors(a.Vectors);
      }
    }
    invoke(onAttackUpdated_, a, "attack_updated");
    return;
  }

  if (auto p = pendingAttacks_.find(key); p != pendingAttacks_.end()) {
    PendingAttack& pending = p->second;
    // Compared in seconds: the setting converted to nanoseconds could overflow.
    if (base::ToSeconds(at.steady - pending.firstSeenSteady) < static_cast<double>(cfg.MinDuration)) {
      pending.scores = scores;
      pending.snapshot = std::move(snap);
      return;
    }
    const base::Time detectedAt = pending.firstSeen;
    pendingAttacks_.erase(p);
    models::Attack attack = promoteAttack(snap, scores, packetRate, octetRate, detectedAt, at);
    attack.BaselineBefore = baselineText(baselines_, key, quiet);
    auto& entry = activeAttacks_[key];
    entry = ActiveAttack{std::move(attack), at.steady};
    baselines_.SetAttackState(key, true);
    releaseHoldLocked(key);
    logger_.Warn("Attack detected",
                 {logging::String("target_ip", key.IP), logging::String("direction", DirectionText(key.Direction)),
                  logging::String("type", entry.attack.AttackType), logging::Uint("pps", entry.attack.CurrentPPS),
                  logging::Float("z_score", scores.Composite)});
    invoke(onAttackDetected_, entry.attack, "attack_detected");
    return;
  }

  pendingAttacks_[key] = PendingAttack{key, scores, std::move(snap), at.wall, at.steady};
}

models::Attack Engine::promoteAttack(const TrafficSnapshot& snap, const AnomalyScores& scores, double packetRate,
                                     double octetRate, base::Time detectedAt, Instant at) {
  const TrafficKey& key = snap.Key;
  const uint64_t pps = ToUnsigned(packetRate);
  const uint64_t bps = ToUnsigned(8 * octetRate);
  const bool inbound = static_cast<uint8_t>(key.Direction) != 1;
  std::vector<models::AttackVector> vectors;
  std::string type;
  if (inbound) {
    vectors = classifyInboundVectors(snap, at.wall);
    type = TypeOfVectors(vectors);
  } else {
    type = ClassifyAttack(snap, scores);
  }

  bool ruleMatch = false;
  if (auto rules = ruleEnforcer_.load()) ruleMatch = rules->Evaluate(key).has_value();
  auto reputation = reputationTracker_.load();
  auto patterns = patternMatcher_.load();
  const double reputationScore = reputation ? 250 * (1 - reputation->ThresholdMultiplier(snap.TopCounterpartIPs)) : 0;
  const double patternScore = patterns ? patterns->Match(snap) : 0;
  const ConfidenceScore confidence = ComputeConfidence(scores.Composite, ruleMatch, reputationScore, 0, patternScore);
  if (reputation) reputation->RecordAttackSources(snap.TopCounterpartIPs, scores.Composite);
  if (patterns) patterns->LearnFromSnapshot(snap);

  models::Attack a;
  a.ID = base::NewUUID();
  a.TargetIP = key.IP;
  a.Direction = attackDirection(key.Direction);
  a.AttackType = std::move(type);
  a.Status = models::AttackStatusActive;
  a.PeakPPS = a.CurrentPPS = pps;
  a.PeakBPS = a.CurrentBPS = bps;
  a.UniqueSourceIPs = snap.UniqueCounterpartIPs;
  a.TopSources = snap.TopCounterpartIPs;
  a.Vectors = std::move(vectors);
  a.ZScorePackets = scores.PacketRateZ;
  a.ZScoreOctets = scores.OctetRateZ;
  a.ZScoreSources = scores.SourceCountZ;
  a.ZScoreComposite = scores.Composite;
  a.Confidence = confidence.Total;
  a.DetectedAt = detectedAt;
  a.UpdatedAt = at.wall;
  return a;
}

void Engine::checkAttackEnds(const absl::flat_hash_map<TrafficKey, bool>& seen, Instant at) {
  base::MutexLock lock(&mu_);
  // An attack ends once its last anomalous window is 30 s old, whether or
  // not the address still has (normal) traffic.
  std::vector<TrafficKey> ending;
  for (const auto& [key, entry] : activeAttacks_) {
    if (at.steady - entry.updatedSteady >= kEndAfter) ending.push_back(key);
  }
  for (const auto& key : ending) endAttack(key, at);
  // A pending run needs consecutive anomalous windows: a window without
  // traffic for the key ends it.
  for (auto it = pendingAttacks_.begin(); it != pendingAttacks_.end();) {
    auto cur = it++;
    if (!seen.contains(cur->first)) pendingAttacks_.erase(cur);
  }
}

void Engine::endAttack(const TrafficKey& key, Instant at) {
  auto it = activeAttacks_.find(key);
  if (it == activeAttacks_.end()) return;
  models::Attack a = std::move(it->second.attack);
  activeAttacks_.erase(it);
  a.Status = models::AttackStatusEnded;
  a.EndedAt = at.wall;
  a.CurrentPPS = 0;
  a.CurrentBPS = 0;
  a.UpdatedAt = at.wall;
  baselines_.SetAttackState(key, false);
  cooldowns_[key] = Cooldown{at.steady + kEndCooldown, false};
  logger_.Info("Attack ended",
               {logging::String("target_ip", key.IP), logging::String("direction", DirectionText(key.Direction)),
                logging::String("duration", base::FormatDuration(*a.EndedAt - a.DetectedAt))});
  invoke(onAttackEnded_, a, "attack_ended");
}

// ---- operator operations ---------------------------------------------------

std::vector<models::Attack> Engine::ActiveAttacks() const {
  checkNotInCallback("ActiveAttacks");
  base::ReaderMutexLock lock(&mu_);
  std::vector<models::Attack> out;
  out.reserve(activeAttacks_.size());
  for (const auto& [k, e] : activeAttacks_) out.push_back(e.attack);
  return out;
}

int64_t Engine::ActiveAttackCount() const {
  checkNotInCallback("ActiveAttackCount");
  base::ReaderMutexLock lock(&mu_);
  return static_cast<int64_t>(activeAttacks_.size());
}

bool Engine::SetMitigationID(const models::Attack& attack) {
  checkNotInCallback("SetMitigationID");
  base::MutexLock lock(&mu_);
  const TrafficKey key{attack.TargetIP, attack.Direction == models::AttackDirectionOutbound
                                            ? ipfix::FlowDirection::Outbound
                                            : ipfix::FlowDirection::Inbound};
  auto it = activeAttacks_.find(key);
  if (it == activeAttacks_.end() || it->second.attack.ID != attack.ID) return false;
  it->second.attack.MitigationID = attack.MitigationID;
  return true;
}

void Engine::DismissAttack(const std::string& targetIP, const std::string& direction) {
  checkNotInCallback("DismissAttack");
  base::MutexLock lock(&mu_);
  const TrafficKey key{targetIP,
                       direction == "outbound" ? ipfix::FlowDirection::Outbound : ipfix::FlowDirection::Inbound};
  if (auto it = activeAttacks_.find(key); it != activeAttacks_.end()) {
    activeAttacks_.erase(it);
    baselines_.SetAttackState(key, false);
    cooldowns_[key] = Cooldown{clock_.SteadyNow() + kDismissCooldown, true};
    logger_.Info("Attack dismissed via UI",
                 {logging::String("target_ip", targetIP), logging::String("direction", direction)});
  }
  pendingAttacks_.erase(key);
}

void Engine::UpdateConfig(const config::DetectionConfig& settings) {
  checkNotInCallback("UpdateConfig");
  base::MutexLock lock(&mu_);
  cfg_.store(std::make_shared<const config::DetectionConfig>(settings));
  fastDetector_.store(settings.FastDetectEnabled ? buildFastDetector(settings) : nullptr);
  loopGeneration_.fetch_add(1);
  {
    std::lock_guard loopLock(loopMu_);
    loopCv_.notify_all();
  }
  logger_.Info(
      "Detection config updated",
      {logging::Float("z_threshold", settings.PacketRateZ), logging::Uint("min_pps", settings.MinPacketRate),
       logging::Bool("auto_mitigate", settings.AutoMitigate), logging::Bool("fast_detect", settings.FastDetectEnabled),
       logging::Int("window_sec", settings.AggregationWindow)});
}

void Engine::evictStaleEntries() {
  const int64_t baselinesEvicted = baselines_.EvictStale();
  auto temporal = temporalTracker_.load();
  auto classifier = trafficClassifier_.load();
  const int64_t temporalEvicted = temporal ? temporal->EvictStale() : 0;
  const int64_t classifierEvicted = classifier ? classifier->EvictStale() : 0;

  int64_t cooldownsCleaned = 0;
  int64_t triggersCleaned = 0;
  {
    base::MutexLock lock(&mu_);
    const auto t = clock_.SteadyNow();
    for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
      auto cur = it++;
      if (cur->second.end < t) {
        cooldowns_.erase(cur);
        ++cooldownsCleaned;
      }
    }
    for (auto it = fastLastTrigger_.begin(); it != fastLastTrigger_.end();) {
      auto cur = it++;
      if (t - cur->second > kFastTriggerMaxAge) {
        fastLastTrigger_.erase(cur);
        ++triggersCleaned;
      }
    }
  }
  if (baselinesEvicted == 0 && temporalEvicted == 0 && classifierEvicted == 0 && cooldownsCleaned == 0 &&
      triggersCleaned == 0) {
    return;
  }
  const auto [total, mature] = baselines_.Stats();
  logger_.Info(
      "Evicted stale tracker entries",
      {logging::Int("baselines_evicted", baselinesEvicted), logging::Int("temporal_evicted", temporalEvicted),
       logging::Int("cooldowns_cleaned", cooldownsCleaned), logging::Int("fast_triggers_cleaned", triggersCleaned),
       logging::Int("baselines_total", total), logging::Int("baselines_mature", mature),
       logging::Int("temporal_total", temporal ? temporal->Len() : 0)});
}

namespace {

void copyLiveFigures(const models::Attack& live, models::Attack& shown) {
  shown.AttackType = live.AttackType;
  shown.PeakPPS = live.PeakPPS;
  shown.PeakBPS = live.PeakBPS;
  shown.CurrentPPS = live.CurrentPPS;
  shown.CurrentBPS = live.CurrentBPS;
  shown.UniqueSourceIPs = live.UniqueSourceIPs;
  shown.TopSources = live.TopSources;
  shown.Vectors = live.Vectors;
  shown.ZScorePackets = live.ZScorePackets;
  shown.ZScoreOctets = live.ZScoreOctets;
  shown.ZScoreSources = live.ZScoreSources;
  shown.ZScoreComposite = live.ZScoreComposite;
  shown.Confidence = live.Confidence;
  if (shown.MitigationID.empty()) shown.MitigationID = live.MitigationID;
  shown.UpdatedAt = std::max(shown.UpdatedAt, live.UpdatedAt);
}

}  // namespace

void ShowLiveFigures(const Engine* engine, std::vector<models::Attack>& attacks) {
  if (engine == nullptr) return;
  const bool anyActive = std::any_of(attacks.begin(), attacks.end(),
                                     [](const models::Attack& a) { return a.Status == models::AttackStatusActive; });
  if (!anyActive) return;
  absl::flat_hash_map<std::string, models::Attack> live;
  for (auto& a : engine->ActiveAttacks()) {
    std::string id = a.ID;
    live.emplace(std::move(id), std::move(a));
  }
  for (auto& a : attacks) {
    if (a.Status != models::AttackStatusActive) continue;
    if (auto it = live.find(a.ID); it != live.end()) copyLiveFigures(it->second, a);
  }
}

void ShowLiveFigures(const Engine* engine, models::Attack& attack) {
  std::vector<models::Attack> one{std::move(attack)};
  ShowLiveFigures(engine, one);
  attack = std::move(one.front());
}

}  // namespace torvane::detection
