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
  std::vector<models::GlobalAttack> GetGlobalAttacks() const;

  void HandleAttackDetected(const MeshMessage& msg);
  void HandleAttackUpdated(const MeshMessage& msg);
  void HandleAttackEnded(const MeshMessage& msg);

 private:
  // Under mu_: the active global attack of the target, or a new one (null
  // when the table is full).
  models::GlobalAttack* findOrCreate(const AttackBroadcast& b, bool& created);
  bool updateSensorReport(models::GlobalAttack& g, const AttackBroadcast& b);
  void recalculateTotals(models::GlobalAttack& g);
  // A copy to save once mu_ is released.
  struct Staged {
    models::GlobalAttack attack;
    uint64_t change = 0;
  };
  // Under mu_.
  Staged stage(const models::GlobalAttack& g);
  // Without mu_.
  void save(const Staged& s);

  storage::GlobalAttackStorer* store_;
  logging::Logger logger_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, models::GlobalAttack> attacks_;  // by global id
  std::map<std::string, std::string> byTarget_;          // target -> global id
  uint64_t changes_ = 0;                                 // guarded by mu_

  std::mutex saveMu_;
  std::map<std::string, uint64_t> savedChange_;  // by global id; guarded by saveMu_
};

}  // namespace torvane::mesh
