#include "storage/whitelist_db.h"

#include "netutil/cidr.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect = "SELECT id, prefix, description, created_at, updated_at FROM whitelist ";

models::WhitelistEntry readEntry(SQLite::Statement& q) {
  models::WhitelistEntry e;
  e.ID = ReadText(q.getColumn(0));
  e.Prefix = ReadText(q.getColumn(1));
  e.Description = ReadText(q.getColumn(2));
  e.CreatedAt = ReadTime(q.getColumn(3));
  e.UpdatedAt = ReadTime(q.getColumn(4));
  return e;
}

}  // namespace

void WhitelistDBStore::Save(const models::WhitelistEntry& e) {
  db_.Execute(
      "INSERT OR REPLACE INTO whitelist (id, prefix, description, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?)",
      e.ID, e.Prefix, e.Description, e.CreatedAt, e.UpdatedAt);
}

std::optional<models::WhitelistEntry> WhitelistDBStore::Get(const std::string& id) {
  return db_.QueryOne(kSelect + std::string("WHERE id = ?"), readEntry, id);
}

std::vector<models::WhitelistEntry> WhitelistDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY created_at DESC"), Database::BadRow::Skip, readEntry);
}

void WhitelistDBStore::Delete(const std::string& id) { db_.Execute("DELETE FROM whitelist WHERE id = ?", id); }

bool WhitelistDBStore::Contains(const std::string& ip) {
  std::vector<models::WhitelistEntry> entries = List();
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) return false;
  for (const auto& e : entries) {
    if (auto net = netutil::Prefix::Parse(e.Prefix)) {
      if (net->Contains(*addr)) return true;
    } else if (netutil::Addr::Parse(e.Prefix) && e.Prefix == ip) {
      return true;
    }
  }
  return false;
}

}  // namespace torvane::storage
