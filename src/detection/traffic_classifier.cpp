#include "detection/traffic_classifier.h"

#include <mutex>

#include "storage/traffic_signatures_db.h"

namespace torvane::detection {

namespace {

constexpr double kDropBelow = 0.001;

// Moves one smoothed table towards the window's shares: keys absent from
// the window decay (and leave below 0.001), the window's keys blend in.
template <typename Dist, typename Counts>
void blend(Dist& dist, const Counts& counts, double total, double alpha) {
  for (auto it = dist.begin(); it != dist.end();) {
    auto cur = it++;
    if (counts.contains(cur->first)) continue;
    cur->second *= 1 - alpha;
    if (cur->second < kDropBelow) dist.erase(cur);
  }
  for (const auto& [k, packets] : counts) {
    const double share = static_cast<double>(packets) / total;
    auto [it, fresh] = dist.try_emplace(k, 0.0);
    it->second = alpha * share + (1 - alpha) * it->second;
  }
}

}  // namespace

base::Json Classification::ToJson() const {
  base::Json j = base::Json::object();
  j["ip"] = IP;
  j["service_type"] = ServiceType;
  j["signature_name"] = SignatureName;
  j["confidence"] = base::RealOrZero(Confidence);
  if (!Reasoning.empty()) j["reasoning"] = Reasoning;
  j["source"] = Source;
  return j;
}

TrafficClassifier::TrafficClassifier(logging::Logger logger, base::Clock& clock, size_t maxEntries)
    : logger_(std::move(logger)), clock_(clock), maxEntries_(maxEntries) {
  for (auto& s : BuiltInSignatures()) signatures_.push_back(std::make_shared<const ServiceSignature>(std::move(s)));
}

void TrafficClassifier::LoadFromStore(storage::TrafficSignatureStorer& store) {
  std::vector<models::TrafficSignatureRecord> records;
  try {
    records = store.List();
  } catch (const std::exception& e) {
    logger_.Warn("Failed to load custom signatures from DB", {logging::Err(e)});
    return;
  }
  int64_t loaded = 0;
  for (const auto& r : records) {
    ServiceSignature s;
    try {
      s = signatureFromRecord(r);
    } catch (const std::exception& e) {
      logger_.Debug("Skipping invalid stored signature", {logging::String("name", r.Name), logging::Err(e)});
      continue;
    }
    AddSignature(std::move(s));
    ++loaded;
  }
  if (loaded > 0) logger_.Info("Loaded custom signatures from DB", {logging::Int("count", loaded)});
}

void TrafficClassifier::AddSignature(ServiceSignature sig) {
  auto ptr = std::make_shared<const ServiceSignature>(std::move(sig));
  base::MutexLock lock(&mu_);
  for (auto& s : signatures_) {
    if (s->Name == ptr->Name) {
      s = std::move(ptr);
      return;
    }
  }
  signatures_.push_back(std::move(ptr));
}

void TrafficClassifier::Observe(const TrafficSnapshot& snap) {
  if (snap.TotalPackets == 0) return;
  const double total = static_cast<double>(snap.TotalPackets);
  const base::Time now = clock_.Now();
  base::MutexLock lock(&mu_);
  auto it = fingerprints_.find(snap.Key.IP);
  if (it == fingerprints_.end()) {
    if (fingerprints_.size() >= maxEntries_) return;
    it = fingerprints_.try_emplace(snap.Key.IP).first;
    it->second.IP = snap.Key.IP;
  }
  TrafficFingerprint& fp = it->second;
  const double alpha = fp.Samples == 0 ? 1.0 : kAlpha;
  blend(fp.PortDist, snap.PortDistribution, total, alpha);
  blend(fp.SrcPortDist, snap.SrcPortDistribution, total, alpha);
  blend(fp.ProtocolDist, snap.ProtocolDistribution, total, alpha);
  if (!snap.TCPFlagDistribution.empty()) blend(fp.TCPFlagDist, snap.TCPFlagDistribution, total, alpha);
  fp.AvgPacketSize = alpha * snap.AvgPacketSize + (1 - alpha) * fp.AvgPacketSize;
  fp.AvgSrcCount = alpha * static_cast<double>(snap.UniqueCounterpartIPs) + (1 - alpha) * fp.AvgSrcCount;
  fp.Samples++;
  fp.LastUpdated = now;
}

int64_t TrafficClassifier::EvictStale() {
  const base::Time cutoff = clock_.Now() - kMaxIdleTime;
  base::MutexLock lock(&mu_);
  int64_t evicted = 0;
  for (auto it = fingerprints_.begin(); it != fingerprints_.end();) {
    auto cur = it++;
    if (cur->second.LastUpdated < cutoff) {
      fingerprints_.erase(cur);
      ++evicted;
    }
  }
  return evicted;
}

std::pair<std::vector<TrafficFingerprint>, std::vector<SignaturePtr>> TrafficClassifier::matureCopies() const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<TrafficFingerprint> fps;
  for (const auto& [ip, fp] : fingerprints_) {
    if (fp.Samples >= kMinSamples) fps.push_back(fp);
  }
  return {std::move(fps), signatures_};
}

std::vector<Classification> TrafficClassifier::ClassifyAll() const {
  auto [fps, sigs] = matureCopies();
  std::vector<Classification> out;
  for (const auto& fp : fps) {
    if (auto m = MatchAllSignatures(sigs, &fp)) {
      out.push_back(Classification{fp.IP, m->ServiceType, m->Name, m->Confidence, "", "signature"});
    }
  }
  return out;
}

std::vector<TrafficFingerprint> TrafficClassifier::GetUnclassified(int limit) const {
  auto [fps, sigs] = matureCopies();
  const size_t max = limit < 1 ? 1 : static_cast<size_t>(limit);
  std::vector<TrafficFingerprint> out;
  for (auto& fp : fps) {
    if (out.size() >= max) break;
    if (!MatchAllSignatures(sigs, &fp)) out.push_back(std::move(fp));
  }
  return out;
}

std::optional<TrafficFingerprint> TrafficClassifier::GetFingerprint(const std::string& ip) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = fingerprints_.find(ip);
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second;
}

std::vector<SignaturePtr> TrafficClassifier::Signatures() const {
  base::ReaderMutexLock lock(&mu_);
  return signatures_;
}

ClassifierStats TrafficClassifier::Stats() const {
  base::ReaderMutexLock lock(&mu_);
  ClassifierStats s;
  s.Fingerprints = static_cast<int64_t>(fingerprints_.size());
  for (const auto& [ip, fp] : fingerprints_) {
    if (fp.Samples >= kMinSamples) ++s.Mature;
  }
  s.Signatures = static_cast<int64_t>(signatures_.size());
  return s;
}

}  // namespace torvane::detection
