#include "storage/traffic_history.h"

#include <algorithm>
#include <map>

#include "storage/downsample.h"

namespace torvane::storage {
namespace {

using namespace std::chrono_literals;
__extension__ using U128 = unsigned __int128;

constexpr char kTrafficHistorySchema[] = R"SQL(
CREATE TABLE IF NOT EXISTS traffic_history (
    timestamp DATETIME NOT NULL,
    resolution TEXT NOT NULL DEFAULT '1m',
    in_packets INTEGER DEFAULT 0,
    in_octets INTEGER DEFAULT 0,
    out_packets INTEGER DEFAULT 0,
    out_octets INTEGER DEFAULT 0,
    flows INTEGER DEFAULT 0,
    active_attacks INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_th_timestamp ON traffic_history(timestamp);
CREATE INDEX IF NOT EXISTS idx_th_resolution ON traffic_history(resolution);
)SQL";

uint64_t u64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadUint64(c); }
int64_t i64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadInt64(c); }

// A rolled-up row holds the traffic of its whole window: the sum of its
// rows, held at the top of the range.
uint64_t total(U128 sum) { return sum > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sum); }

constexpr char kIPColumns[] =
    "ip, ip_sort, timestamp, resolution, in_packets, in_octets, out_packets, out_octets, "
    "in_flows, out_flows, traffic_class";

IPTrafficRecord readIPRow(SQLite::Statement& st) {
  IPTrafficRecord r;
  r.IP = ReadText(st.getColumn(0));
  r.IPSort = ReadTextOrEmpty(st.getColumn(1));
  r.Timestamp = ReadTime(st.getColumn(2));
  r.Resolution = ReadText(st.getColumn(3));
  r.InPackets = u64OrZero(st.getColumn(4));
  r.InOctets = u64OrZero(st.getColumn(5));
  r.OutPackets = u64OrZero(st.getColumn(6));
  r.OutOctets = u64OrZero(st.getColumn(7));
  r.InFlows = u64OrZero(st.getColumn(8));
  r.OutFlows = u64OrZero(st.getColumn(9));
  r.TrafficClass = ReadTextOrEmpty(st.getColumn(10));
  return r;
}

// Runs a prepared query and reads every row, skipping unreadable ones.
std::vector<IPTrafficRecord> readIPRows(const Database& db, SQLite::Statement& st) {
  std::vector<IPTrafficRecord> out;
  while (st.executeStep()) {
    try {
      out.push_back(readIPRow(st));
    } catch (const base::Error& e) {
      db.SkipRow("ip_traffic_history", e);
    }
  }
  return out;
}

void bindIPRecord(SQLite::Statement& st, const IPTrafficRecord& r) {
  st.bind(1, r.IP);
  st.bind(2, r.IPSort);
  BindTime(st, 3, r.Timestamp);
  st.bind(4, r.Resolution);
  BindUint64(st, 5, r.InPackets);
  BindUint64(st, 6, r.InOctets);
  BindUint64(st, 7, r.OutPackets);
  BindUint64(st, 8, r.OutOctets);
  BindUint64(st, 9, r.InFlows);
  BindUint64(st, 10, r.OutFlows);
  st.bind(11, r.TrafficClass);
}

void insertIPRecords(SQLite::Database& conn, const std::vector<IPTrafficRecord>& records) {
  SQLite::Statement st(conn, std::string("INSERT OR REPLACE INTO ip_traffic_history (") + kIPColumns +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : records) {
    bindIPRecord(st, r);
    st.exec();
    st.reset();
    st.clearBindings();
  }
}

