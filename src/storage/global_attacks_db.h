// The controller's global attacks in the `global_attacks` table, which this
// store creates itself (EnsureTable) rather than the shared schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

// One row of `global_attacks`; SensorReports is the raw JSON text of the
// reports object.
struct GlobalAttackRecord {
  std::string ID;
  std::string TargetIP;
  std::string Direction;
  std::string AttackType;
  std::string Status;
  base::Time FirstDetected;
  base::Time LastUpdated;
  std::optional<base::Time> EndedAt;
  std::string SensorReports;
  uint64_t TotalPPS = 0;
  uint64_t TotalBPS = 0;
  uint64_t PeakTotalPPS = 0;
  uint64_t PeakTotalBPS = 0;
  int64_t SensorCount = 0;

  friend bool operator==(const GlobalAttackRecord&, const GlobalAttackRecord&) = default;
};

class GlobalAttackDBStore final : public GlobalAttackStorer {
 public:
  explicit GlobalAttackDBStore(Database& db) : db_(db) {}

  // Creates the table and its two indexes when missing. A table that cannot
  // be created throws base::Error "failed to create global_attacks table: "
  // and the cause (the caller ends the process); index failures are ignored.
  void EnsureTable();

  // The attack is taken member by member from its JSON form. A new id
  // inserts every column; an existing one keeps target_ip, direction,
  // attack_type and first_detected from the first save.
  void SaveGlobalAttack(const models::GlobalAttack& attack) override;
  // The same from the JSON form itself.
  void SaveGlobalAttackJson(const base::Json& value);

  std::optional<GlobalAttackRecord> GetGlobalAttack(const std::string& id);
  // Status "active", newest first_detected first.
  std::vector<GlobalAttackRecord> ListActiveGlobalAttacks();
  // All rows, newest first; a limit of 0 gives none, a negative one all.
  std::vector<GlobalAttackRecord> ListGlobalAttacks(int limit);

 private:
  Database& db_;
};

}  // namespace torvane::storage
