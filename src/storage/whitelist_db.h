// Prefixes and addresses whose sources scrubbing never blocks (`whitelist`).
#pragma once

#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class WhitelistDBStore final : public WhitelistStorer {
 public:
  explicit WhitelistDBStore(Database& db) : db_(db) {}

  void Save(const models::WhitelistEntry& e) override;
  std::optional<models::WhitelistEntry> Get(const std::string& id) override;
  // Newest created first; unreadable rows are skipped.
  std::vector<models::WhitelistEntry> List() override;
  void Delete(const std::string& id) override;
  // An entry's CIDR contains the address, or a bare-address entry is the
  // same text.
  bool Contains(const std::string& ip) override;

 private:
  Database& db_;
};

}  // namespace torvane::storage