// A rolled-up row adds to a stored one of its address, window and
// resolution: the recorder writes "5m" rows of its own for the minutes an
// address was not among the minute rows, and the window holds both.
void addIPRecords(SQLite::Database& conn, const std::vector<IPTrafficRecord>& records) {
  const auto sum = [](const char* c) {
    return std::string(c) + " = MIN(" + c + " + excluded." + c + ", 9223372036854775807)";
  };
  SQLite::Statement st(conn, std::string("INSERT INTO ip_traffic_history (") + kIPColumns +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (ip, timestamp, resolution) "
                                 "DO UPDATE SET " +
                                 sum("in_packets") + ", " + sum("in_octets") + ", " + sum("out_packets") + ", " +
                                 sum("out_octets") + ", " + sum("in_flows") + ", " + sum("out_flows") +
                                 ", traffic_class = CASE WHEN traffic_class = '' OR traffic_class IS NULL THEN "
                                 "excluded.traffic_class ELSE traffic_class END");
  for (const auto& r : records) {
    bindIPRecord(st, r);
    st.exec();
    st.reset();
    st.clearBindings();
  }
}

}  // namespace

base::Json IPTrafficRecord::ToJson() const {
  base::Json j;
  to_json(j, *this);
  return j;
}

void to_json(base::Json& j, const IPTrafficRecord& v) {
  j = base::Json::object();
  j["ip"] = v.IP;
  j["ip_sort"] = v.IPSort;
  j["timestamp"] = base::FormatRFC3339Nano(v.Timestamp);
  j["resolution"] = v.Resolution;
  j["in_packets"] = v.InPackets;
  j["in_octets"] = v.InOctets;
  j["out_packets"] = v.OutPackets;
  j["out_octets"] = v.OutOctets;
  j["in_flows"] = v.InFlows;
  j["out_flows"] = v.OutFlows;
  j["traffic_class"] = v.TrafficClass;
}

// ---- whole edge ---------------------------------------------------------

TrafficHistoryStore::TrafficHistoryStore(Database& db, base::Clock& clock) : db_(db), clock_(clock) {
  // Later writes report the engine's error too.
  logging::CarryOn(db_.Log(), logging::Level::Error, "Failed to create the traffic history table",
                   [&] { db_.Exec(kTrafficHistorySchema); });
}

void TrafficHistoryStore::Save(const TrafficHistoryRecord& r) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "INSERT INTO traffic_history (timestamp, resolution, in_packets, in_octets, "
                         "out_packets, out_octets, flows, active_attacks) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    BindTime(st, 1, r.Timestamp);
    st.bind(2, r.Resolution);
    BindUint64(st, 3, r.InPackets);
    BindUint64(st, 4, r.InOctets);
    BindUint64(st, 5, r.OutPackets);
    BindUint64(st, 6, r.OutOctets);
    BindUint64(st, 7, r.Flows);
    st.bind(8, r.ActiveAttacks);
    st.exec();
  });
}

void TrafficHistoryStore::Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                                     base::Duration window, base::Duration age) {
  struct Group {
    base::Time start;
    uint64_t count = 0;
    U128 inPackets = 0, inOctets = 0, outPackets = 0, outOctets = 0, flows = 0;
    int64_t maxAttacks = 0;
  };
  std::map<int64_t, Group> groups;  // by window start in Unix seconds
  base::Time cutoff = DownsampleCutoff(clock_.Now(), age, window);
  RunDownsample(
      db_,
      {"SELECT timestamp, in_packets, in_octets, out_packets, out_octets, flows, active_attacks "
       "FROM traffic_history WHERE resolution = ? AND timestamp < ? ORDER BY timestamp ASC",
       "DELETE FROM traffic_history WHERE resolution = ? AND timestamp < ?"},
      sourceResolution, cutoff,
      [&](SQLite::Statement& st) {
        base::Time ts = ReadTime(st.getColumn(0));
        uint64_t inPackets = u64OrZero(st.getColumn(1));
        uint64_t inOctets = u64OrZero(st.getColumn(2));
        uint64_t outPackets = u64OrZero(st.getColumn(3));
        uint64_t outOctets = u64OrZero(st.getColumn(4));
        uint64_t flows = u64OrZero(st.getColumn(5));
        int64_t attacks = i64OrZero(st.getColumn(6));
        base::Time start = WindowStart(ts, window);
        Group& g = groups[base::UnixSeconds(start)];
        if (g.count == 0) {
          g.start = start;
          g.maxAttacks = attacks;
        }
        ++g.count;
        g.inPackets += inPackets;
        g.inOctets += inOctets;
        g.outPackets += outPackets;
        g.outOctets += outOctets;
        g.flows += flows;
        g.maxAttacks = std::max(g.maxAttacks, attacks);
      },
      [&](SQLite::Database& conn) {
        SQLite::Statement st(conn,
                             "INSERT INTO traffic_history (timestamp, resolution, in_packets, "
                             "in_octets, out_packets, out_octets, flows, active_attacks) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& [key, g] : groups) {
          BindTime(st, 1, g.start);
          st.bind(2, targetResolution);
          BindUint64(st, 3, total(g.inPackets));
          BindUint64(st, 4, total(g.inOctets));
          BindUint64(st, 5, total(g.outPackets));
          BindUint64(st, 6, total(g.outOctets));
          BindUint64(st, 7, total(g.flows));
          st.bind(8, g.maxAttacks);
          st.exec();
          st.reset();
          st.clearBindings();
        }
      });
}

