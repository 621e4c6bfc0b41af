// A controller's merged view of the attacks its sensors report: one global
// attack per target address with per-sensor reports and cluster totals.
//
// The handlers run on the gossip task that delivered the broadcast; mu_
// serialises them with GetGlobalAttacks. The store save runs after mu_ is
// released, on a copy stamped with the attack's change number: under
// saveMu_ (a leaf), a copy older than the one already saved is skipped, so
// the stored row always ends as the latest change.
// The tables are bounded: at most kMaxGlobalAttacks active global attacks and
// kMaxSensorReports reports in one; reports past those limits are dropped
// with a warning. An ended global attack leaves memory after its last save.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "mesh/adapter.h"
#include "mesh/message.h"
#include "models/global_attack.h"
#include "storage/interfaces.h"

namespace torvane::mesh {

class Node;

class AttackCorrelator {
 public:
  static constexpr size_t kMaxGlobalAttacks = 10000;
  static constexpr size_t kMaxSensorReports = 1024;

  // Registers the three attack handlers on the node. `store` may be null.
  AttackCorrelator(Node& node, storage::GlobalAttackStorer* store, logging::Logger logger,
                   const base::Clock& clock = base::SystemClock::Instance());

  // Copies of the active global attacks, in no fixed order.
  std::vector<models::GlobalAttack> GetGlobalAttacks() const ABSL_LOCKS_EXCLUDED(mu_);

  void HandleAttackDetected(const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(mu_);
  void HandleAttackUpdated(const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(mu_);
  void HandleAttackEnded(const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The active global attack of the target, or a new one (null when the
  // table is full).
  models::GlobalAttack* findOrCreate(const AttackBroadcast& b, bool& created) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool updateSensorReport(models::GlobalAttack& g, const AttackBroadcast& b);
  void recalculateTotals(models::GlobalAttack& g);
  // A copy to save once mu_ is released.
  struct Staged {
    models::GlobalAttack attack;
    uint64_t change = 0;
  };
  Staged stage(const models::GlobalAttack& g) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Once mu_ is released.
  void save(const Staged& s) ABSL_LOCKS_EXCLUDED(mu_, saveMu_);

  storage::GlobalAttackStorer* store_;
  logging::Logger logger_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<std::string, models::GlobalAttack> attacks_ ABSL_GUARDED_BY(mu_);  // by global id
  std::map<std::string, std::string> byTarget_ ABSL_GUARDED_BY(mu_);          // target -> global id
  uint64_t changes_ ABSL_GUARDED_BY(mu_) = 0;

  base::Mutex saveMu_;
  std::map<std::string, uint64_t> savedChange_ ABSL_GUARDED_BY(saveMu_);  // by global id
};

}  // namespace torvane::mesh
