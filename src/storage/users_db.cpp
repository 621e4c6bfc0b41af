#include "storage/users_db.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "storage/api_keys_db.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, username, password_hash, role, enabled, last_login, created_at, updated_at, "
    "COALESCE(session_epoch, 0) "
    "FROM users ";

models::User readUser(SQLite::Statement& q) {
  models::User u;
  u.ID = ReadText(q.getColumn(0));
  u.Username = ReadText(q.getColumn(1));
  u.PasswordHash = ReadText(q.getColumn(2));
  u.Role = ReadText(q.getColumn(3));
  u.Active = ReadInt64(q.getColumn(4)) == 1;
  u.LastLoginAt = ReadOptionalTime(q.getColumn(5));
  u.CreatedAt = ReadTime(q.getColumn(6));
  u.UpdatedAt = ReadTime(q.getColumn(7));
  u.SessionEpoch = ReadInt64(q.getColumn(8));
  return u;
}

[[noreturn]] void hashFailure(const std::string& why) { throw base::Error("failed to hash password: " + why); }

// A hash of a random password: what an unknown user name is checked
// against, so that it costs as much as a wrong password.
const std::string& dummyHash() {
  static const std::string hash = UserDBStore::HashPassword(base::HexEncode(base::RandomBytes(16)));
  return hash;
}

}  // namespace

UserDBStore::UserDBStore(Database& db, std::string fallbackAdminPassword, base::Clock& clock)
    : db_(db), fallbackAdminPassword_(std::move(fallbackAdminPassword)), clock_(clock) {
  dummyHash();  // made now, so the first unknown name costs no more than later ones
}

std::string UserDBStore::HashPassword(const std::string& password) {
  if (password.empty()) hashFailure("password is empty");
  if (password.size() > kMaxPasswordBytes) hashFailure("password length exceeds 72 bytes");
  if (password.find('\0') != std::string::npos) hashFailure("password holds a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the system source.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt)) {
    hashFailure(std::string("cannot make a salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') hashFailure("bcrypt failed");
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool UserDBStore::CheckPassword(const std::string& password, const std::string& hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  bool match =
      out && out[0] != '*' && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

void UserDBStore::Save(const models::User& u) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO users (id, username, password_hash, role, enabled, "
                         "last_login, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                         "ON CONFLICT(id) DO UPDATE SET username = excluded.username, "
                         "password_hash = excluded.password_hash, role = excluded.role, "
                         "enabled = excluded.enabled, last_login = excluded.last_login, "
                         "updated_at = CURRENT_TIMESTAMP");
    st.bind(1, u.ID);
    st.bind(2, u.Username);
    st.bind(3, u.PasswordHash);
    st.bind(4, u.Role);
    BindBool(st, 5, u.Active);
    BindOptionalTime(st, 6, u.LastLoginAt);
    st.exec();
  });
  accountChanged(u.ID);
}

// After the row changed: a check that read the old row remembers nothing.
void UserDBStore::accountChanged(const std::string& id) {
  if (keys_) keys_->ForgetVerifiedOfUser(id);
}

std::optional<models::User> UserDBStore::getWhere(const char* where, const std::string& value) {
  return db_.QueryOne(kSelect + std::string(where), readUser, value);
}

// Every console request and every API key request reads its account: over
// the reader, with its statement kept.
std::optional<models::User> UserDBStore::Get(const std::string& id) {
  static const std::string sql = kSelect + std::string("WHERE id = ?");
  return db_.QueryOneCached(sql, readUser, id);
}

std::optional<models::User> UserDBStore::GetByUsername(const std::string& username) {
  return getWhere("WHERE username = ?", username);
}

std::vector<models::User> UserDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY username ASC"), Database::BadRow::Fail, readUser);
}

void UserDBStore::Delete(const std::string& id) {
  db_.Execute("DELETE FROM users WHERE id = ?", id);
  accountChanged(id);
}

bool UserDBStore::Exists(const std::string& id) {
  return db_.QueryInt64("SELECT COUNT(*) FROM users WHERE id = ?", id) > 0;
}

bool UserDBStore::UsernameExists(const std::string& username) {
  return db_.QueryInt64("SELECT COUNT(*) FROM users WHERE username = ?", username) > 0;
}

int64_t UserDBStore::Count() { return db_.QueryInt64("SELECT COUNT(*) FROM users"); }

std::optional<models::User> UserDBStore::ValidateCredentials(const std::string& username, const std::string& password) {
  std::optional<models::User> user = GetByUsername(username);
  // The hash is checked in every case, so the three failures take alike.
  bool match = CheckPassword(password, user ? user->PasswordHash : dummyHash());
  if (!user || !match || !user->Active) return std::nullopt;
  return user;
}

void UserDBStore::UpdatePassword(const std::string& id, const std::string& newPassword) {
  std::string hash = HashPassword(newPassword);
  int changed = db_.Execute(
      "UPDATE users SET password_hash = ?, session_epoch = COALESCE(session_epoch, 0) + 1, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      hash, id);
  if (changed == 0) throw base::Error("user not found: " + id);
  accountChanged(id);
}

void UserDBStore::EndSessions(const std::string& id) {
  db_.Execute("UPDATE users SET session_epoch = COALESCE(session_epoch, 0) + 1 WHERE id = ?", id);
}

void UserDBStore::UpdateLastLogin(const std::string& id) {
  db_.Execute("UPDATE users SET last_login = CURRENT_TIMESTAMP WHERE id = ?", id);
}

models::User UserDBStore::newAdmin(const std::string& username, const std::string& hash) {
  models::User u;
  u.ID = username;
  u.Username = username;
  u.PasswordHash = hash;
  u.Role = models::UserRoleAdmin;
  u.Active = true;
  u.CreatedAt = clock_.Now();
  u.UpdatedAt = u.CreatedAt;
  return u;
}

std::optional<models::User> UserDBStore::CreateDefaultAdmin(const std::string& username, const std::string& password) {
  std::string name = username.empty() ? "admin" : username;
  const std::string& pass = password.empty() ? fallbackAdminPassword_ : password;
  if (GetByUsername(name)) return std::nullopt;
  models::User u = newAdmin(name, HashPassword(pass));
  Save(u);
  return u;
}

models::User UserDBStore::ResetAdminPassword(const std::string& username, const std::string& password) {
  std::string hash = HashPassword(password);
  std::string name = username.empty() ? "admin" : username;
  std::optional<models::User> existing = GetByUsername(name);
  models::User u;
  if (existing) {
    u = *existing;
    u.PasswordHash = hash;
    u.UpdatedAt = clock_.Now();
    u.Active = true;
  } else {
    u = newAdmin(name, hash);
  }
  Save(u);
  // A new password ends the sessions made with the old one.
  if (existing) {
    EndSessions(u.ID);
    u.SessionEpoch = existing->SessionEpoch + 1;
  }
  return u;
}

}  // namespace torvane::storage
