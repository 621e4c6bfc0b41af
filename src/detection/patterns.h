// Learned attack patterns: the shape of promoted attacks (protocol mix,
// main local ports, packet size) as signatures, and how closely a new
// attack resembles one (cosine similarity).
//
// Match and LearnFromSnapshot run at promotion with the engine's lock held
// (this lock comes after it); the console reads the count; peer sync
// exports and imports. One read-write lock; a window's signature is built
// before it is taken. At most maxSigs signatures (100): learning evicts the
// least seen, importing drops what does not fit. Imports are validated
// (see ImportSignatures).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "detection/aggregator.h"
#include "detection/companions.h"
#include "log/logger.h"

namespace torvane::detection {

struct AttackSignature {
  std::map<uint8_t, double> ProtocolDist;  // protocol -> share of packets, 0 to 1
  std::map<uint16_t, double> TopPorts;     // local port -> share of all packets (at most 5)
  double AvgPktSize = 0;                   // octets
  int64_t SourceCount = 0;
  int64_t Occurrences = 0;

  friend bool operator==(const AttackSignature&, const AttackSignature&) = default;
};

inline constexpr size_t kSignatureTopPorts = 5;
inline constexpr double kSimilarThreshold = 0.85;

// {"protocol_dist","top_ports","avg_pkt_size","source_count","occurrences"};
// map keys as decimal text.
base::Json AttackSignatureJson(const AttackSignature& s);
// Lenient reader; nullopt when `j` is not an object or a map key is not a
// number of the key's range. Values are not checked here.
std::optional<AttackSignature> AttackSignatureFromJson(const base::Json& j);
// The "sync_patterns" payload: an array of signatures.
base::Json SignatureListJson(const std::vector<AttackSignature>& list);
std::vector<AttackSignature> SignatureListFromJson(const base::Json& j);

// The signature of one window (Occurrences 0).
AttackSignature SnapshotToSignature(const TrafficSnapshot& snap);
// Cosine over protocol shares, port shares and AvgPktSize / 1500; 0 when
// either vector is (nearly) zero.
double CosineSimilarity(const AttackSignature& a, const AttackSignature& b);

class PatternMatcher final : public PatternScorer {
 public:
  static constexpr int64_t kDefaultMaxSignatures = 100;

  explicit PatternMatcher(int64_t maxSigs = kDefaultMaxSignatures, logging::Logger logger = logging::Logger::Nop());

  double Match(const TrafficSnapshot& snapshot) ABSL_LOCKS_EXCLUDED(mu_) override;
  void LearnFromSnapshot(const TrafficSnapshot& snapshot) ABSL_LOCKS_EXCLUDED(mu_) override;
  int64_t SignatureCount() const ABSL_LOCKS_EXCLUDED(mu_);

  std::vector<AttackSignature> ExportSignatures() const ABSL_LOCKS_EXCLUDED(mu_);
  // Each valid signature in order: a stored similar one (> 0.85) adds its
  // count; otherwise it is appended while there is room, else dropped.
  // Refused: shares not finite or outside 0..1, more than 5 ports, a packet
  // size not finite or outside 0..65535, negative counts. Returns how many
  // were appended; `refused`, when given, receives how many were refused.
  int64_t ImportSignatures(const std::vector<AttackSignature>& list, int64_t* refused = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const int64_t maxSigs_;
  logging::Logger logger_;
  mutable base::Mutex mu_;
  std::vector<AttackSignature> signatures_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::detection
