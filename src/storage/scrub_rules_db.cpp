#include "storage/scrub_rules_db.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, attack_id, target_ip, vector_type, protocol, source_port, source_ip, action, "
    "rate_limit_bps, rate_limit_pps, rule_name, path_uuid, status, created_at, updated_at, "
    "expires_at, refreshed_at FROM scrub_rules ";

models::ScrubRule readRule(SQLite::Statement& q) {
  models::ScrubRule r;
  r.ID = ReadText(q.getColumn(0));
  r.AttackID = ReadText(q.getColumn(1));
  r.TargetIP = ReadText(q.getColumn(2));
  r.VectorType = ReadText(q.getColumn(3));
  r.Protocol = ReadText(q.getColumn(4));
  r.SourcePort = ReadInt64(q.getColumn(5));
  r.SourceIP = ReadText(q.getColumn(6));
  r.Action = ReadText(q.getColumn(7));
  r.RateLimitBps = ReadUint64(q.getColumn(8));
  r.RateLimitPps = ReadUint64(q.getColumn(9));
  r.RuleName = ReadText(q.getColumn(10));
  r.PathUUID = ReadText(q.getColumn(11));
  r.Status = ReadText(q.getColumn(12));
  r.CreatedAt = ReadTime(q.getColumn(13));
  r.UpdatedAt = ReadTime(q.getColumn(14));
  r.ExpiresAt = ReadTime(q.getColumn(15));
  r.RefreshedAt = ReadTime(q.getColumn(16));
  return r;
}

// The columns after id in table order, created_at only when asked; returns
// the next parameter index.
int bindFields(SQLite::Statement& st, int i, const models::ScrubRule& r, bool withCreatedAt) {
  st.bind(i++, r.AttackID);
  st.bind(i++, r.TargetIP);
  st.bind(i++, r.VectorType);
  st.bind(i++, r.Protocol);
  st.bind(i++, static_cast<int64_t>(r.SourcePort));
  st.bind(i++, r.SourceIP);
  st.bind(i++, r.Action);
  BindUint64(st, i++, r.RateLimitBps);
  BindUint64(st, i++, r.RateLimitPps);
  st.bind(i++, r.RuleName);
  st.bind(i++, r.PathUUID);
  st.bind(i++, r.Status);
  if (withCreatedAt) BindTime(st, i++, r.CreatedAt);
  BindTime(st, i++, r.UpdatedAt);
  BindTime(st, i++, r.ExpiresAt);
  BindTime(st, i++, r.RefreshedAt);
  return i;
}

}  // namespace

template <class Bind>
std::vector<models::ScrubRule> ScrubRuleDBStore::query(const std::string& tail, Bind&& bind) {
  return db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement q(c, kSelect + tail);
    bind(q);
    std::vector<models::ScrubRule> out;
    for (;;) {
      try {
        if (!q.executeStep()) break;
      } catch (const SQLite::Exception& e) {
        // The rows read so far are returned.
        db_.Log().Warn("Scrub rule read ended early",
                       {logging::Int("rows", static_cast<int64_t>(out.size())), logging::Err(e)});
        break;
      }
      try {
        out.push_back(readRule(q));
      } catch (const DBError& e) {
        db_.SkipRow("scrub_rules", e);
      }
    }
    return out;
  });
}

void ScrubRuleDBStore::Save(const models::ScrubRule& r) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO scrub_rules (id, attack_id, target_ip, vector_type, "
                         "protocol, source_port, source_ip, action, rate_limit_bps, "
                         "rate_limit_pps, rule_name, path_uuid, status, created_at, updated_at, "
                         "expires_at, refreshed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?)");
    st.bind(1, r.ID);
    bindFields(st, 2, r, true);
    st.exec();
  });
}

void ScrubRuleDBStore::Update(const models::ScrubRule& r) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "UPDATE scrub_rules SET attack_id = ?, target_ip = ?, vector_type = ?, "
                         "protocol = ?, source_port = ?, source_ip = ?, action = ?, "
                         "rate_limit_bps = ?, rate_limit_pps = ?, rule_name = ?, path_uuid = ?, "
                         "status = ?, updated_at = ?, expires_at = ?, refreshed_at = ? "
                         "WHERE id = ?");
    int next = bindFields(st, 1, r, false);
    st.bind(next, r.ID);
    st.exec();
  });
}

std::vector<models::ScrubRule> ScrubRuleDBStore::ListActive() {
  return query("WHERE status = ? ORDER BY created_at DESC",
               [](SQLite::Statement& q) { q.bind(1, models::ScrubStatusActive); });
}

std::vector<models::ScrubRule> ScrubRuleDBStore::ListByAttack(const std::string& attackID) {
  return query("WHERE attack_id = ? ORDER BY created_at DESC", [&](SQLite::Statement& q) { q.bind(1, attackID); });
}

std::vector<models::ScrubRule> ScrubRuleDBStore::ListByTarget(const std::string& targetIP) {
  return query("WHERE target_ip = ? AND status = ? ORDER BY created_at DESC", [&](SQLite::Statement& q) {
    q.bind(1, targetIP);
    q.bind(2, models::ScrubStatusActive);
  });
}

std::vector<models::ScrubRule> ScrubRuleDBStore::GetExpired() {
  base::Time now = clock_.Now();
  return query("WHERE status = ? AND expires_at < ? ORDER BY expires_at ASC", [&](SQLite::Statement& q) {
    q.bind(1, models::ScrubStatusActive);
    BindTime(q, 2, now);
  });
}

void ScrubRuleDBStore::Delete(const std::string& id) { db_.Execute("DELETE FROM scrub_rules WHERE id = ?", id); }

}  // namespace torvane::storage