void TrafficHistoryStore::Cleanup() {
  DeleteOlderThan(db_, "traffic_history", clock_.Now(),
                  {{kResolution1m, 24h}, {kResolution5m, 7 * 24h}, {kResolution1h, 30 * 24h}});
}

// ---- per address --------------------------------------------------------

IPTrafficHistoryStore::IPTrafficHistoryStore(Database& db, base::Clock& clock) : db_(db), clock_(clock) {}

void IPTrafficHistoryStore::SaveBatch(const std::vector<IPTrafficRecord>& records) {
  if (records.empty()) return;
  db_.WithTransaction([&](SQLite::Database& conn) { insertIPRecords(conn, records); });
}

std::vector<IPTrafficRecord> IPTrafficHistoryStore::QueryByIP(const std::string& ip, const std::string& resolution,
                                                              base::Time start, base::Time end, int limit) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    std::string sql = std::string("SELECT ") + kIPColumns +
                      " FROM ip_traffic_history WHERE ip = ? AND resolution = ? AND timestamp >= ? "
                      "AND timestamp <= ? ORDER BY timestamp ASC";
    if (limit > 0) sql += " LIMIT ?";
    SQLite::Statement st(conn, sql);
    st.bind(1, ip);
    st.bind(2, resolution);
    BindTime(st, 3, start);
    BindTime(st, 4, end);
    if (limit > 0) st.bind(5, limit);
    return readIPRows(db_, st);
  });
}

std::vector<IPTrafficRecord> IPTrafficHistoryStore::QueryByCIDR(const std::string& lowSort, const std::string& highSort,
                                                                const std::string& resolution, base::Time start,
                                                                base::Time end, int limit) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    std::string sql = std::string("SELECT ") + kIPColumns +
                      " FROM ip_traffic_history WHERE ip_sort >= ? AND ip_sort <= ? AND "
                      "resolution = ? AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC";
    if (limit > 0) sql += " LIMIT ?";
    SQLite::Statement st(conn, sql);
    st.bind(1, lowSort);
    st.bind(2, highSort);
    st.bind(3, resolution);
    BindTime(st, 4, start);
    BindTime(st, 5, end);
    if (limit > 0) st.bind(6, limit);
    return readIPRows(db_, st);
  });
}

