// Source reputation: a score per source address seen in attacks, fading by
// a tenth per whole week since the address's last attack.
//
// The engine records a new attack's top sources and asks for their
// average score (both at promotion, with the engine's lock held, so this
// tracker's lock comes after it); the console reads scores and offenders,
// peer sync exports and imports the table. One read-write lock; addresses
// are held as integers and become text only in the records handed out.
// Bounded at kMaxEntries addresses: when the table is full, addresses not
// yet known are neither recorded nor imported, so a peer cannot grow it
// without limit. Imports are validated (see ImportIPs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "detection/companions.h"
#include "log/logger.h"

namespace torvane::detection {

struct IPReputation {
  std::string IP;
  double Score = 0;  // 0 to 100 as stored, before decay
  int64_t AttackCount = 0;
  base::Time LastAttackAt{};
  base::Time FirstSeenAt{};

  friend bool operator==(const IPReputation&, const IPReputation&) = default;
};

struct ASNReputation {
  uint32_t ASN = 0;
  std::string ASNName;
  double Score = 0;
  int64_t AttackCount = 0;
  int64_t UniqueIPs = 0;
  base::Time LastAttackAt{};
};

// {"ip","score","attack_count","last_attack_at","first_seen_at"}
base::Json IPReputationJson(const IPReputation& r);
// Lenient reader: members missing or of another type keep their defaults;
// nullopt when `j` is not an object. Values are not checked here.
std::optional<IPReputation> IPReputationFromJson(const base::Json& j);
base::Json ASNReputationJson(const ASNReputation& r);
// The "sync_reputation" payload: an object keyed by address.
base::Json ReputationTableJson(const std::map<std::string, IPReputation>& table);
std::map<std::string, IPReputation> ReputationTableFromJson(const base::Json& j);

class ReputationTracker final : public SourceReputation {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr double kDefaultDecayRate = 0.1;

  ReputationTracker(logging::Logger logger, base::Clock& clock, double decayRate = kDefaultDecayRate);

  // Each listed address (twice listed, twice counted): count, last attack
  // now, score + min(10 + 5 x severity, 30), within 0..100.
  void RecordAttackSources(const std::vector<std::string>& sources, double severity) ABSL_LOCKS_EXCLUDED(mu_) override;
  // 1 - 0.004 x (average decayed score of the known sources scoring above
  // 0); 1 when there are none.
  double ThresholdMultiplier(const std::vector<std::string>& sources) ABSL_LOCKS_EXCLUDED(mu_) override;

  // Decayed score; 0 for an unknown or unreadable address.
  double GetIPScore(const std::string& ip) const ABSL_LOCKS_EXCLUDED(mu_);
  // Copies with a decayed score above 1, that score in Score, highest
  // first, at most n.
  std::vector<IPReputation> TopOffenders(int64_t n) const ABSL_LOCKS_EXCLUDED(mu_);
  // Nothing fills the AS table: always empty.
  std::vector<ASNReputation> TopASNOffenders(int64_t n) const ABSL_LOCKS_EXCLUDED(mu_);

  // Every entry, scores as stored.
  std::map<std::string, IPReputation> ExportIPs() const ABSL_LOCKS_EXCLUDED(mu_);
  // Adds entries of addresses not yet known; local knowledge wins. Refused
  // (and logged once per call): keys that are not IPv4 text, scores that
  // are not finite or outside 0..100, negative counts, times in the future,
  // and every new address once the table is full. Returns how many were
  // added; `refused`, when given, receives how many were refused.
  int64_t ImportIPs(const std::map<std::string, IPReputation>& table, int64_t* refused = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

  int64_t Len() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    double score = 0;
    int64_t attackCount = 0;
    base::Time lastAttackAt{};
    base::Time firstSeenAt{};
  };
  double decayed(const Entry& e, base::Time now) const;
  static IPReputation record(uint32_t ip, const Entry& e);

  logging::Logger logger_;
  base::Clock& clock_;
  const double decayRate_;
  mutable base::Mutex mu_;
  absl::flat_hash_map<uint32_t, Entry> ips_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint32_t, ASNReputation> asns_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::detection
