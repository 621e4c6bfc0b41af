// Attacks in the `attacks` table.
#pragma once

#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class AttackDBStore final : public AttackStorer {
 public:
  explicit AttackDBStore(Database& db) : db_(db) {}

  void Save(const models::Attack& attack) override;
  std::optional<models::Attack> Get(const std::string& id) override;
  void Update(const models::Attack& attack) override;
  std::vector<models::Attack> List(const std::string& status, const std::string& targetIP, const std::string& direction,
                                   base::Time since, int limit) override;
  std::vector<models::Attack> ListActive() override;
  int64_t CountActive() override;
  void Delete(const std::string& id) override;

 private:
  Database& db_;
};

}  // namespace torvane::storage
