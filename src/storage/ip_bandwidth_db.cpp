#include "storage/ip_bandwidth_db.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "storage/downsample.h"

namespace torvane::storage {
namespace {

using namespace std::chrono_literals;
__extension__ using U128 = unsigned __int128;

constexpr char kColumns[] =
    "ip, timestamp, resolution, in_octets, out_octets, in_packets, out_packets, peak_in_bps, "
    "peak_out_bps";

uint64_t u64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadUint64(c); }

IPBandwidthRecord readRow(SQLite::Statement& st) {
  IPBandwidthRecord r;
  r.IP = ReadText(st.getColumn(0));
  r.Timestamp = ReadTime(st.getColumn(1));
  r.Resolution = ReadText(st.getColumn(2));
  r.InOctets = u64OrZero(st.getColumn(3));
  r.OutOctets = u64OrZero(st.getColumn(4));
  r.InPackets = u64OrZero(st.getColumn(5));
  r.OutPackets = u64OrZero(st.getColumn(6));
  r.PeakInBps = u64OrZero(st.getColumn(7));
  r.PeakOutBps = u64OrZero(st.getColumn(8));
  return r;
}

void insert(SQLite::Statement& st, const IPBandwidthRecord& r) {
  st.bind(1, r.IP);
  BindTime(st, 2, r.Timestamp);
  st.bind(3, r.Resolution);
  BindUint64(st, 4, r.InOctets);
  BindUint64(st, 5, r.OutOctets);
  BindUint64(st, 6, r.InPackets);
  BindUint64(st, 7, r.OutPackets);
  BindUint64(st, 8, r.PeakInBps);
  BindUint64(st, 9, r.PeakOutBps);
  st.exec();
  st.reset();
  st.clearBindings();
}

const std::string kInsert =
    std::string("INSERT OR REPLACE INTO ip_bandwidth (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// octets × 8 / 300 in whole bits per second, without overflow.
uint64_t fiveMinuteRate(uint64_t octets) { return static_cast<uint64_t>(static_cast<U128>(octets) * 8 / 300); }

}  // namespace

base::Json IPBandwidthRecord::ToJson() const {
  base::Json j;
  to_json(j, *this);
  return j;
}

base::Json IPBandwidthSummary::ToJson() const {
  base::Json j;
  to_json(j, *this);
  return j;
}

void to_json(base::Json& j, const IPBandwidthRecord& v) {
  j = base::Json::object();
  j["ip"] = v.IP;
  j["timestamp"] = base::FormatRFC3339Nano(v.Timestamp);
  j["resolution"] = v.Resolution;
  j["in_octets"] = v.InOctets;
  j["out_octets"] = v.OutOctets;
  j["in_packets"] = v.InPackets;
  j["out_packets"] = v.OutPackets;
  j["peak_in_bps"] = v.PeakInBps;
  j["peak_out_bps"] = v.PeakOutBps;
}

void to_json(base::Json& j, const IPBandwidthSummary& v) {
  j = base::Json::object();
  j["ip"] = v.IP;
  j["total_in_octets"] = v.TotalInOctets;
  j["total_out_octets"] = v.TotalOutOctets;
  j["total_in_packets"] = v.TotalInPackets;
  j["total_out_packets"] = v.TotalOutPackets;
  j["peak_in_bps"] = v.PeakInBps;
  j["peak_out_bps"] = v.PeakOutBps;
}

IPBandwidthDBStore::IPBandwidthDBStore(Database& db, base::Clock& clock) : db_(db), clock_(clock) {}

void IPBandwidthDBStore::Save(const IPBandwidthRecord& r) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, kInsert);
    insert(st, r);
  });
}

std::vector<IPBandwidthRecord> IPBandwidthDBStore::QueryByIP(const std::string& ip, const std::string& resolution,
                                                             base::Time start, base::Time end) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns +
                                   " FROM ip_bandwidth WHERE ip = ? AND resolution = ? AND "
                                   "timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC");
    st.bind(1, ip);
    st.bind(2, resolution);
    BindTime(st, 3, start);
    BindTime(st, 4, end);
    std::vector<IPBandwidthRecord> out;
    while (st.executeStep()) {
      try {
        out.push_back(readRow(st));
      } catch (const base::Error& e) {
        db_.SkipRow("ip_bandwidth", e);
      }
    }
    return out;
  });
}

