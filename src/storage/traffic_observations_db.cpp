#include "storage/traffic_observations_db.h"

namespace torvane::storage {
namespace {

constexpr char kSelect[] =
    "SELECT ip, observed_at, signature_name, service_type, confidence, source, port_summary "
    "FROM traffic_observations";

std::vector<models::TrafficObservation> readAll(SQLite::Statement& st) {
  std::vector<models::TrafficObservation> out;
  while (st.executeStep()) {
    models::TrafficObservation o;
    o.IP = ReadText(st.getColumn(0));
    o.ObservedAt = ReadTime(st.getColumn(1));
    o.SignatureName = ReadTextOrEmpty(st.getColumn(2));
    o.ServiceType = ReadTextOrEmpty(st.getColumn(3));
    o.Confidence = st.getColumn(4).isNull() ? 0 : ReadReal(st.getColumn(4));
    o.Source = ReadTextOrEmpty(st.getColumn(5));
    o.PortSummary = ReadTextOrEmpty(st.getColumn(6));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

void TrafficObservationDBStore::Save(const models::TrafficObservation& o) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "INSERT OR REPLACE INTO traffic_observations (ip, observed_at, "
                         "signature_name, service_type, confidence, source, port_summary) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, o.IP);
    st.bind(2, WallClockText(o.ObservedAt));
    st.bind(3, o.SignatureName);
    st.bind(4, o.ServiceType);
    st.bind(5, o.Confidence);
    st.bind(6, o.Source);
    st.bind(7, o.PortSummary);
    st.exec();
  });
}

std::vector<models::TrafficObservation> TrafficObservationDBStore::ListByIP(const std::string& ip, int limit) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string(kSelect) + " WHERE ip = ? ORDER BY observed_at DESC LIMIT ?");
    st.bind(1, ip);
    st.bind(2, limit);
    return readAll(st);
  });
}

std::vector<models::TrafficObservation> TrafficObservationDBStore::ListRecent(int limit) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string(kSelect) + " ORDER BY observed_at DESC LIMIT ?");
    st.bind(1, limit);
    return readAll(st);
  });
}

void TrafficObservationDBStore::Cleanup(base::Duration age) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM traffic_observations WHERE observed_at < ?");
    st.bind(1, WallClockText(clock_.Now() - age));
    st.exec();
  });
}

}  // namespace torvane::storage
