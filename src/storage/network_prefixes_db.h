// The own network's prefixes in `network_prefixes`.
#pragma once

#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class NetworkPrefixDBStore final : public NetworkPrefixStorer {
 public:
  explicit NetworkPrefixDBStore(Database& db) : db_(db) {}

  // By id: moves that row to the record's prefix and values; else by prefix:
  // updates that row's values, keeping its id and creation time; else
  // inserts. One transaction.
  void Save(const models::NetworkPrefix& p) override;
  std::optional<models::NetworkPrefix> Get(const std::string& id) override;
  std::optional<models::NetworkPrefix> GetByPrefix(const std::string& prefix) override;
  std::vector<models::NetworkPrefix> List() override;
  void Delete(const std::string& id) override;
  int64_t Count() override;
  bool ContainsIP(const std::string& ip) override;

 private:
  std::optional<models::NetworkPrefix> getWhere(const char* where, const std::string& value);

  Database& db_;
};

}  // namespace torvane::storage
