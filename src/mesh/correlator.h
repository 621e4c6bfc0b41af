// A controller's merged view of the attacks its sensors report: one global
// attack per target address with per-sensor reports and cluster totals.
//
// The handlers run on the gossip task that delivered the broadcast; mu_
// serialises them with GetGlobalAttacks and is held across the store save.
// The tables are bounded: at most kMaxGlobalAttacks active global attacks and
// kMaxSensorReports reports in one; reports past those limits are dropped
// with a warning. An ended global attack leaves memory after its last save.
#pragma once

#include <map>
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
  void save(const models::GlobalAttack& g);

  storage::GlobalAttackStorer* store_;
  logging::Logger logger_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, models::GlobalAttack> attacks_;  // by global id
  std::map<std::string, std::string> byTarget_;          // target -> global id
};

}  // namespace torvane::mesh
