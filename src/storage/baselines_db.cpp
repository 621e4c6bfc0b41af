#include "storage/baselines_db.h"

namespace torvane::storage {
namespace {

constexpr char kColumns[] =
    "ip, direction, packet_rate_mean, packet_rate_variance, packet_rate_samples, "
    "octet_rate_mean, octet_rate_variance, octet_rate_samples, unique_counters_mean, "
    "unique_counters_variance, unique_counters_samples, avg_pkt_size_mean, "
    "avg_pkt_size_variance, avg_pkt_size_samples, updated_at";

double realOrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadReal(c); }
int64_t i64OrZero(const SQLite::Column& c) { return c.isNull() ? 0 : ReadInt64(c); }

}  // namespace

void BaselineDBStore::SaveAll(const std::vector<BaselineRecord>& records) {
  db_.WithTransaction([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("INSERT OR REPLACE INTO baselines (") + kColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& r : records) {
      st.bind(1, r.IP);
      st.bind(2, r.Direction);
      st.bind(3, r.PacketRateMean);
      st.bind(4, r.PacketRateVariance);
      st.bind(5, r.PacketRateSamples);
      st.bind(6, r.OctetRateMean);
      st.bind(7, r.OctetRateVariance);
      st.bind(8, r.OctetRateSamples);
      st.bind(9, r.UniqueCountersMean);
      st.bind(10, r.UniqueCountersVariance);
      st.bind(11, r.UniqueCountersSamples);
      st.bind(12, r.AvgPktSizeMean);
      st.bind(13, r.AvgPktSizeVariance);
      st.bind(14, r.AvgPktSizeSamples);
      BindTime(st, 15, r.UpdatedAt);
      st.exec();
      st.reset();
      st.clearBindings();
    }
  });
}

std::vector<BaselineRecord> BaselineDBStore::LoadAll() {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns + " FROM baselines");
    std::vector<BaselineRecord> out;
    while (st.executeStep()) {
      try {
        BaselineRecord r;
        r.IP = ReadText(st.getColumn(0));
        r.Direction = ReadInt(st.getColumn(1));
        r.PacketRateMean = realOrZero(st.getColumn(2));
        r.PacketRateVariance = realOrZero(st.getColumn(3));
        r.PacketRateSamples = i64OrZero(st.getColumn(4));
        r.OctetRateMean = realOrZero(st.getColumn(5));
        r.OctetRateVariance = realOrZero(st.getColumn(6));
        r.OctetRateSamples = i64OrZero(st.getColumn(7));
        r.UniqueCountersMean = realOrZero(st.getColumn(8));
        r.UniqueCountersVariance = realOrZero(st.getColumn(9));
        r.UniqueCountersSamples = i64OrZero(st.getColumn(10));
        r.AvgPktSizeMean = realOrZero(st.getColumn(11));
        r.AvgPktSizeVariance = realOrZero(st.getColumn(12));
        r.AvgPktSizeSamples = i64OrZero(st.getColumn(13));
        r.UpdatedAt = ReadTime(st.getColumn(14));
        out.push_back(std::move(r));
      } catch (const base::Error& e) {
        db_.SkipRow("baselines", e);
      }
    }
    return out;
  });
}

int64_t BaselineDBStore::DeleteOlderThan(base::Time cutoff) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM baselines WHERE updated_at < ?");
    BindTime(st, 1, cutoff);
    return static_cast<int64_t>(st.exec());
  });
}

}  // namespace torvane::storage
