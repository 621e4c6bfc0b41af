// The traffic classifier: names the service behind each local address from
// the shape of its traffic.
//
// The detection engine hands it every window snapshot (Observe); each
// address keeps one fingerprint of exponentially smoothed shares (local
// and remote ports, protocols, TCP flags) and averages. ClassifyAll matches
// every mature fingerprint (5 samples or more) against the signatures: the
// 22 built-ins, then the stored ones, then those the AI classifier adds.
//
// Bounds and costs:
// - At most kMaxEntries fingerprints; a snapshot of a new address is
//   dropped while the table is full. Fingerprints idle for 4 hours leave
//   at the engine's eviction sweep.
// - Observe costs one exclusive lock and a fixed number of passes over the
//   snapshot's and the fingerprint's tables, once per key and window; it
//   adds nothing per flow.
// - ClassifyAll and GetUnclassified copy under the shared lock and match
//   afterwards, so matching never delays the detection task.
//
// Lock: one read-write lock over the list and the table; it is a leaf (the
// classifier calls nothing while holding it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "detection/companions.h"
#include "detection/signatures.h"
#include "log/logger.h"

namespace torvane::storage {
class TrafficSignatureStorer;
}

namespace torvane::detection {

// The verdict on one address.
struct Classification {
  std::string IP;
  std::string ServiceType;
  std::string SignatureName;
  double Confidence = 0;
  std::string Reasoning;  // only the AI classifier's verdicts carry it
  std::string Source;     // "signature" or "ai"

  base::Json ToJson() const;
};

struct ClassifierStats {
  int64_t Fingerprints = 0;
  int64_t Mature = 0;
  int64_t Signatures = 0;
};

class TrafficClassifier final : public TrafficObserver {
 public:
  static constexpr size_t kMaxEntries = 50'000;
  static constexpr base::Duration kMaxIdleTime = std::chrono::hours(4);
  static constexpr int64_t kMinSamples = 5;
  static constexpr double kAlpha = 0.1;

  explicit TrafficClassifier(logging::Logger logger, base::Clock& clock = base::SystemClock::Instance(),
                             size_t maxEntries = kMaxEntries);

  // Adds the stored signatures once, at start.
  void LoadFromStore(storage::TrafficSignatureStorer& store) ABSL_LOCKS_EXCLUDED(mu_);
  // Replaces the signature of the same name in place, else appends.
  void AddSignature(ServiceSignature sig) ABSL_LOCKS_EXCLUDED(mu_);

  void Observe(const TrafficSnapshot& snapshot) ABSL_LOCKS_EXCLUDED(mu_) override;
  int64_t EvictStale() ABSL_LOCKS_EXCLUDED(mu_) override;

  // One verdict per mature fingerprint that some signature matches.
  std::vector<Classification> ClassifyAll() const ABSL_LOCKS_EXCLUDED(mu_);
  // Up to limit (at least one) copies of mature fingerprints no signature matches.
  std::vector<TrafficFingerprint> GetUnclassified(int limit) const ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<TrafficFingerprint> GetFingerprint(const std::string& ip) const ABSL_LOCKS_EXCLUDED(mu_);
  // The list in order; the records are shared and never change.
  std::vector<SignaturePtr> Signatures() const ABSL_LOCKS_EXCLUDED(mu_);
  ClassifierStats Stats() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  std::pair<std::vector<TrafficFingerprint>, std::vector<SignaturePtr>> matureCopies() const ABSL_LOCKS_EXCLUDED(mu_);

  logging::Logger logger_;
  base::Clock& clock_;
  const size_t maxEntries_;
  mutable base::Mutex mu_;
  std::vector<SignaturePtr> signatures_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, TrafficFingerprint> fingerprints_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::detection
