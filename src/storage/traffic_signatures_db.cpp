#include "storage/traffic_signatures_db.h"

namespace torvane::storage {

void TrafficSignatureDBStore::Save(const models::TrafficSignatureRecord& s) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "INSERT INTO traffic_signatures (id, name, service_type, config, source, "
                         "confidence, match_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                         "?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET "
                         "service_type = excluded.service_type, config = excluded.config, "
                         "source = excluded.source, confidence = excluded.confidence, "
                         "updated_at = excluded.updated_at");
    st.bind(1, s.ID);
    st.bind(2, s.Name);
    st.bind(3, s.ServiceType);
    st.bind(4, s.Config);
    st.bind(5, s.Source);
    st.bind(6, s.Confidence);
    st.bind(7, s.MatchCount);
    BindTime(st, 8, s.CreatedAt);
    BindTime(st, 9, s.UpdatedAt);
    st.exec();
  });
}

std::vector<models::TrafficSignatureRecord> TrafficSignatureDBStore::List() {
  return db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "SELECT id, name, service_type, config, source, confidence, match_count, "
                         "created_at, updated_at FROM traffic_signatures ORDER BY name");
    std::vector<models::TrafficSignatureRecord> out;
    while (st.executeStep()) {
      models::TrafficSignatureRecord s;
      s.ID = ReadText(st.getColumn(0));
      s.Name = ReadText(st.getColumn(1));
      s.ServiceType = ReadTextOrEmpty(st.getColumn(2));
      s.Config = ReadTextOrEmpty(st.getColumn(3));
      s.Source = ReadTextOrEmpty(st.getColumn(4));
      s.Confidence = st.getColumn(5).isNull() ? 0 : ReadReal(st.getColumn(5));
      s.MatchCount = st.getColumn(6).isNull() ? 0 : ReadInt64(st.getColumn(6));
      s.CreatedAt = ReadTime(st.getColumn(7));
      s.UpdatedAt = ReadTime(st.getColumn(8));
      out.push_back(std::move(s));
    }
    return out;
  });
}

void TrafficSignatureDBStore::Delete(const std::string& id) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "DELETE FROM traffic_signatures WHERE id = ?");
    st.bind(1, id);
    st.exec();
  });
}

void TrafficSignatureDBStore::IncrementMatchCount(const std::string& id) {
  db_.WithConnection([&](SQLite::Database& conn) {
    SQLite::Statement st(conn,
                         "UPDATE traffic_signatures SET match_count = COALESCE(match_count, 0) + 1, "
                         "updated_at = ? WHERE id = ?");
    st.bind(1, WallClockText(clock_.Now()));
    st.bind(2, id);
    st.exec();
  });
}

}  // namespace torvane::storage
