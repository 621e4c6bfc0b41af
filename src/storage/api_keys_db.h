// REST API key records in `api_keys`. The key itself is never stored, only
// its hash and lookup prefix.
#pragma once

#include "base/clock.h"
#include "models/apikey.h"
#include "storage/database.h"

namespace torvane::storage {

class APIKeyStore {
 public:
  explicit APIKeyStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  // Inserts, or replaces every column but id and created_at of that id.
  void Save(const models::APIKey& key);
  std::optional<models::APIKey> Get(const std::string& id);
  // The first key whose stored prefix is exactly that text.
  std::optional<models::APIKey> GetByPrefix(const std::string& prefix);
  // Newest created first; an unreadable row fails the call.
  std::vector<models::APIKey> List();
  std::vector<models::APIKey> ListByUser(const std::string& userID);
  void Revoke(const std::string& id);
  void UpdateLastUsed(const std::string& id);
  void Delete(const std::string& id);

 private:
  std::optional<models::APIKey> getWhere(const char* where, const std::string& value);

  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
