#include "detection/baseline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace torvane::detection {

namespace {

void learn(BaselineMetrics& m, double x, double a) {
  const double d = x - m.Mean;
  m.Mean = a * x + (1 - a) * m.Mean;
  m.Variance = (1 - a) * (m.Variance + a * d * d);
}

void countSample(BaselineMetrics& m) {
  // Imported counts come from other nodes and files: never overflow.
  if (m.Samples < std::numeric_limits<int64_t>::max()) ++m.Samples;
}

void updateMetric(BaselineMetrics& m, double x, double a) {
  if (m.Samples == 0) {
    m.Mean = x;
    m.Variance = 0;
  } else {
    learn(m, x, a);
  }
  countSample(m);
}

// x clipped to mean +/- one learned spread (see kClipSpreads).
double clipped(const BaselineMetrics& m, double x) {
  const double s = kClipSpreads * std::max(std::sqrt(std::max(m.Variance, 0.0)), kClipFloor * std::fabs(m.Mean));
  if (!std::isfinite(s) || !std::isfinite(m.Mean)) return m.Mean;
  return std::clamp(x, m.Mean - s, m.Mean + s);
}

// With nothing learned yet there is nothing to bound the window by: a
// metric without samples keeps its zero state.
void learnBounded(BaselineMetrics& m, double x, double a) {
  if (m.Samples == 0) return;
  learn(m, clipped(m, x), a);
}

}  // namespace

BaselineTracker::BaselineTracker(double alpha, int64_t minSamples, base::Clock& clock)
    : alpha_(alpha), minSamples_(minSamples), clock_(clock) {}

Baseline BaselineTracker::UpdateWithAlpha(const TrafficKey& key, double packetRate, double octetRate,
                                          double uniqueCounters, double avgPacketSize, double alpha, Baseline* before) {
  base::MutexLock lock(&mu_);
  const auto now = clock_.SteadyNow();
  auto it = baselines_.find(key);
  if (it == baselines_.end()) {
    if (baselines_.size() >= kMaxEntries) {
      if (before) *before = Baseline{};
      return Baseline{};
    }
    it = baselines_.emplace(key, Baseline{}).first;
  }
  lastSeen_[key] = now;
  Baseline& b = it->second;
  if (before) *before = b;

  const double a = effectiveAlpha(alpha, b.PacketRate.Samples);
  if (b.UnderAttack) {
    // An attack's windows are learned bounded, so a lasting legitimate
    // rise taken for an attack is absorbed and the attack can end.
    if (b.PacketRate.Samples == 0) return b;
    learnBounded(b.PacketRate, packetRate, a);
    learnBounded(b.OctetRate, octetRate, a);
    learnBounded(b.UniqueCounters, uniqueCounters, a);
    learnBounded(b.AvgPacketSize, avgPacketSize, a);
    countSample(b.PacketRate);
    countSample(b.OctetRate);
    countSample(b.UniqueCounters);
    countSample(b.AvgPacketSize);
    return b;
  }
  updateMetric(b.PacketRate, packetRate, a);
  updateMetric(b.OctetRate, octetRate, a);
  updateMetric(b.UniqueCounters, uniqueCounters, a);
  updateMetric(b.AvgPacketSize, avgPacketSize, a);
  return b;
}

double BaselineTracker::effectiveAlpha(double alpha, int64_t samples) const {
  // A negative imported count would push the rate past 0.5.
  const int64_t n = std::max<int64_t>(0, samples);
  if (minSamples_ > 0 && n < minSamples_) {
    return alpha + (0.5 - alpha) * (1.0 - static_cast<double>(n) / static_cast<double>(minSamples_));
  }
  return alpha;
}

void BaselineTracker::LearnBounded(const TrafficKey& key, const Baseline& before, double packetRate, double octetRate,
                                   double uniqueCounters, double avgPacketSize, double alpha) {
  base::MutexLock lock(&mu_);
  auto it = baselines_.find(key);
  if (it == baselines_.end()) return;
  Baseline& b = it->second;
  if (before.PacketRate.Samples == 0) {
    // A key with nothing learned keeps nothing of a window judged
    // anomalous, so a key known to carry nothing stays known quiet.
    const bool underAttack = b.UnderAttack;
    b = before;
    b.UnderAttack = underAttack;
    return;
  }
  const double a = effectiveAlpha(alpha, before.PacketRate.Samples);
  auto relearn = [a](BaselineMetrics& m, const BaselineMetrics& old, double x) {
    if (old.Samples == 0) return;  // a first sample has nothing to be bounded by
    BaselineMetrics bounded = old;
    learnBounded(bounded, x, a);
    m.Mean = bounded.Mean;
    m.Variance = bounded.Variance;
  };
  relearn(b.PacketRate, before.PacketRate, packetRate);
  relearn(b.OctetRate, before.OctetRate, octetRate);
  relearn(b.UniqueCounters, before.UniqueCounters, uniqueCounters);
  relearn(b.AvgPacketSize, before.AvgPacketSize, avgPacketSize);
}

std::optional<Baseline> BaselineTracker::Get(const TrafficKey& key) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = baselines_.find(key);
  if (it == baselines_.end()) return std::nullopt;
  return it->second;
}

void BaselineTracker::SetAttackState(const TrafficKey& key, bool underAttack) {
  base::MutexLock lock(&mu_);
  if (auto it = baselines_.find(key); it != baselines_.end()) it->second.UnderAttack = underAttack;
}

void BaselineTracker::Freeze(const TrafficKey& key) {
  base::MutexLock lock(&mu_);
  auto it = baselines_.find(key);
  if (it == baselines_.end()) {
    if (baselines_.size() >= kMaxEntries) return;
    it = baselines_.emplace(key, Baseline{}).first;
    lastSeen_.try_emplace(key, clock_.SteadyNow());  // ages out once thawed
  }
  it->second.UnderAttack = true;
}