std::vector<IPTrafficRecord> IPTrafficHistoryStore::TopConsumers(const std::string& resolution, base::Time start,
                                                                 base::Time end, int n, const std::string& direction) {
  // The ranking expression is chosen from fixed texts, never from the input.
  const char* rank = "SUM(in_octets) + SUM(out_octets)";
  if (direction == "inbound") {
    rank = "SUM(in_octets)";
  } else if (direction == "outbound") {
    rank = "SUM(out_octets)";
  }
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("SELECT ip, MAX(ip_sort), MAX(timestamp), SUM(in_packets), "
                                           "SUM(in_octets), SUM(out_packets), SUM(out_octets), SUM(in_flows), "
                                           "SUM(out_flows), ") +
                                   rank +
                                   " AS ranking FROM ip_traffic_history WHERE resolution = ? AND timestamp >= ? AND "
                                   "timestamp <= ? GROUP BY ip ORDER BY ranking DESC LIMIT ?");
    st.bind(1, resolution);
    BindTime(st, 2, start);
    BindTime(st, 3, end);
    st.bind(4, n);
    std::vector<IPTrafficRecord> out;
    while (st.executeStep()) {
      try {
        IPTrafficRecord r;
        r.IP = ReadText(st.getColumn(0));
        r.IPSort = ReadTextOrEmpty(st.getColumn(1));
        r.Timestamp = ReadTime(st.getColumn(2));
        r.Resolution = resolution;
        r.InPackets = u64OrZero(st.getColumn(3));
        r.InOctets = u64OrZero(st.getColumn(4));
        r.OutPackets = u64OrZero(st.getColumn(5));
        r.OutOctets = u64OrZero(st.getColumn(6));
        r.InFlows = u64OrZero(st.getColumn(7));
        r.OutFlows = u64OrZero(st.getColumn(8));
        out.push_back(std::move(r));
      } catch (const base::Error& e) {
        db_.SkipRow("ip_traffic_history", e);
      }
    }
    return out;
  });
}

void IPTrafficHistoryStore::Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                                       base::Duration window, base::Duration age) {
  struct Group {
    IPTrafficRecord first;
    uint64_t count = 0;
    U128 inPackets = 0, inOctets = 0, outPackets = 0, outOctets = 0, inFlows = 0, outFlows = 0;
  };
  std::map<std::string, Group> groups;  // "ip|window start"
  base::Time cutoff = DownsampleCutoff(clock_.Now(), age, window);
  RunDownsample(
      db_,
      {std::string("SELECT ") + kIPColumns +
           " FROM ip_traffic_history WHERE resolution = ? AND timestamp < ? ORDER BY ip, "
           "timestamp ASC",
       "DELETE FROM ip_traffic_history WHERE resolution = ? AND timestamp < ?"},
      sourceResolution, cutoff,
      [&](SQLite::Statement& st) {
        IPTrafficRecord r = readIPRow(st);
        base::Time start = WindowStart(r.Timestamp, window);
        Group& g = groups[r.IP + "|" + base::FormatRFC3339(start)];
        if (g.count == 0) {
          g.first = r;
          g.first.Timestamp = start;
          g.first.Resolution = targetResolution;
        }
        ++g.count;
        g.inPackets += r.InPackets;
        g.inOctets += r.InOctets;
        g.outPackets += r.OutPackets;
        g.outOctets += r.OutOctets;
        g.inFlows += r.InFlows;
        g.outFlows += r.OutFlows;
      },
      [&](SQLite::Database& conn) {
        std::vector<IPTrafficRecord> rows;
        rows.reserve(groups.size());
        for (const auto& [key, g] : groups) {
          IPTrafficRecord r = g.first;
          r.InPackets = total(g.inPackets);
          r.InOctets = total(g.inOctets);
          r.OutPackets = total(g.outPackets);
          r.OutOctets = total(g.outOctets);
          r.InFlows = total(g.inFlows);
          r.OutFlows = total(g.outFlows);
          rows.push_back(std::move(r));
        }
        addIPRecords(conn, rows);
      });
}

void IPTrafficHistoryStore::Cleanup(int64_t hours1m, int64_t days5m, int64_t days1h, int64_t days1d) {
  // Spans are clamped before they become durations: a retention of any
  // size keeps rows for at most a century, never overflows into a cutoff
  // in the future that would delete every row.
  const auto hour = std::chrono::hours(1);
  const auto day = std::chrono::hours(24);
  DeleteOlderThan(db_, "ip_traffic_history", clock_.Now(),
                  {{kResolution1m, base::ClampedSpan(hours1m, hour)},
                   {kResolution5m, base::ClampedSpan(days5m, day)},
                   {kResolution1h, base::ClampedSpan(days1h, day)},
                   {kResolution1d, base::ClampedSpan(days1d, day)}});
}

}  // namespace torvane::storage
