#include "storage/rule_hit_stats_db.h"

#include <map>

#include "storage/downsample.h"

namespace torvane::storage {
namespace {

using namespace std::chrono_literals;

constexpr char kColumns[] = "rule_id, timestamp, resolution, match_count, matched_packets, matched_octets";

uint64_t u64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadUint64(c); }
int64_t i64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadInt64(c); }

RuleHitRecord readRow(SQLite::Statement& st) {
  RuleHitRecord r;
  r.RuleID = ReadText(st.getColumn(0));
  r.Timestamp = ReadTime(st.getColumn(1));
  r.Resolution = ReadText(st.getColumn(2));
  r.MatchCount = i64OrZero(st.getColumn(3));
  r.MatchedPackets = u64OrZero(st.getColumn(4));
  r.MatchedOctets = u64OrZero(st.getColumn(5));
  return r;
}

void insertAll(SQLite::Database& conn, const std::vector<RuleHitRecord>& records) {
  SQLite::Statement st(
      conn, std::string("INSERT OR REPLACE INTO rule_hit_stats (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
  for (const auto& r : records) {
    st.bind(1, r.RuleID);
    BindTime(st, 2, r.Timestamp);
    st.bind(3, r.Resolution);
    st.bind(4, r.MatchCount);
    BindUint64(st, 5, r.MatchedPackets);
    BindUint64(st, 6, r.MatchedOctets);
    st.exec();
    st.reset();
    st.clearBindings();
  }
}

}  // namespace

base::Json RuleHitRecord::ToJson() const {
  base::Json j;
  to_json(j, *this);
  return j;
}

void to_json(base::Json& j, const RuleHitRecord& v) {
  j = base::Json::object();
  j["rule_id"] = v.RuleID;
  j["timestamp"] = base::FormatRFC3339Nano(v.Timestamp);
  j["resolution"] = v.Resolution;
  j["match_count"] = v.MatchCount;
  j["matched_packets"] = v.MatchedPackets;
  j["matched_octets"] = v.MatchedOctets;
}

RuleHitStatsDBStore::RuleHitStatsDBStore(Database& db, base::Clock& clock) : db_(db), clock_(clock) {}

void RuleHitStatsDBStore::SaveBatch(const std::vector<RuleHitRecord>& records) {
  if (records.empty()) return;
  db_.WithTransaction([&](SQLite::Database& conn) { insertAll(conn, records); });
}

void RuleHitStatsDBStore::UpdateCumulative(const std::string& ruleID, int64_t matches, uint64_t packets,
                                           uint64_t octets, base::Time lastMatch) {
  db_.WithConnection([&](SQLite::Database& conn) {
    // COALESCE: a total that is NULL (a row written before the totals
    // existed) starts from 0 instead of swallowing the counts.
    SQLite::Statement st(conn,
                         "UPDATE rules SET total_matches = COALESCE(total_matches, 0) + ?, "
                         "total_packets = COALESCE(total_packets, 0) + ?, "
                         "total_octets = COALESCE(total_octets, 0) + ?, last_match_at = ?, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    st.bind(1, matches);
    BindUint64(st, 2, packets);
    BindUint64(st, 3, octets);
    BindTime(st, 4, lastMatch);
    st.bind(5, ruleID);
    st.exec();
  });
}

std::vector<RuleHitRecord> RuleHitStatsDBStore::QueryByRule(const std::string& ruleID, const std::string& resolution,
                                                            base::Time start, base::Time end) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns +
                                   " FROM rule_hit_stats WHERE rule_id = ? AND resolution = ? AND "
                                   "timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC");
    st.bind(1, ruleID);
    st.bind(2, resolution);
    BindTime(st, 3, start);
    BindTime(st, 4, end);
    std::vector<RuleHitRecord> out;
    while (st.executeStep()) {
      try {
        out.push_back(readRow(st));
      } catch (const base::Error& e) {
        db_.SkipRow("rule_hit_stats", e);
      }
    }
    return out;
  });
}

void RuleHitStatsDBStore::Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                                     base::Duration window, base::Duration age) {
  std::map<std::string, RuleHitRecord> groups;  // "rule id|window start"
  base::Time cutoff = DownsampleCutoff(clock_.Now(), age, window);
  RunDownsample(
      db_,
      {std::string("SELECT ") + kColumns +
           " FROM rule_hit_stats WHERE resolution = ? AND timestamp < ? ORDER BY rule_id, "
           "timestamp ASC",
       "DELETE FROM rule_hit_stats WHERE resolution = ? AND timestamp < ?"},
      sourceResolution, cutoff,
      [&](SQLite::Statement& st) {
        RuleHitRecord r = readRow(st);
        base::Time start = WindowStart(r.Timestamp, window);
        auto [it, fresh] = groups.try_emplace(r.RuleID + "|" + base::FormatRFC3339(start));
        RuleHitRecord& g = it->second;
        if (fresh) {
          g.RuleID = r.RuleID;
          g.Timestamp = start;
          g.Resolution = targetResolution;
        }
        g.MatchCount += r.MatchCount;
        g.MatchedPackets += r.MatchedPackets;
        g.MatchedOctets += r.MatchedOctets;
      },
      [&](SQLite::Database& conn) {
        std::vector<RuleHitRecord> rows;
        rows.reserve(groups.size());
        for (auto& [key, g] : groups) rows.push_back(g);
        insertAll(conn, rows);
      });
}

void RuleHitStatsDBStore::Cleanup() {
  DeleteOlderThan(db_, "rule_hit_stats", clock_.Now(),
                  {{kResolution1m, 24h}, {kResolution5m, 7 * 24h}, {kResolution1h, 90 * 24h}});
}

}  // namespace torvane::storage