bool BaselineTracker::Restore(const TrafficKey& key, const Baseline& b) {
  base::MutexLock lock(&mu_);
  auto it = baselines_.find(key);
  if (it == baselines_.end()) {
    if (baselines_.size() >= kMaxEntries) return false;
    it = baselines_.emplace(key, b).first;
    lastSeen_.try_emplace(key, clock_.SteadyNow());
  } else {
    it->second = b;
  }
  it->second.UnderAttack = true;
  return true;
}

std::pair<int64_t, int64_t> BaselineTracker::Stats() const {
  base::ReaderMutexLock lock(&mu_);
  int64_t mature = 0;
  for (const auto& [k, b] : baselines_) {
    if (b.IsMature(minSamples_)) ++mature;
  }
  return {static_cast<int64_t>(baselines_.size()), mature};
}

int64_t BaselineTracker::countDirection(uint8_t direction) const {
  base::ReaderMutexLock lock(&mu_);
  int64_t n = 0;
  for (const auto& [k, b] : baselines_) {
    if (static_cast<uint8_t>(k.Direction) == direction) ++n;
  }
  return n;
}

int64_t BaselineTracker::InboundCount() const { return countDirection(0); }
int64_t BaselineTracker::OutboundCount() const { return countDirection(1); }

int64_t BaselineTracker::EarlyDetectCount(int64_t earlyMin, int64_t matureMin) const {
  base::ReaderMutexLock lock(&mu_);
  int64_t n = 0;
  for (const auto& [k, b] : baselines_) {
    if (b.PacketRate.Samples >= earlyMin && b.PacketRate.Samples < matureMin) ++n;
  }
  return n;
}

BaselineTable BaselineTracker::ExportBaselines() const {
  base::ReaderMutexLock lock(&mu_);
  BaselineTable out = baselines_;
  for (auto& [k, b] : out) b.UnderAttack = false;
  return out;
}

int64_t BaselineTracker::ImportBaselines(const BaselineTable& table) {
  base::MutexLock lock(&mu_);
  int64_t added = 0;
  const auto now = clock_.SteadyNow();
  for (const auto& [k, b] : table) {
    if (baselines_.size() >= kMaxEntries) break;
    if (baselines_.try_emplace(k, b).second) {
      lastSeen_.try_emplace(k, now);  // ages out like a learned baseline
      ++added;
    }
  }
  return added;
}

bool BaselineTracker::Admit(const TrafficKey& key) {
  base::MutexLock lock(&mu_);
  if (baselines_.contains(key)) return true;
  if (candidates_.erase(key) != 0 || lastCandidates_.erase(key) != 0) return true;
  if (candidates_.size() < kMaxEntries) candidates_.insert(key);
  return false;
}

void BaselineTracker::EndWindow() {
  base::MutexLock lock(&mu_);
  lastCandidates_.swap(candidates_);
  candidates_.clear();
}

size_t BaselineTracker::CandidateCount() const {
  base::ReaderMutexLock lock(&mu_);
  return candidates_.size() + lastCandidates_.size();
}

int64_t BaselineTracker::EvictStale() {
  base::MutexLock lock(&mu_);
  const auto now = clock_.SteadyNow();
  int64_t evicted = 0;
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    auto cur = it++;
    if (now - cur->second <= kMaxIdleTime) continue;
    auto b = baselines_.find(cur->first);
    if (b != baselines_.end() && b->second.UnderAttack) continue;
    if (b != baselines_.end()) baselines_.erase(b);
    lastSeen_.erase(cur);
    ++evicted;
  }
  return evicted;
}

namespace {

bool validMetric(const BaselineMetrics& m) {
  return std::isfinite(m.Mean) && m.Mean >= 0 && std::isfinite(m.Variance) && m.Variance >= 0 && m.Samples >= 0;
}

base::Json metricJson(const BaselineMetrics& m) {
  base::Json j = base::Json::object();
  j["Mean"] = base::RealOrZero(m.Mean);
  j["Variance"] = base::RealOrZero(m.Variance);
  j["Samples"] = m.Samples;
  return j;
}

void readMetric(const base::Json& j, const char* key, BaselineMetrics& m) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  base::ReadDouble(*it, "Mean", m.Mean);
  base::ReadDouble(*it, "Variance", m.Variance);
  base::ReadInt(*it, "Samples", m.Samples);
}

}  // namespace

bool ValidImportedBaseline(const Baseline& b) {
  return validMetric(b.PacketRate) && validMetric(b.OctetRate) && validMetric(b.UniqueCounters) &&
         validMetric(b.AvgPacketSize);
}

base::Json BaselineJson(const Baseline& b) {
  base::Json j = base::Json::object();
  j["PacketRate"] = metricJson(b.PacketRate);
  j["OctetRate"] = metricJson(b.OctetRate);
  j["UniqueCounters"] = metricJson(b.UniqueCounters);
  j["AvgPacketSize"] = metricJson(b.AvgPacketSize);
  j["UnderAttack"] = b.UnderAttack;
  return j;
}

std::optional<Baseline> BaselineFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Baseline b;
  readMetric(j, "PacketRate", b.PacketRate);
  readMetric(j, "OctetRate", b.OctetRate);
  readMetric(j, "UniqueCounters", b.UniqueCounters);
  readMetric(j, "AvgPacketSize", b.AvgPacketSize);
  base::ReadBool(j, "UnderAttack", b.UnderAttack);
  return b;
}

}  // namespace torvane::detection
