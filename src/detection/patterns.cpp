#include "detection/patterns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace torvane::detection {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

bool validShare(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

bool validImport(const AttackSignature& s) {
  if (s.TopPorts.size() > kSignatureTopPorts) return false;
  for (const auto& [k, v] : s.ProtocolDist) {
    if (!validShare(v)) return false;
  }
  for (const auto& [k, v] : s.TopPorts) {
    if (!validShare(v)) return false;
  }
  return std::isfinite(s.AvgPktSize) && s.AvgPktSize >= 0 && s.AvgPktSize <= 65535 && s.SourceCount >= 0 &&
         s.Occurrences >= 0;
}

// Map keys are written sorted as text, so equal maps give equal texts.
template <typename M>
base::Json shareMapJson(const M& m) {
  std::vector<std::pair<std::string, double>> items;
  for (const auto& [k, v] : m) items.emplace_back(std::to_string(k), v);
  std::sort(items.begin(), items.end());
  base::Json j = base::Json::object();
  for (auto& [k, v] : items) j[k] = base::RealOrZero(v);
  return j;
}

template <typename K>
bool readShareMap(const base::Json& obj, const char* key, std::map<K, double>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return true;
  for (const auto& [k, v] : it->items()) {
    if (k.empty() || k.size() > 5 || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const long n = std::stol(k);
    if (n > std::numeric_limits<K>::max()) return false;
    if (!v.is_number()) return false;
    out[static_cast<K>(n)] = v.template get<double>();
  }
  return true;
}

}  // namespace

base::Json AttackSignatureJson(const AttackSignature& s) {
  base::Json j = base::Json::object();
  j["protocol_dist"] = shareMapJson(s.ProtocolDist);
  j["top_ports"] = shareMapJson(s.TopPorts);
  j["avg_pkt_size"] = base::RealOrZero(s.AvgPktSize);
  j["source_count"] = s.SourceCount;
  j["occurrences"] = s.Occurrences;
  return j;
}

std::optional<AttackSignature> AttackSignatureFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  AttackSignature s;
  if (!readShareMap(j, "protocol_dist", s.ProtocolDist) || !readShareMap(j, "top_ports", s.TopPorts)) {
    return std::nullopt;
  }
  base::ReadDouble(j, "avg_pkt_size", s.AvgPktSize);
  base::ReadInt(j, "source_count", s.SourceCount);
  base::ReadInt(j, "occurrences", s.Occurrences);
  return s;
}

base::Json SignatureListJson(const std::vector<AttackSignature>& list) {
  base::Json j = base::Json::array();
  for (const auto& s : list) j.push_back(AttackSignatureJson(s));
  return j;
}

std::vector<AttackSignature> SignatureListFromJson(const base::Json& j) {
  std::vector<AttackSignature> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (auto s = AttackSignatureFromJson(v)) out.push_back(std::move(*s));
  }
  return out;
}

AttackSignature SnapshotToSignature(const TrafficSnapshot& snap) {
  AttackSignature s;
  s.AvgPktSize = snap.AvgPacketSize;
  s.SourceCount = snap.UniqueCounterpartIPs;
  uint64_t protoTotal = 0;
  for (const auto& [p, n] : snap.ProtocolDistribution) protoTotal += n;
  if (protoTotal > 0) {
    for (const auto& [p, n] : snap.ProtocolDistribution) {
      s.ProtocolDist[p] = static_cast<double>(n) / static_cast<double>(protoTotal);
    }
  }
  uint64_t portTotal = 0;
  std::vector<std::pair<uint64_t, uint16_t>> ports;
  ports.reserve(snap.PortDistribution.size());
  for (const auto& [port, n] : snap.PortDistribution) {
    portTotal += n;
    ports.emplace_back(n, port);
  }
  if (portTotal > 0) {
    const size_t k = std::min(kSignatureTopPorts, ports.size());
    std::partial_sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(k), ports.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < k; ++i) {
      s.TopPorts[ports[i].second] = static_cast<double>(ports[i].first) / static_cast<double>(portTotal);
    }
  }
  return s;
}