std::vector<IPBandwidthSummary> IPBandwidthDBStore::ListIPSummaries(base::Time start, base::Time end, int limit) {
  if (limit <= 0) limit = 100;
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "SELECT ip, SUM(in_octets) AS total_in, SUM(out_octets), SUM(in_packets), "
                         "SUM(out_packets), MAX(peak_in_bps), MAX(peak_out_bps) FROM ip_bandwidth "
                         "WHERE resolution = '5m' AND timestamp >= ? AND timestamp <= ? GROUP BY ip "
                         "ORDER BY total_in DESC LIMIT ?");
    BindTime(st, 1, start);
    BindTime(st, 2, end);
    st.bind(3, limit);
    std::vector<IPBandwidthSummary> out;
    while (st.executeStep()) {
      try {
        IPBandwidthSummary s;
        s.IP = ReadText(st.getColumn(0));
        s.TotalInOctets = u64OrZero(st.getColumn(1));
        s.TotalOutOctets = u64OrZero(st.getColumn(2));
        s.TotalInPackets = u64OrZero(st.getColumn(3));
        s.TotalOutPackets = u64OrZero(st.getColumn(4));
        s.PeakInBps = u64OrZero(st.getColumn(5));
        s.PeakOutBps = u64OrZero(st.getColumn(6));
        out.push_back(std::move(s));
      } catch (const base::Error& e) {
        db_.SkipRow("ip_bandwidth", e);
      }
    }
    return out;
  });
}

std::pair<uint64_t, uint64_t> IPBandwidthDBStore::ComputeP95(const std::string& ip, base::Time start, base::Time end) {
  std::vector<uint64_t> in, out;
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "SELECT in_octets, out_octets FROM ip_bandwidth WHERE ip = ? AND "
                         "resolution = '5m' AND timestamp >= ? AND timestamp <= ? "
                         "ORDER BY timestamp ASC");
    st.bind(1, ip);
    BindTime(st, 2, start);
    BindTime(st, 3, end);
    // An error that ends the reading early leaves the rows read so far.
    try {
      while (st.executeStep()) {
        try {
          // A row holds its five minutes' traffic: its rate is the
          // average over them, the figure a 95th percentile is taken of.
          in.push_back(fiveMinuteRate(u64OrZero(st.getColumn(0))));
          out.push_back(fiveMinuteRate(u64OrZero(st.getColumn(1))));
        } catch (const base::Error& e) {
          db_.SkipRow("ip_bandwidth", e);
        }
      }
    } catch (const SQLite::Exception& e) {
      if (in.empty()) throw;
      db_.Log().Warn(
          "Bandwidth read ended early - percentile from the rows read",
          {logging::String("ip", ip), logging::Int("rows", static_cast<int64_t>(in.size())), logging::Err(e)});
    }
  });
  if (in.empty()) return {0, 0};
  std::sort(in.begin(), in.end());
  std::sort(out.begin(), out.end());
  const auto n = static_cast<int64_t>(in.size());
  auto index = static_cast<int64_t>(std::ceil(0.95 * static_cast<double>(n))) - 1;
  index = std::clamp<int64_t>(index, 0, n - 1);
  return {in[static_cast<size_t>(index)], out[static_cast<size_t>(index)]};
}

void IPBandwidthDBStore::Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                                    base::Duration window, base::Duration age) {
  struct Group {
    std::string ip;
    base::Time start;
    uint64_t count = 0;
    U128 inOctets = 0, outOctets = 0, inPackets = 0, outPackets = 0;
    uint64_t peakIn = 0, peakOut = 0;
  };
  std::map<std::string, Group> groups;  // "ip|window start"
  base::Time cutoff = DownsampleCutoff(clock_.Now(), age, window);
  RunDownsample(
      db_,
      {std::string("SELECT ") + kColumns +
           " FROM ip_bandwidth WHERE resolution = ? AND timestamp < ? ORDER BY ip, timestamp ASC",
       "DELETE FROM ip_bandwidth WHERE resolution = ? AND timestamp < ?"},
      sourceResolution, cutoff,
      [&](SQLite::Statement& st) {
        IPBandwidthRecord r = readRow(st);
        base::Time start = WindowStart(r.Timestamp, window);
        Group& g = groups[r.IP + "|" + base::FormatRFC3339(start)];
        if (g.count == 0) {
          g.ip = r.IP;
          g.start = start;
        }
        ++g.count;
        g.inOctets += r.InOctets;
        g.outOctets += r.OutOctets;
        g.inPackets += r.InPackets;
        g.outPackets += r.OutPackets;
        g.peakIn = std::max(g.peakIn, r.PeakInBps);
        g.peakOut = std::max(g.peakOut, r.PeakOutBps);
      },
      [&](SQLite::Database& conn) {
        SQLite::Statement st(conn, kInsert);
        for (const auto& [key, g] : groups) {
          IPBandwidthRecord r;
          r.IP = g.ip;
          r.Timestamp = g.start;
          r.Resolution = targetResolution;
          // The window's traffic: the sum of its rows, held at the top of
          // the range.
          const auto total = [](U128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); };
          r.InOctets = total(g.inOctets);
          r.OutOctets = total(g.outOctets);
          r.InPackets = total(g.inPackets);
          r.OutPackets = total(g.outPackets);
          r.PeakInBps = g.peakIn;
          r.PeakOutBps = g.peakOut;
          insert(st, r);
        }
      });
}

void IPBandwidthDBStore::Cleanup() {
  DeleteOlderThan(db_, "ip_bandwidth", clock_.Now(),
                  {{kResolution5m, 7 * 24h}, {kResolution1h, 90 * 24h}, {kResolution1d, 365 * 24h}});
}

}  // namespace torvane::storage
