#include "storage/protected_db.h"

#include <mutex>

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, ip_prefix, customer_id, customer_name, description, mode, created_at, "
    "updated_at FROM protected_ips ";

models::ProtectedPrefix readPrefix(SQLite::Statement& q) {
  models::ProtectedPrefix p;
  p.ID = ReadText(q.getColumn(0));
  p.Prefix = ReadText(q.getColumn(1));
  p.CustomerID = ReadTextOrEmpty(q.getColumn(2));
  p.CustomerName = ReadTextOrEmpty(q.getColumn(3));
  p.Description = ReadTextOrEmpty(q.getColumn(4));
  p.ProtectionMode = ReadText(q.getColumn(5));
  p.CreatedAt = ReadTime(q.getColumn(6));
  p.UpdatedAt = ReadTime(q.getColumn(7));
  return p;
}

}  // namespace

void ProtectedDBStore::Save(const models::ProtectedPrefix& p) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO protected_ips (id, ip_prefix, customer_id, customer_name, "
                         "description, mode, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                         "ON CONFLICT(id) DO UPDATE SET ip_prefix = excluded.ip_prefix, "
                         "customer_id = excluded.customer_id, "
                         "customer_name = excluded.customer_name, "
                         "description = excluded.description, mode = excluded.mode, "
                         "updated_at = CURRENT_TIMESTAMP");
    st.bind(1, p.ID);
    st.bind(2, p.Prefix);
    st.bind(3, p.CustomerID);
    st.bind(4, p.CustomerName);
    st.bind(5, p.Description);
    st.bind(6, p.ProtectionMode);
    st.exec();
  });
  dropCache();
  if (onChange_) onChange_();
}

std::optional<models::ProtectedPrefix> ProtectedDBStore::getWhere(const char* where, const std::string& value) {
  return db_.QueryOne(kSelect + std::string(where), readPrefix, value);
}

std::optional<models::ProtectedPrefix> ProtectedDBStore::Get(const std::string& id) {
  return getWhere("WHERE id = ?", id);
}

std::optional<models::ProtectedPrefix> ProtectedDBStore::GetByIP(const std::string& ipOrPrefix) {
  if (auto exact = getWhere("WHERE ip_prefix = ?", ipOrPrefix)) return exact;
  if (auto host = getWhere("WHERE ip_prefix = ?", ipOrPrefix + "/32")) return host;
  auto addr = netutil::Addr::Parse(ipOrPrefix);
  if (!addr) return std::nullopt;
  return longestContaining(*addr);
}

std::optional<models::ProtectedPrefix> ProtectedDBStore::longestContaining(const netutil::Addr& addr) {
  auto pick = [&](const std::vector<CacheEntry>& entries) -> std::optional<models::ProtectedPrefix> {
    const CacheEntry* best = nullptr;
    for (const auto& e : entries) {
      if (e.first.Contains(addr) && (!best || e.first.Bits() > best->first.Bits())) best = &e;
    }
    if (!best) return std::nullopt;
    return best->second;
  };
  {
    base::ReaderMutexLock lock(&prefixCacheMu_);
    if (cacheLoaded_) return pick(prefixCache_);
  }
  base::MutexLock lock(&prefixCacheMu_);
  if (!cacheLoaded_) {
    std::vector<models::ProtectedPrefix> rows = List();  // an error leaves the cache unloaded
    std::vector<CacheEntry> entries;
    entries.reserve(rows.size());
    for (auto& p : rows) {
      if (auto net = netutil::Prefix::Parse(p.Prefix)) entries.emplace_back(*net, std::move(p));
    }
    prefixCache_ = std::move(entries);
    cacheLoaded_ = true;
  }
  return pick(prefixCache_);
}

void ProtectedDBStore::dropCache() {
  base::MutexLock lock(&prefixCacheMu_);
  prefixCache_.clear();
  cacheLoaded_ = false;
}

std::vector<models::ProtectedPrefix> ProtectedDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY ip_prefix ASC"), Database::BadRow::Fail, readPrefix);
}

std::vector<models::ProtectedPrefix> ProtectedDBStore::ListByCustomer(const std::string& customerID) {
  return db_.QueryAll(kSelect + std::string("WHERE customer_id = ? ORDER BY ip_prefix ASC"), Database::BadRow::Fail,
                      readPrefix, customerID);
}

void ProtectedDBStore::Delete(const std::string& id) {
  db_.Execute("DELETE FROM protected_ips WHERE id = ?", id);
  dropCache();
  if (onChange_) onChange_();
}

bool ProtectedDBStore::Exists(const std::string& id) {
  return db_.QueryInt64("SELECT COUNT(*) FROM protected_ips WHERE id = ?", id) > 0;
}

int64_t ProtectedDBStore::Count() { return db_.QueryInt64("SELECT COUNT(*) FROM protected_ips"); }

std::string ProtectedDBStore::GetProtectionMode(const std::string& ip, std::string* error) {
  if (error) error->clear();
  try {
    auto p = GetByIP(ip);
    return p ? p->ProtectionMode : std::string(models::ProtectionModeNone);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return models::ProtectionModeNone;
  }
}

bool ProtectedDBStore::IsProtected(const std::string& ip, std::string* error) {
  std::string mode = GetProtectionMode(ip, error);
  return mode == models::ProtectionModeStandard || mode == models::ProtectionModeScrub;
}

}  // namespace torvane::storage
