#include "storage/ip_labels_db.h"

#include <mutex>

#include "netutil/cidr.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, ip_prefix, name, description, customer_id, color, created_at, updated_at "
    "FROM ip_labels ";

models::IPLabel readLabel(SQLite::Statement& q) {
  models::IPLabel l;
  l.ID = ReadText(q.getColumn(0));
  l.IPPrefix = ReadText(q.getColumn(1));
  l.Name = ReadText(q.getColumn(2));
  l.Description = ReadTextOrEmpty(q.getColumn(3));
  l.CustomerID = ReadTextOrEmpty(q.getColumn(4));
  l.Color = ReadTextOrEmpty(q.getColumn(5));
  l.CreatedAt = ReadTime(q.getColumn(6));
  l.UpdatedAt = ReadTime(q.getColumn(7));
  return l;
}

std::vector<netutil::PrefixEntry<const models::IPLabel*>> entriesOf(const std::vector<models::IPLabel>& labels) {
  std::vector<netutil::PrefixEntry<const models::IPLabel*>> entries;
  entries.reserve(labels.size());
  for (const auto& l : labels) entries.push_back({l.IPPrefix, &l});
  return entries;
}

}  // namespace

void IPLabelDBStore::Save(const models::IPLabel& l) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO ip_labels (id, ip_prefix, name, description, customer_id, "
                         "color, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET ip_prefix = excluded.ip_prefix, "
                         "name = excluded.name, description = excluded.description, "
                         "customer_id = excluded.customer_id, color = excluded.color, "
                         "updated_at = CURRENT_TIMESTAMP");
    st.bind(1, l.ID);
    st.bind(2, l.IPPrefix);
    st.bind(3, l.Name);
    st.bind(4, l.Description);
    st.bind(5, l.CustomerID);
    st.bind(6, l.Color);
    BindTime(st, 7, l.CreatedAt);
    BindTime(st, 8, l.UpdatedAt);
    st.exec();
  });
  dropCache();
}

std::optional<models::IPLabel> IPLabelDBStore::getWhere(const char* where, const std::string& value) {
  return db_.QueryOne(kSelect + std::string(where), readLabel, value);
}

std::optional<models::IPLabel> IPLabelDBStore::Get(const std::string& id) { return getWhere("WHERE id = ?", id); }

std::optional<models::IPLabel> IPLabelDBStore::GetByPrefix(const std::string& prefix) {
  return getWhere("WHERE ip_prefix = ?", prefix);
}

std::vector<models::IPLabel> IPLabelDBStore::List() {
  return db_.QueryAll(kSelect + std::string("ORDER BY name ASC"), Database::BadRow::Skip, readLabel);
}

void IPLabelDBStore::Delete(const std::string& id) {
  db_.Execute("DELETE FROM ip_labels WHERE id = ?", id);
  dropCache();
}

void IPLabelDBStore::dropCache() {
  base::MutexLock lock(&mu_);
  cache_.reset();
}

std::shared_ptr<const std::vector<models::IPLabel>> IPLabelDBStore::labels() {
  {
    base::ReaderMutexLock lock(&mu_);
    if (cache_ && clock_.SteadyNow() - cacheTime_ < kCacheTTL) return cache_;
  }
  std::shared_ptr<const std::vector<models::IPLabel>> fresh;
  try {
    fresh = std::make_shared<const std::vector<models::IPLabel>>(List());
  } catch (const std::exception& e) {
    // Resolution goes on as if there were no labels.
    db_.Log().Warn("Failed to read IP labels", {logging::Err(e)});
    return nullptr;
  }
  if (fresh->empty()) fresh = nullptr;  // an empty table is read again next time
  base::MutexLock lock(&mu_);
  cache_ = fresh;
  cacheTime_ = clock_.SteadyNow();
  return fresh;
}

std::optional<models::IPLabel> IPLabelDBStore::ResolveLabel(const std::string& ip) {
  auto all = labels();
  if (!all) return std::nullopt;
  auto entries = entriesOf(*all);
  auto match = netutil::MatchLongestPrefix(ip, entries);
  if (!match) return std::nullopt;
  return *match->Label;
}

std::unordered_map<std::string, models::IPLabel> IPLabelDBStore::ResolveBatch(const std::vector<std::string>& ips) {
  std::unordered_map<std::string, models::IPLabel> out;
  if (ips.empty()) return out;
  auto all = labels();
  if (!all) return out;
  auto entries = entriesOf(*all);
  for (const auto& ip : ips) {
    if (auto match = netutil::MatchLongestPrefix(ip, entries)) out.emplace(ip, *match->Label);
  }
  return out;
}

}  // namespace torvane::storage
