#include "storage/attacks_db.h"

#include <cmath>

#include "base/json.h"

namespace torvane::storage {

namespace {

// SQLite stores NaN as NULL, and a NULL z-score makes the row unreadable:
// a value that is not finite is kept as 0.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

constexpr const char* kColumns =
    "id, target_ip, direction, attack_type, status, peak_pps, peak_bps, current_pps, "
    "current_bps, unique_source_ips, top_sources, COALESCE(vectors, '[]'), z_score_packets, "
    "z_score_octets, z_score_sources, z_score_composite, confidence, mitigation_id, detected_at, "
    "ended_at, updated_at, COALESCE(baseline_before, '')";

// An empty list is written as "[]"; a list that cannot be encoded as ""
// (reads back as no list).
std::string encodeTopSources(const Database& db, const std::vector<std::string>& sources) {
  return logging::CarryOnOr<std::string>(db.Log(), logging::Level::Warn, "Failed to encode attack top sources", "",
                                         [&] {
                                           base::Json arr = base::Json::array();
                                           for (const auto& s : sources) arr.push_back(s);
                                           return base::Dump(arr);
                                         });
}

std::string encodeVectors(const Database& db, const std::vector<models::AttackVector>& vectors) {
  return logging::CarryOnOr<std::string>(db.Log(), logging::Level::Warn, "Failed to encode attack vectors", "", [&] {
    base::Json arr = base::Json::array();
    for (const auto& v : vectors) arr.push_back(v.ToJson());
    return base::Dump(arr);
  });
}

void decodeTopSources(const std::string& text, std::vector<std::string>& out) {
  if (text.empty()) return;
  auto j = base::TryParse(text);
  if (!j || !j->is_array()) return;
  for (const auto& v : *j) {
    if (!v.is_string()) return;  // decoding stops at the first bad element
    out.push_back(v.get<std::string>());
  }
}

void decodeVectors(const std::string& text, std::vector<models::AttackVector>& out) {
  if (text.empty() || text == "[]") return;
  auto j = base::TryParse(text);
  if (!j || !j->is_array()) return;
  for (const auto& v : *j) {
    if (!v.is_object()) return;
    out.push_back(models::AttackVector::FromJson(v));
  }
}

// Columns 1..20 after id, in the order of kColumns without the id; used by
// Save (from index 2) and Update (from index 1).
int bindBody(const Database& db, SQLite::Statement& st, int i, const models::Attack& a, bool withDetectedAt) {
  st.bind(i++, a.TargetIP);
  st.bind(i++, a.Direction);
  st.bind(i++, a.AttackType);
  st.bind(i++, a.Status);
  BindUint64(st, i++, a.PeakPPS);
  BindUint64(st, i++, a.PeakBPS);
  BindUint64(st, i++, a.CurrentPPS);
  BindUint64(st, i++, a.CurrentBPS);
  st.bind(i++, static_cast<int64_t>(a.UniqueSourceIPs));
  st.bind(i++, encodeTopSources(db, a.TopSources));
  st.bind(i++, encodeVectors(db, a.Vectors));
  st.bind(i++, finiteOrZero(a.ZScorePackets));
  st.bind(i++, finiteOrZero(a.ZScoreOctets));
  st.bind(i++, finiteOrZero(a.ZScoreSources));
  st.bind(i++, finiteOrZero(a.ZScoreComposite));
  st.bind(i++, static_cast<int64_t>(a.Confidence));
  st.bind(i++, a.MitigationID);
  if (withDetectedAt) BindTime(st, i++, a.DetectedAt);
  BindOptionalTime(st, i++, a.EndedAt);
  BindTime(st, i++, a.UpdatedAt);
  return i;
}

models::Attack readAttack(SQLite::Statement& q) {
  models::Attack a;
  a.ID = ReadText(q.getColumn(0));
  a.TargetIP = ReadText(q.getColumn(1));
  a.Direction = ReadText(q.getColumn(2));
  a.AttackType = ReadText(q.getColumn(3));
  a.Status = ReadText(q.getColumn(4));
  a.PeakPPS = ReadUint64(q.getColumn(5));
  a.PeakBPS = ReadUint64(q.getColumn(6));
  a.CurrentPPS = ReadUint64(q.getColumn(7));
  a.CurrentBPS = ReadUint64(q.getColumn(8));
  a.UniqueSourceIPs = ReadInt64(q.getColumn(9));
  std::string topSources = ReadText(q.getColumn(10));
  std::string vectors = ReadTextOrEmpty(q.getColumn(11));
  a.ZScorePackets = ReadReal(q.getColumn(12));
  a.ZScoreOctets = ReadReal(q.getColumn(13));
  a.ZScoreSources = ReadReal(q.getColumn(14));
  a.ZScoreComposite = ReadReal(q.getColumn(15));
  a.Confidence = ReadInt64(q.getColumn(16));
  a.MitigationID = ReadTextOrEmpty(q.getColumn(17));
  a.DetectedAt = ReadTime(q.getColumn(18));
  a.EndedAt = ReadOptionalTime(q.getColumn(19));
  a.UpdatedAt = ReadTime(q.getColumn(20));
  a.BaselineBefore = ReadTextOrEmpty(q.getColumn(21));
  decodeTopSources(topSources, a.TopSources);
  decodeVectors(vectors, a.Vectors);
  return a;
}

}  // namespace

void AttackDBStore::Save(const models::Attack& attack) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO attacks (id, target_ip, direction, attack_type, status, "
                         "peak_pps, peak_bps, current_pps, current_bps, unique_source_ips, "
                         "top_sources, vectors, z_score_packets, z_score_octets, z_score_sources, "
                         "z_score_composite, confidence, mitigation_id, detected_at, ended_at, "
                         "updated_at, baseline_before) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, attack.ID);
    const int next = bindBody(db_, st, 2, attack, true);
    st.bind(next, attack.BaselineBefore);
    st.exec();
  });
}

