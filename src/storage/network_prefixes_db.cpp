#include "storage/network_prefixes_db.h"

#include "netutil/cidr.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, prefix, name, description, auto_protect, created_at, updated_at "
    "FROM network_prefixes ";

models::NetworkPrefix readPrefix(SQLite::Statement& q) {
  models::NetworkPrefix p;
  p.ID = ReadText(q.getColumn(0));
  p.Prefix = ReadText(q.getColumn(1));
  p.Name = ReadText(q.getColumn(2));
  p.Description = ReadText(q.getColumn(3));
  p.AutoProtect = ReadInt64(q.getColumn(4)) != 0;
  p.CreatedAt = ReadTimeOrZero(q.getColumn(5));
  p.UpdatedAt = ReadTimeOrZero(q.getColumn(6));
  return p;
}

}  // namespace

void NetworkPrefixDBStore::Save(const models::NetworkPrefix& p) {
  db_.WithTransaction([&](SQLite::Database& c) {
    SQLite::Statement byId(c,
                           "UPDATE network_prefixes SET prefix = ?, name = ?, description = ?, "
                           "auto_protect = ?, updated_at = ? WHERE id = ?");
    byId.bind(1, p.Prefix);
    byId.bind(2, p.Name);
    byId.bind(3, p.Description);
    BindBool(byId, 4, p.AutoProtect);
    BindTime(byId, 5, p.UpdatedAt);
    byId.bind(6, p.ID);
    if (byId.exec() > 0) return;

    SQLite::Statement byPrefix(c,
                               "UPDATE network_prefixes SET name = ?, description = ?, "
                               "auto_protect = ?, updated_at = ? WHERE prefix = ?");
    byPrefix.bind(1, p.Name);
    byPrefix.bind(2, p.Description);
    BindBool(byPrefix, 3, p.AutoProtect);
    BindTime(byPrefix, 4, p.UpdatedAt);
    byPrefix.bind(5, p.Prefix);
    if (byPrefix.exec() > 0) return;

    SQLite::Statement ins(c,
                          "INSERT INTO network_prefixes (id, prefix, name, description, "
                          "auto_protect, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, p.ID);
    ins.bind(2, p.Prefix);
    ins.bind(3, p.Name);
    ins.bind(4, p.Description);
    BindBool(ins, 5, p.AutoProtect);
    BindTime(ins, 6, p.CreatedAt);
    BindTime(ins, 7, p.UpdatedAt);
    ins.exec();
  });
}

std::optional<models::NetworkPrefix> NetworkPrefixDBStore::getWhere(const char* where, const std::string& value) {
  return db_.QueryOne(kSelect + std::string(where), readPrefix, value);
}

std::optional<models::NetworkPrefix> NetworkPrefixDBStore::Get(const std::string& id) {
  return getWhere("WHERE id = ?", id);
}

std::optional<models::NetworkPrefix> NetworkPrefixDBStore::GetByPrefix(const std::string& prefix) {
  return getWhere("WHERE prefix = ?", prefix);
}

std::vector<models::NetworkPrefix> NetworkPrefixDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY prefix ASC"), Database::BadRow::Fail, readPrefix);
}

void NetworkPrefixDBStore::Delete(const std::string& id) {
  db_.Execute("DELETE FROM network_prefixes WHERE id = ?", id);
}

int64_t NetworkPrefixDBStore::Count() { return db_.QueryInt64("SELECT COUNT(*) FROM network_prefixes"); }

bool NetworkPrefixDBStore::ContainsIP(const std::string& ip) {
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) return false;
  for (const auto& p : List()) {
    auto net = netutil::Prefix::Parse(p.Prefix);
    if (net && net->Contains(*addr)) return true;
  }
  return false;
}

}  // namespace torvane::storage
