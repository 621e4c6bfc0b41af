#include "storage/whitelist_db.h"

#include "netutil/cidr.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, prefix, description, created_at, updated_at FROM whitelist ";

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
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT OR REPLACE INTO whitelist (id, prefix, description, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, e.ID);
    st.bind(2, e.Prefix);
    st.bind(3, e.Description);
    BindTime(st, 4, e.CreatedAt);
    BindTime(st, 5, e.UpdatedAt);
    st.exec();
  });
}

std::optional<models::WhitelistEntry> WhitelistDBStore::Get(const std::string& id) {
  return db_.WithConnection([&](SQLite::Database& c) -> std::optional<models::WhitelistEntry> {
    SQLite::Statement q(c, std::string(kSelect) + "WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return readEntry(q);
  });
}

std::vector<models::WhitelistEntry> WhitelistDBStore::List() {
  return db_.WithConnection([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string(kSelect) + "ORDER BY created_at DESC");
    std::vector<models::WhitelistEntry> out;
    while (q.executeStep()) {
      try {
        out.push_back(readEntry(q));
      } catch (const DBError&) {
        // An unreadable row is skipped.
      }
    }
    return out;
  });
}

void WhitelistDBStore::Delete(const std::string& id) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c, "DELETE FROM whitelist WHERE id = ?");
    st.bind(1, id);
    st.exec();
  });
}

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