std::optional<models::Attack> AttackDBStore::Get(const std::string& id) {
  return db_.QueryOne(std::string("SELECT ") + kColumns + " FROM attacks WHERE id = ?", readAttack, id);
}

void AttackDBStore::Update(const models::Attack& attack) {
  db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "UPDATE attacks SET target_ip = ?, direction = ?, attack_type = ?, "
                         "status = ?, peak_pps = ?, peak_bps = ?, current_pps = ?, "
                         "current_bps = ?, unique_source_ips = ?, top_sources = ?, vectors = ?, "
                         "z_score_packets = ?, z_score_octets = ?, z_score_sources = ?, "
                         "z_score_composite = ?, confidence = ?, mitigation_id = ?, "
                         "ended_at = ?, updated_at = ?, "
                         "baseline_before = COALESCE(NULLIF(?, ''), baseline_before) WHERE id = ?");
    // A copy without the baseline (one rebuilt from the JSON form) keeps
    // the stored one.
    int next = bindBody(db_, st, 1, attack, false);
    st.bind(next++, attack.BaselineBefore);
    st.bind(next, attack.ID);
    st.exec();
  });
}

std::vector<models::Attack> AttackDBStore::List(const std::string& status, const std::string& targetIP,
                                                const std::string& direction, base::Time since, int limit) {
  // Only fixed condition texts are appended; every value is bound.
  std::string sql = std::string("SELECT ") + kColumns + " FROM attacks WHERE 1=1";
  if (!status.empty()) sql += " AND status = ?";
  if (!targetIP.empty()) sql += " AND target_ip = ?";
  if (!direction.empty()) sql += " AND direction = ?";
  if (!base::IsZero(since)) sql += " AND detected_at >= ?";
  sql += " ORDER BY detected_at DESC";
  if (limit > 0) sql += " LIMIT ?";
  return db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    int i = 1;
    if (!status.empty()) q.bind(i++, status);
    if (!targetIP.empty()) q.bind(i++, targetIP);
    if (!direction.empty()) q.bind(i++, direction);
    if (!base::IsZero(since)) BindTime(q, i++, since);
    if (limit > 0) q.bind(i++, limit);
    std::vector<models::Attack> out;
    while (q.executeStep()) {
      try {
        out.push_back(readAttack(q));
      } catch (const DBError& e) {
        db_.SkipRow("attacks", e);
      }
    }
    return out;
  });
}

std::vector<models::Attack> AttackDBStore::ListActive() { return List("", "", "", base::kZeroTime, 0); }

int64_t AttackDBStore::CountActive() {
  return db_.QueryInt64("SELECT COUNT(*) FROM attacks WHERE status IN (?, ?)", models::AttackStatusPending,
                        models::AttackStatusActive);
}

void AttackDBStore::Delete(const std::string& id) { db_.Execute("DELETE FROM attacks WHERE id = ?", id); }

}  // namespace torvane::storage
