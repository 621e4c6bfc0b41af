#include "storage/service_profiles_db.h"

namespace torvane::storage {
namespace {

constexpr char kColumns[] =
    "id, ip, service_type, baseline_alpha, min_baseline_samples, packet_rate_z, min_packet_rate, "
    "description, source, expires_at, signature_name, created_at, updated_at";

models::ServiceProfile readProfile(SQLite::Statement& st) {
  models::ServiceProfile p;
  p.ID = ReadText(st.getColumn(0));
  p.IP = ReadText(st.getColumn(1));
  p.ServiceType = ReadTextOrEmpty(st.getColumn(2));
  if (!st.getColumn(3).isNull()) p.BaselineAlpha = ReadReal(st.getColumn(3));
  if (!st.getColumn(4).isNull()) p.MinBaselineSamples = ReadInt64(st.getColumn(4));
  if (!st.getColumn(5).isNull()) p.PacketRateZ = ReadReal(st.getColumn(5));
  if (!st.getColumn(6).isNull()) {
    p.MinPacketRate = static_cast<uint64_t>(ReadInt64(st.getColumn(6)));
  }
  p.Description = ReadTextOrEmpty(st.getColumn(7));
  p.Source = ReadTextOrEmpty(st.getColumn(8));
  // An expiry that does not read as a time is left absent.
  const SQLite::Column expires = st.getColumn(9);
  if (expires.isText()) {
    if (auto t = ParseStoredTime(expires.getString())) p.ExpiresAt = *t;
  }
  p.SignatureName = ReadTextOrEmpty(st.getColumn(10));
  p.CreatedAt = ReadTime(st.getColumn(11));
  p.UpdatedAt = ReadTime(st.getColumn(12));
  return p;
}

}  // namespace

void ServiceProfileDBStore::Save(const models::ServiceProfile& p) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("INSERT INTO service_profiles (") + kColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(ip) DO UPDATE SET "
                                   "service_type = excluded.service_type, baseline_alpha = excluded.baseline_alpha, "
                                   "min_baseline_samples = excluded.min_baseline_samples, "
                                   "packet_rate_z = excluded.packet_rate_z, "
                                   "min_packet_rate = excluded.min_packet_rate, description = excluded.description, "
                                   "source = excluded.source, expires_at = excluded.expires_at, "
                                   "signature_name = excluded.signature_name, updated_at = excluded.updated_at");
    st.bind(1, p.ID);
    st.bind(2, p.IP);
    st.bind(3, p.ServiceType);
    if (p.BaselineAlpha)
      st.bind(4, *p.BaselineAlpha);
    else
      st.bind(4);
    if (p.MinBaselineSamples)
      st.bind(5, *p.MinBaselineSamples);
    else
      st.bind(5);
    if (p.PacketRateZ)
      st.bind(6, *p.PacketRateZ);
    else
      st.bind(6);
    if (p.MinPacketRate)
      st.bind(7, static_cast<int64_t>(*p.MinPacketRate));
    else
      st.bind(7);
    st.bind(8, p.Description);
    st.bind(9, p.Source);
    if (p.ExpiresAt)
      st.bind(10, WallClockText(*p.ExpiresAt));
    else
      st.bind(10);
    st.bind(11, p.SignatureName);
    BindTime(st, 12, p.CreatedAt);
    BindTime(st, 13, p.UpdatedAt);
    st.exec();
  });
}

std::optional<models::ServiceProfile> ServiceProfileDBStore::Get(const std::string& id) {
  return db_.WithConnection([&](SQLite::Database& conn) -> std::optional<models::ServiceProfile> {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns + " FROM service_profiles WHERE id = ?");
    st.bind(1, id);
    if (!st.executeStep()) return std::nullopt;
    return readProfile(st);
  });
}

std::optional<models::ServiceProfile> ServiceProfileDBStore::GetByIP(const std::string& ip) {
  return db_.WithConnection([&](SQLite::Database& conn) -> std::optional<models::ServiceProfile> {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns + " FROM service_profiles WHERE ip = ?");
    st.bind(1, ip);
    if (!st.executeStep()) return std::nullopt;
    return readProfile(st);
  });
}

std::vector<models::ServiceProfile> ServiceProfileDBStore::list(const std::string& where, const std::string* arg) {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, std::string("SELECT ") + kColumns + " FROM service_profiles" + where + " ORDER BY ip");
    if (arg != nullptr) st.bind(1, *arg);
    std::vector<models::ServiceProfile> out;
    while (st.executeStep()) out.push_back(readProfile(st));
    return out;
  });
}

std::vector<models::ServiceProfile> ServiceProfileDBStore::List() { return list("", nullptr); }

std::vector<models::ServiceProfile> ServiceProfileDBStore::ListByServiceType(const std::string& serviceType) {
  return list(" WHERE service_type = ?", &serviceType);
}

int64_t ServiceProfileDBStore::Count() {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "SELECT COUNT(*) FROM service_profiles");
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
}

void ServiceProfileDBStore::Delete(const std::string& id) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM service_profiles WHERE id = ?");
    st.bind(1, id);
    st.exec();
  });
}

int64_t ServiceProfileDBStore::DeleteExpired() {
  // Expiries are UTC wall-clock texts, so comparing with the UTC text of
  // now holds on any host time zone.
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM service_profiles WHERE expires_at IS NOT NULL AND expires_at < ?");
    st.bind(1, EngineText(clock_.Now()));
    return static_cast<int64_t>(st.exec());
  });
}

}  // namespace torvane::storage
