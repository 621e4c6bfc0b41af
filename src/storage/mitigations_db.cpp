#include "storage/mitigations_db.h"

#include "base/json.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, attack_id, target_ip, target_cidr, type, status, source_ip, source_cidr, "
    "protocol, dest_port, router_rule_id, router_config, edge_name, created_at, updated_at, "
    "expires_at, removed_at, created_by, removal_reason, last_error, retry_count, "
    "COALESCE(source_ips, '[]'), COALESCE(global_block, 0) "
    "FROM mitigations ";

std::string encodeSources(const std::vector<std::string>& sources) {
  base::Json arr = base::Json::array();
  for (const auto& s : sources) arr.push_back(s);
  return base::Dump(arr);
}

// A text that is no list of texts reads as no sources.
std::vector<std::string> decodeSources(const std::string& text) {
  std::vector<std::string> out;
  auto j = base::TryParse(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

models::MitigationAction readMitigation(SQLite::Statement& q) {
  models::MitigationAction m;
  m.ID = ReadText(q.getColumn(0));
  m.AttackID = ReadTextOrEmpty(q.getColumn(1));
  m.TargetIP = ReadText(q.getColumn(2));
  m.TargetCIDR = ReadTextOrEmpty(q.getColumn(3));
  m.Type = ReadText(q.getColumn(4));
  m.Status = ReadText(q.getColumn(5));
  m.SourceIP = ReadTextOrEmpty(q.getColumn(6));
  m.SourceCIDR = ReadTextOrEmpty(q.getColumn(7));
  m.Protocol = ReadText(q.getColumn(8));
  m.DestPort = ReadInt64(q.getColumn(9));
  m.RouterRuleID = ReadTextOrEmpty(q.getColumn(10));
  m.RouterConfig = ReadTextOrEmpty(q.getColumn(11));
  m.EdgeName = ReadText(q.getColumn(12));
  m.CreatedAt = ReadTime(q.getColumn(13));
  m.UpdatedAt = ReadTime(q.getColumn(14));
  m.ExpiresAt = ReadOptionalTime(q.getColumn(15));
  m.RemovedAt = ReadOptionalTime(q.getColumn(16));
  m.CreatedBy = ReadText(q.getColumn(17));
  m.RemovalReason = ReadTextOrEmpty(q.getColumn(18));
  m.LastError = ReadTextOrEmpty(q.getColumn(19));
  m.RetryCount = ReadInt64(q.getColumn(20));
  m.SourceIPs = decodeSources(ReadTextOrEmpty(q.getColumn(21)));
  m.Global = ReadInt64(q.getColumn(22)) != 0;
  return m;
}

}  // namespace

void MitigationDBStore::SaveActive(const models::MitigationAction& m) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO mitigations (id, attack_id, target_ip, target_cidr, type, status, "
                         "source_ip, source_cidr, protocol, dest_port, router_rule_id, router_config, edge_name, "
                         "created_at, updated_at, expires_at, removed_at, created_by, removal_reason, last_error, "
                         "retry_count, source_ips, global_block) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET attack_id = excluded.attack_id, "
                         "target_ip = excluded.target_ip, target_cidr = excluded.target_cidr, "
                         "type = excluded.type, status = excluded.status, source_ip = excluded.source_ip, "
                         "source_cidr = excluded.source_cidr, protocol = excluded.protocol, "
                         "dest_port = excluded.dest_port, router_rule_id = excluded.router_rule_id, "
                         "router_config = excluded.router_config, edge_name = excluded.edge_name, "
                         "updated_at = excluded.updated_at, expires_at = excluded.expires_at, "
                         "removed_at = excluded.removed_at, created_by = excluded.created_by, "
                         "removal_reason = excluded.removal_reason, last_error = excluded.last_error, "
                         "retry_count = excluded.retry_count, source_ips = excluded.source_ips, "
                         "global_block = excluded.global_block");
    int i = 1;
    st.bind(i++, m.ID);
    st.bind(i++, m.AttackID);
    st.bind(i++, m.TargetIP);
    st.bind(i++, m.TargetCIDR);
    st.bind(i++, m.Type);
    st.bind(i++, m.Status);
    st.bind(i++, m.SourceIP);
    st.bind(i++, m.SourceCIDR);
    st.bind(i++, m.Protocol);
    st.bind(i++, static_cast<int64_t>(m.DestPort));
    st.bind(i++, m.RouterRuleID);
    st.bind(i++, m.RouterConfig);
    st.bind(i++, m.EdgeName);
    BindTime(st, i++, m.CreatedAt);
    BindTime(st, i++, m.UpdatedAt);
    BindOptionalTime(st, i++, m.ExpiresAt);
    BindOptionalTime(st, i++, m.RemovedAt);
    st.bind(i++, m.CreatedBy);
    st.bind(i++, m.RemovalReason);
    st.bind(i++, m.LastError);
    st.bind(i++, static_cast<int64_t>(m.RetryCount));
    st.bind(i++, encodeSources(m.SourceIPs));
    st.bind(i++, static_cast<int64_t>(m.Global ? 1 : 0));
    st.exec();
  });
}

