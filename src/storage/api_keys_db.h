// REST API key records in `api_keys`. The key itself is never stored, only
// its hash and lookup prefix.
//
// Verified keys. Proving a key costs a bcrypt comparison (tens of ms of
// CPU), so a key whose check passed is remembered, in memory only, by the
// SHA-256 of its whole text (never by the text itself); later requests
// with the same key need neither the database nor bcrypt. The store is the
// one place every change of a key passes through: Save, Revoke and Delete
// forget that key before they return, so a revoke or delete holds from the
// next request on. The node keeps one APIKeyStore, shared by the REST API
// and the console; code that changes the table any other way must call
// ForgetVerified itself. A remembered record only says that the key text
// matched that row's hash: the caller reads the row again by id on every
// use (GetStanding, over the database's reader, no bcrypt) and forgets a key whose
// row is gone, revoked, expired or hashed anew, so a key changed in the
// file past this process holds from its next request on too.
//
// A key acts for its owner: a remembered record keeps the key's own role,
// and the caller reads the owner's account at every use, so a demotion, a
// disabled account or a deleted one holds from the next request on even
// when it was written into the database file past this process (nothing
// here hears of such a write). The user store also forgets a user's keys
// when it writes that account itself (ForgetVerifiedOfUser).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"
#include "models/apikey.h"
#include "storage/database.h"

namespace torvane::storage {

class APIKeyStore {
 public:
  explicit APIKeyStore(Database& db, base::Clock& clock = base::SystemClock::Instance()) : db_(db), clock_(clock) {}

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

  // What a remembered key may do now, as the file holds it: the key's row
  // and its owner's account in one read over the database's reader. None
  // when the row is gone.
  struct Standing {
    std::string KeyHash;
    std::string UserID;
    std::string Role;
    std::optional<base::Time> ExpiresAt;
    bool Revoked = false;
    bool OwnerFound = false;  // the owner's row exists
    bool OwnerActive = false;
    std::string OwnerRole;
  };
  std::optional<Standing> GetStanding(const std::string& id);

  // ---- verified keys (see the top of this file)
  static constexpr size_t kMaxVerifiedKeys = 10000;
  // Read before the database lookup of a check, handed to RememberVerified:
  // a key changed while it was being checked is not remembered.
  uint64_t VerifiedGeneration() const;
  // Remembers a proven, valid key under the digest of its text, unless a
  // key was changed since generation. Past kMaxVerifiedKeys, every key is
  // forgotten first.
  void RememberVerified(const std::string& digest, const models::APIKey& key, uint64_t generation);
  // The record remembered for that digest, or nullptr.
  std::shared_ptr<const models::APIKey> FindVerified(const std::string& digest) const;
  // Forgets the key of that record id.
  void ForgetVerified(const std::string& id);
  // Forgets every key of that owner.
  void ForgetVerifiedOfUser(const std::string& userID);

 private:
  std::optional<models::APIKey> getWhere(const char* where, const std::string& value);

  Database& db_;
  base::Clock& clock_;

  mutable base::Mutex verifiedMu_;
  absl::flat_hash_map<std::string, std::shared_ptr<const models::APIKey>> verified_ ABSL_GUARDED_BY(verifiedMu_);
  uint64_t generation_ ABSL_GUARDED_BY(verifiedMu_) = 0;
};

}  // namespace torvane::storage
