#include "storage/api_keys_db.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, name, key_hash, key_prefix, user_id, role, created_at, expires_at, "
    "last_used_at, revoked, revoked_at FROM api_keys ";

models::APIKey readKey(SQLite::Statement& q) {
  models::APIKey k;
  k.ID = ReadText(q.getColumn(0));
  k.Name = ReadText(q.getColumn(1));
  k.KeyHash = ReadText(q.getColumn(2));
  k.KeyPrefix = ReadText(q.getColumn(3));
  k.UserID = ReadText(q.getColumn(4));
  k.Role = ReadText(q.getColumn(5));
  k.CreatedAt = ReadTime(q.getColumn(6));
  k.ExpiresAt = ReadOptionalTime(q.getColumn(7));
  k.LastUsedAt = ReadOptionalTime(q.getColumn(8));
  k.Revoked = ReadInt64(q.getColumn(9)) == 1;
  k.RevokedAt = ReadOptionalTime(q.getColumn(10));
  return k;
}

}  // namespace

void APIKeyStore::Save(const models::APIKey& k) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, role, "
                         "created_at, expires_at, last_used_at, revoked, revoked_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                         "key_hash = excluded.key_hash, key_prefix = excluded.key_prefix, "
                         "user_id = excluded.user_id, role = excluded.role, "
                         "expires_at = excluded.expires_at, last_used_at = excluded.last_used_at, "
                         "revoked = excluded.revoked, revoked_at = excluded.revoked_at");
    st.bind(1, k.ID);
    st.bind(2, k.Name);
    st.bind(3, k.KeyHash);
    st.bind(4, k.KeyPrefix);
    st.bind(5, k.UserID);
    st.bind(6, k.Role);
    BindTime(st, 7, k.CreatedAt);
    BindOptionalTime(st, 8, k.ExpiresAt);
    BindOptionalTime(st, 9, k.LastUsedAt);
    BindBool(st, 10, k.Revoked);
    BindOptionalTime(st, 11, k.RevokedAt);
    st.exec();
  });
  ForgetVerified(k.ID);
}

std::optional<models::APIKey> APIKeyStore::getWhere(const char* where, const std::string& value) {
  return db_.QueryOne(kSelect + std::string(where), readKey, value);
}

std::optional<models::APIKey> APIKeyStore::Get(const std::string& id) { return getWhere("WHERE id = ?", id); }

// Read at every use of a remembered key: one statement, kept on the reader,
// and only the columns the check needs.
std::optional<APIKeyStore::Standing> APIKeyStore::GetStanding(const std::string& id) {
  static const std::string sql =
      "SELECT k.key_hash, k.user_id, k.role, k.expires_at, k.revoked, u.id IS NOT NULL, u.enabled, u.role "
      "FROM api_keys k LEFT JOIN users u ON u.id = k.user_id WHERE k.id = ?";
  return db_.QueryOneCached(
      sql,
      [](SQLite::Statement& q) {
        Standing s;
        s.KeyHash = ReadText(q.getColumn(0));
        s.UserID = ReadText(q.getColumn(1));
        s.Role = ReadText(q.getColumn(2));
        s.ExpiresAt = ReadOptionalTime(q.getColumn(3));
        s.Revoked = ReadInt64(q.getColumn(4)) == 1;
        s.OwnerFound = ReadInt64(q.getColumn(5)) == 1;
        if (s.OwnerFound) {
          s.OwnerActive = ReadInt64(q.getColumn(6)) == 1;
          s.OwnerRole = ReadText(q.getColumn(7));
        }
        return s;
      },
      id);
}

std::optional<models::APIKey> APIKeyStore::GetByPrefix(const std::string& prefix) {
  return getWhere("WHERE key_prefix = ? LIMIT 1", prefix);
}

std::vector<models::APIKey> APIKeyStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY created_at DESC"), Database::BadRow::Fail, readKey);
}

std::vector<models::APIKey> APIKeyStore::ListByUser(const std::string& userID) {
  return db_.QueryAll(kSelect + std::string("WHERE user_id = ? ORDER BY created_at DESC"), Database::BadRow::Fail,
                      readKey, userID);
}

void APIKeyStore::Revoke(const std::string& id) {
  db_.Execute("UPDATE api_keys SET revoked = 1, revoked_at = ? WHERE id = ?", clock_.Now(), id);
  ForgetVerified(id);
}

void APIKeyStore::UpdateLastUsed(const std::string& id) {
  db_.Execute("UPDATE api_keys SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?", id);
}

void APIKeyStore::Delete(const std::string& id) {
  db_.Execute("DELETE FROM api_keys WHERE id = ?", id);
  ForgetVerified(id);
}

// ---- verified keys

uint64_t APIKeyStore::VerifiedGeneration() const {
  base::ReaderMutexLock lock(&verifiedMu_);
  return generation_;
}

void APIKeyStore::RememberVerified(const std::string& digest, const models::APIKey& key, uint64_t generation) {
  auto rec = std::make_shared<const models::APIKey>(key);
  base::MutexLock lock(&verifiedMu_);
  if (generation != generation_) return;
  if (verified_.size() >= kMaxVerifiedKeys) verified_.clear();
  verified_[digest] = std::move(rec);
}

std::shared_ptr<const models::APIKey> APIKeyStore::FindVerified(const std::string& digest) const {
  base::ReaderMutexLock lock(&verifiedMu_);
  auto it = verified_.find(digest);
  return it == verified_.end() ? nullptr : it->second;
}

void APIKeyStore::ForgetVerified(const std::string& id) {
  base::MutexLock lock(&verifiedMu_);
  // Written after the database change: a check that read the old row
  // either remembered it before this (and it is erased here) or sees the
  // new generation and does not remember it.
  ++generation_;
  absl::erase_if(verified_, [&](const auto& entry) { return entry.second->ID == id; });
}

void APIKeyStore::ForgetVerifiedOfUser(const std::string& userID) {
  base::MutexLock lock(&verifiedMu_);
  // As in ForgetVerified: a check that read the owner before the change
  // does not remember what it read.
  ++generation_;
  absl::erase_if(verified_, [&](const auto& entry) { return entry.second->UserID == userID; });
}

}  // namespace torvane::storage
