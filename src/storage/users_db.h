// Console accounts in `users`, with bcrypt password hashes (cost 10).
#pragma once

#include <string>

#include "base/clock.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class APIKeyStore;

class UserDBStore final : public UserStorer {
 public:
  static constexpr int kBcryptCost = 10;
  // bcrypt reads no further than this; longer passwords are refused rather
  // than cut.
  static constexpr size_t kMaxPasswordBytes = 72;

  // fallbackAdminPassword is the deployment's setting that CreateDefaultAdmin
  // uses when it is given no password; empty means there is none.
  explicit UserDBStore(Database& db, std::string fallbackAdminPassword = "",
                       base::Clock& clock = base::SystemClock::Instance());

  // The key store whose remembered keys of a user end when that account
  // changes (Save, Delete, UpdatePassword): a key acts for its owner as the
  // owner is now. Set while the node is wired, before the store is shared.
  void SetKeyStore(APIKeyStore* keys) { keys_ = keys; }

  void Save(const models::User& user) override;
  std::optional<models::User> Get(const std::string& id) override;
  std::optional<models::User> GetByUsername(const std::string& username) override;
  // Ordered by user name; an unreadable row fails the call.
  std::vector<models::User> List() override;
  void Delete(const std::string& id) override;
  bool Exists(const std::string& id) override;
  bool UsernameExists(const std::string& username) override;
  int64_t Count() override;
  // An unknown user is checked against a fixed hash, so every credential
  // failure costs the same time.
  std::optional<models::User> ValidateCredentials(const std::string& username, const std::string& password) override;
  // Throws "failed to hash password: ..." or "user not found: <id>".
  void UpdatePassword(const std::string& id, const std::string& newPassword) override;
  void UpdateLastLogin(const std::string& id) override;
  void EndSessions(const std::string& id) override;
  std::optional<models::User> CreateDefaultAdmin(const std::string& username, const std::string& password) override;
  models::User ResetAdminPassword(const std::string& username, const std::string& password) override;

  // A "$2b$" hash of cost 10; throws "failed to hash password: ..." for an
  // empty password, one over 72 bytes, or a failure of the hash function.
  static std::string HashPassword(const std::string& password);
  // Whether the password matches the bcrypt hash ($2a$, $2b$ and $2y$ all
  // read); compared in constant time.
  static bool CheckPassword(const std::string& password, const std::string& hash);

 private:
  std::optional<models::User> getWhere(const char* where, const std::string& value);
  models::User newAdmin(const std::string& username, const std::string& hash);
  void accountChanged(const std::string& id);

  Database& db_;
  std::string fallbackAdminPassword_;
  base::Clock& clock_;
  APIKeyStore* keys_ = nullptr;
};

}  // namespace torvane::storage