std::optional<models::MitigationAction> MitigationDBStore::GetActive(const std::string& id) {
  return db_.QueryOne(kSelect + std::string("WHERE id = ? AND status = ?"), readMitigation, id,
                      models::MitigationStatusActive);
}

std::vector<models::MitigationAction> MitigationDBStore::GetActiveByTargetIP(const std::string& targetIP) {
  return db_.QueryAll(kSelect + std::string("WHERE target_ip = ? AND status = ?"), Database::BadRow::Fail,
                      readMitigation, targetIP, models::MitigationStatusActive);
}

std::vector<models::MitigationAction> MitigationDBStore::GetActiveByAttackID(const std::string& attackID) {
  return db_.QueryAll(kSelect + std::string("WHERE attack_id = ? AND status = ?"), Database::BadRow::Fail,
                      readMitigation, attackID, models::MitigationStatusActive);
}

std::vector<models::MitigationAction> MitigationDBStore::ListActive() {
  return db_.QueryAll(kSelect + std::string("WHERE status = ? ORDER BY created_at DESC"), Database::BadRow::Fail,
                      readMitigation, models::MitigationStatusActive);
}

void MitigationDBStore::DeleteActive(const std::string& id) {
  db_.Execute("DELETE FROM mitigations WHERE id = ? AND status = ?", id, models::MitigationStatusActive);
}

void MitigationDBStore::MoveToHistory(const models::MitigationAction& m) {
  models::MitigationAction removed = m;
  removed.Status = models::MitigationStatusRemoved;
  removed.RemovedAt = clock_.Now();
  SaveActive(removed);
}

std::vector<models::MitigationAction> MitigationDBStore::GetHistory(base::Time start, base::Time end, int limit) {
  return db_.QueryAll(kSelect + std::string("WHERE created_at >= ? AND created_at <= ? "
                                            "ORDER BY created_at DESC LIMIT ?"),
                      Database::BadRow::Fail, readMitigation, start, end, limit < 0 ? -1 : limit);
}

int64_t MitigationDBStore::CountActive() {
  return db_.QueryInt64("SELECT COUNT(*) FROM mitigations WHERE status = ?", models::MitigationStatusActive);
}

std::vector<models::MitigationAction> MitigationDBStore::GetExpired() {
  return db_.QueryAll(kSelect + std::string("WHERE status = ? AND expires_at IS NOT NULL AND expires_at < ?"),
                      Database::BadRow::Fail, readMitigation, models::MitigationStatusActive, clock_.Now());
}

void MitigationDBStore::UpdateStatus(const std::string& id, const std::string& status) {
  db_.Execute("UPDATE mitigations SET status = ?, updated_at = ? WHERE id = ?", status, EngineText(clock_.Now()), id);
}

void MitigationDBStore::CleanupOldHistory(base::Duration age) {
  base::Time cutoff = clock_.Now() - age;
  db_.Execute("DELETE FROM mitigations WHERE status != ? AND created_at < ?", models::MitigationStatusActive, cutoff);
}

}  // namespace torvane::storage
