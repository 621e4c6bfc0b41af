#include "storage/global_attacks_db.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace torvane::storage {

namespace {

constexpr const char* kSelect =
    "SELECT id, target_ip, direction, attack_type, status, first_detected, last_updated, "
    "ended_at, sensor_reports, total_pps, total_bps, peak_total_pps, peak_total_bps, "
    "sensor_count FROM global_attacks ";

[[noreturn]] void decodeError(const std::string& key, const std::string& what) {
  throw base::Error("invalid value for field " + key + ": " + what);
}

void text(const base::Json& j, const char* key, std::string& out) {
  const base::Json* v = base::Member(j, key);
  if (!v) return;
  if (!v->is_string()) decodeError(key, "not a string");
  out = v->get<std::string>();
}

void time(const base::Json& j, const char* key, base::Time& out) {
  const base::Json* v = base::Member(j, key);
  if (!v) return;
  if (!v->is_string()) decodeError(key, "not a time");
  auto t = base::ParseRFC3339(v->get<std::string>());
  if (!t) decodeError(key, "cannot parse \"" + v->get<std::string>() + "\" as RFC 3339");
  out = *t;
}

template <class Int>
void integer(const base::Json& j, const char* key, Int& out) {
  const base::Json* v = base::Member(j, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) decodeError(key, "out of range");
    out = static_cast<Int>(u);
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0 && std::is_unsigned_v<Int>) decodeError(key, "out of range");
    out = static_cast<Int>(i);
  } else {
    decodeError(key, "not an integer");
  }
}

GlobalAttackRecord decodeRecord(const base::Json& j) {
  if (!j.is_object()) throw base::Error("invalid global attack: not a JSON object");
  GlobalAttackRecord r;
  text(j, "id", r.ID);
  text(j, "target_ip", r.TargetIP);
  text(j, "direction", r.Direction);
  text(j, "attack_type", r.AttackType);
  text(j, "status", r.Status);
  time(j, "first_detected", r.FirstDetected);
  time(j, "last_updated", r.LastUpdated);
  if (base::Member(j, "ended_at")) {
    base::Time t;
    time(j, "ended_at", t);
    r.EndedAt = t;
  }
  auto it = j.find("sensor_reports");
  r.SensorReports = it == j.end() ? "null" : base::Dump(*it);
  integer(j, "total_pps", r.TotalPPS);
  integer(j, "total_bps", r.TotalBPS);
  integer(j, "peak_total_pps", r.PeakTotalPPS);
  integer(j, "peak_total_bps", r.PeakTotalBPS);
  integer(j, "sensor_count", r.SensorCount);
  return r;
}

GlobalAttackRecord readRecord(SQLite::Statement& q) {
  GlobalAttackRecord r;
  r.ID = ReadText(q.getColumn(0));
  r.TargetIP = ReadText(q.getColumn(1));
  r.Direction = ReadText(q.getColumn(2));
  r.AttackType = ReadText(q.getColumn(3));
  r.Status = ReadText(q.getColumn(4));
  r.FirstDetected = ReadTime(q.getColumn(5));
  r.LastUpdated = ReadTime(q.getColumn(6));
  r.EndedAt = ReadOptionalTime(q.getColumn(7));
  r.SensorReports = ReadText(q.getColumn(8));
  r.TotalPPS = ReadUint64(q.getColumn(9));
  r.TotalBPS = ReadUint64(q.getColumn(10));
  r.PeakTotalPPS = ReadUint64(q.getColumn(11));
  r.PeakTotalBPS = ReadUint64(q.getColumn(12));
  r.SensorCount = ReadInt64(q.getColumn(13));
  return r;
}

}  // namespace

void GlobalAttackDBStore::EnsureTable() {
  try {
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS global_attacks ("
        "id TEXT PRIMARY KEY, "
        "target_ip TEXT NOT NULL, "
        "direction TEXT NOT NULL DEFAULT 'inbound', "
        "attack_type TEXT NOT NULL DEFAULT 'unknown', "
        "status TEXT NOT NULL DEFAULT 'active', "
        "first_detected DATETIME NOT NULL, "
        "last_updated DATETIME NOT NULL, "
        "ended_at DATETIME, "
        "sensor_reports TEXT DEFAULT '{}', "
        "total_pps INTEGER DEFAULT 0, "
        "total_bps INTEGER DEFAULT 0, "
        "peak_total_pps INTEGER DEFAULT 0, "
        "peak_total_bps INTEGER DEFAULT 0, "
        "sensor_count INTEGER DEFAULT 0)");
  } catch (const std::exception& e) {
    throw base::Error(std::string("failed to create global_attacks table: ") + e.what());
  }
  for (const char* sql :
       {"CREATE INDEX IF NOT EXISTS idx_global_attacks_status ON global_attacks(status)",
        "CREATE INDEX IF NOT EXISTS idx_global_attacks_target ON global_attacks(target_ip, status)"}) {
    // The table works without them.
    logging::CarryOn(db_.Log(), logging::Level::Warn, "Failed to create a global attacks index", [&] { db_.Exec(sql); },
                     {logging::String("statement", sql)});
  }
}

void GlobalAttackDBStore::SaveGlobalAttack(const models::GlobalAttack& attack) {
  SaveGlobalAttackJson(attack.ToJson());
}

void GlobalAttackDBStore::SaveGlobalAttackJson(const base::Json& value) {
  GlobalAttackRecord r = decodeRecord(value);
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO global_attacks (id, target_ip, direction, attack_type, status, "
                         "first_detected, last_updated, ended_at, sensor_reports, total_pps, total_bps, "
                         "peak_total_pps, peak_total_bps, sensor_count) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
                         "last_updated = excluded.last_updated, ended_at = excluded.ended_at, "
                         "sensor_reports = excluded.sensor_reports, total_pps = excluded.total_pps, "
                         "total_bps = excluded.total_bps, peak_total_pps = excluded.peak_total_pps, "
                         "peak_total_bps = excluded.peak_total_bps, sensor_count = excluded.sensor_count");
    int i = 1;
    st.bind(i++, r.ID);
    st.bind(i++, r.TargetIP);
    st.bind(i++, r.Direction);
    st.bind(i++, r.AttackType);
    st.bind(i++, r.Status);
    BindTime(st, i++, r.FirstDetected);
    BindTime(st, i++, r.LastUpdated);
    BindOptionalTime(st, i++, r.EndedAt);
    st.bind(i++, r.SensorReports);
    BindUint64(st, i++, r.TotalPPS);
    BindUint64(st, i++, r.TotalBPS);
    BindUint64(st, i++, r.PeakTotalPPS);
    BindUint64(st, i++, r.PeakTotalBPS);
    st.bind(i++, static_cast<int64_t>(r.SensorCount));
    st.exec();
  });
}

std::optional<GlobalAttackRecord> GlobalAttackDBStore::GetGlobalAttack(const std::string& id) {
  return db_.QueryOne(kSelect + std::string("WHERE id = ?"), readRecord, id);
}

std::vector<GlobalAttackRecord> GlobalAttackDBStore::ListActiveGlobalAttacks() {
  return db_.QueryAll(kSelect + std::string("WHERE status = ? ORDER BY first_detected DESC"), Database::BadRow::Fail,
                      readRecord, models::GlobalAttackStatusActive);
}

std::vector<GlobalAttackRecord> GlobalAttackDBStore::ListGlobalAttacks(int limit) {
  return db_.QueryAll(kSelect + std::string("ORDER BY first_detected DESC LIMIT ?"), Database::BadRow::Fail, readRecord,
                      limit < 0 ? -1 : limit);
}

}  // namespace torvane::storage