double CosineSimilarity(const AttackSignature& a, const AttackSignature& b) {
  double dot = 0, na = 0, nb = 0;
  auto dims = [&](const auto& ma, const auto& mb) {
    for (const auto& [k, va] : ma) {
      na += va * va;
      if (auto it = mb.find(k); it != mb.end()) dot += va * it->second;
    }
    for (const auto& [k, vb] : mb) nb += vb * vb;
  };
  dims(a.ProtocolDist, b.ProtocolDist);
  dims(a.TopPorts, b.TopPorts);
  const double sa = a.AvgPktSize / 1500, sb = b.AvgPktSize / 1500;
  dot += sa * sb;
  na += sa * sa;
  nb += sb * sb;
  const double norm = std::sqrt(na) * std::sqrt(nb);
  if (!(norm >= 1e-10)) return 0;
  const double c = dot / norm;
  return std::isfinite(c) ? c : 0;
}

PatternMatcher::PatternMatcher(int64_t maxSigs, logging::Logger logger)
    : maxSigs_(std::max<int64_t>(0, maxSigs)), logger_(std::move(logger)) {}

double PatternMatcher::Match(const TrafficSnapshot& snapshot) {
  const AttackSignature s = SnapshotToSignature(snapshot);
  base::ReaderMutexLock lock(&mu_);
  double best = 0;
  for (const auto& sig : signatures_) best = std::max(best, CosineSimilarity(s, sig));
  return best;
}

void PatternMatcher::LearnFromSnapshot(const TrafficSnapshot& snapshot) {
  AttackSignature s = SnapshotToSignature(snapshot);
  base::MutexLock lock(&mu_);
  for (auto& sig : signatures_) {
    if (CosineSimilarity(sig, s) > kSimilarThreshold) {
      sig.Occurrences = saturatingAdd(sig.Occurrences, 1);
      sig.AvgPktSize = (sig.AvgPktSize + s.AvgPktSize) / 2;
      return;
    }
  }
  s.Occurrences = 1;
  signatures_.push_back(std::move(s));
  if (static_cast<int64_t>(signatures_.size()) > maxSigs_) {
    // The least seen, the earliest among equals.
    auto victim = std::min_element(signatures_.begin(), signatures_.end(),
                                   [](const auto& a, const auto& b) { return a.Occurrences < b.Occurrences; });
    signatures_.erase(victim);
  }
}

int64_t PatternMatcher::SignatureCount() const {
  base::ReaderMutexLock lock(&mu_);
  return static_cast<int64_t>(signatures_.size());
}

std::vector<AttackSignature> PatternMatcher::ExportSignatures() const {
  base::ReaderMutexLock lock(&mu_);
  return signatures_;
}

int64_t PatternMatcher::ImportSignatures(const std::vector<AttackSignature>& list, int64_t* refusedOut) {
  int64_t appended = 0;
  int64_t refused = 0;
  {
    base::MutexLock lock(&mu_);
    for (const auto& in : list) {
      if (!validImport(in)) {
        ++refused;
        continue;
      }
      bool merged = false;
      for (auto& sig : signatures_) {
        if (CosineSimilarity(sig, in) > kSimilarThreshold) {
          sig.Occurrences = saturatingAdd(sig.Occurrences, in.Occurrences);
          merged = true;
          break;
        }
      }
      if (merged) continue;
      if (static_cast<int64_t>(signatures_.size()) >= maxSigs_) continue;
      signatures_.push_back(in);
      ++appended;
    }
  }
  if (refused > 0) {
    logger_.Warn("Refused imported attack signatures",
                 {logging::Int("refused", refused), logging::Int("appended", appended)});
  }
  if (refusedOut) *refusedOut = refused;
  return appended;
}

}  // namespace torvane::detection
