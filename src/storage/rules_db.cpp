#include "storage/rules_db.h"

namespace torvane::storage {
namespace {

constexpr char kColumns[] =
    "id, name, action, source_ip, source_cidr, dest_ip, dest_cidr, protocol, dest_port, "
    "direction, threshold_pps, threshold_bps, priority, enabled, expires_at, created_at, "
    "updated_at, total_matches, total_packets, total_octets, last_match_at";

uint64_t u64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadUint64(c); }
int64_t i64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadInt64(c); }

models::Rule readRule(SQLite::Statement& st) {
  models::Rule r;
  r.ID = ReadText(st.getColumn(0));
  r.Name = ReadTextOrEmpty(st.getColumn(1));
  r.Action = ReadTextOrEmpty(st.getColumn(2));
  r.SourceIP = ReadTextOrEmpty(st.getColumn(3));
  r.SourceCIDR = ReadTextOrEmpty(st.getColumn(4));
  r.DestIP = ReadTextOrEmpty(st.getColumn(5));
  r.DestCIDR = ReadTextOrEmpty(st.getColumn(6));
  r.Protocol = ReadTextOrEmpty(st.getColumn(7));
  r.DestPort = i64OrZero(st.getColumn(8));
  r.Direction = ReadTextOrEmpty(st.getColumn(9));
  r.ThresholdPPS = u64OrZero(st.getColumn(10));
  r.ThresholdBPS = u64OrZero(st.getColumn(11));
  r.Priority = i64OrZero(st.getColumn(12));
  r.Enabled = !st.getColumn(13).isNull() && ReadBool(st.getColumn(13));
  r.ExpiresAt = ReadOptionalTime(st.getColumn(14));
  r.CreatedAt = ReadTime(st.getColumn(15));
  r.UpdatedAt = ReadTime(st.getColumn(16));
  r.TotalMatches = i64OrZero(st.getColumn(17));
  r.TotalPackets = u64OrZero(st.getColumn(18));
  r.TotalOctets = u64OrZero(st.getColumn(19));
  r.LastMatchAt = ReadOptionalTime(st.getColumn(20));
  return r;
}

// Binds the fourteen columns from name to expires_at, the part of a rule an
// edit rewrites, starting at parameter `first`.
void bindDefinition(SQLite::Statement& st, int first, const models::Rule& r) {
  int i = first;
  st.bind(i++, r.Name);
  st.bind(i++, r.Action);
  st.bind(i++, r.SourceIP);
  st.bind(i++, r.SourceCIDR);
  st.bind(i++, r.DestIP);
  st.bind(i++, r.DestCIDR);
  st.bind(i++, r.Protocol);
  st.bind(i++, r.DestPort);
  st.bind(i++, r.Direction);
  BindUint64(st, i++, r.ThresholdPPS);
  BindUint64(st, i++, r.ThresholdBPS);
  st.bind(i++, r.Priority);
  BindBool(st, i++, r.Enabled);
  BindOptionalTime(st, i++, r.ExpiresAt);
}

}  // namespace

void RuleDBStore::Save(const models::Rule& r) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("INSERT INTO rules (") + kColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?)");
    st.bind(1, r.ID);
    bindDefinition(st, 2, r);
    BindTime(st, 16, r.CreatedAt);
    BindTime(st, 17, r.UpdatedAt);
    st.bind(18, r.TotalMatches);
    BindUint64(st, 19, r.TotalPackets);
    BindUint64(st, 20, r.TotalOctets);
    BindOptionalTime(st, 21, r.LastMatchAt);
    st.exec();
  });
}

std::optional<models::Rule> RuleDBStore::Get(const std::string& id) {
  return db_.WithConnection([&](SQLite::Database& conn) -> std::optional<models::Rule> {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns + " FROM rules WHERE id = ?");
    st.bind(1, id);
    if (!st.executeStep()) return std::nullopt;
    return readRule(st);
  });
}

void RuleDBStore::Update(const models::Rule& r) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "UPDATE rules SET name = ?, action = ?, source_ip = ?, source_cidr = ?, "
                         "dest_ip = ?, dest_cidr = ?, protocol = ?, dest_port = ?, direction = ?, "
                         "threshold_pps = ?, threshold_bps = ?, priority = ?, enabled = ?, "
                         "expires_at = ?, updated_at = ? WHERE id = ?");
    bindDefinition(st, 1, r);
    BindTime(st, 15, r.UpdatedAt);
    st.bind(16, r.ID);
    st.exec();
  });
}

std::vector<models::Rule> RuleDBStore::List() {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         std::string("SELECT ") + kColumns + " FROM rules ORDER BY priority DESC, created_at DESC");
    std::vector<models::Rule> out;
    while (st.executeStep()) {
      try {
        out.push_back(readRule(st));
      } catch (const base::Error& e) {
        db_.SkipRow("rules", e);  // left out of the list
      }
    }
    return out;
  });
}

void RuleDBStore::Delete(const std::string& id) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM rules WHERE id = ?");
    st.bind(1, id);
    st.exec();
  });
}

}  // namespace torvane::storage
