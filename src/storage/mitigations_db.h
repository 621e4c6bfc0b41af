// Mitigations and their history, both in the `mitigations` table: a row is
// active while its status is "active" and history afterwards.
#pragma once

#include "base/clock.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class MitigationDBStore final : public MitigationStorer {
 public:
  explicit MitigationDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  void SaveActive(const models::MitigationAction& m) override;
  std::optional<models::MitigationAction> GetActive(const std::string& id) override;
  std::vector<models::MitigationAction> GetActiveByTargetIP(const std::string& targetIP) override;
  std::vector<models::MitigationAction> GetActiveByAttackID(const std::string& attackID) override;
  std::vector<models::MitigationAction> ListActive() override;
  void DeleteActive(const std::string& id) override;
  void MoveToHistory(const models::MitigationAction& m) override;
  std::vector<models::MitigationAction> GetHistory(base::Time start, base::Time end, int limit) override;
  int64_t CountActive() override;
  std::vector<models::MitigationAction> GetExpired() override;
  void UpdateStatus(const std::string& id, const std::string& status) override;
  void CleanupOldHistory(base::Duration age) override;

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
