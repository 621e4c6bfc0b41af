#include "storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "storage/mitigations_db.h"
#include "temp_dir.h"

namespace torvane::storage {
namespace {

using torvane::testing::TempDir;

std::set<std::string> tableNames(Database& db) {
  return db.WithConnection([](SQLite::Database& c) {
    std::set<std::string> names;
    SQLite::Statement q(c, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (q.executeStep()) names.insert(q.getColumn(0).getString());
    return names;
  });
}

std::string schemaDump(Database& db) {
  return db.WithConnection([](SQLite::Database& c) {
    std::string out;
    SQLite::Statement q(c, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (q.executeStep()) {
      out += q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString() + "\n";
    }
    return out;
  });
}

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DatabaseTest, FreshOpenCreatesDirectoriesAndWholeSchemaAndReopenChangesNothing) {
  TempDir tmp;
  std::string path = tmp.file("a/b/node.db");
  std::string dump;
  {
    Database db(config::DatabaseConfig{path});
    std::set<std::string> want = {"mitigations",
                                  "protected_ips",
                                  "users",
                                  "attacks",
                                  "rules",
                                  "webhooks",
                                  "webhook_deliveries",
                                  "baselines",
                                  "ip_traffic_history",
                                  "ip_labels",
                                  "rule_hit_stats",
                                  "rule_router_states",
                                  "ip_bandwidth",
                                  "network_prefixes",
                                  "service_profiles",
                                  "api_keys",
                                  "scrub_rules",
                                  "whitelist",
                                  "traffic_signatures",
                                  "traffic_observations",
                                  "setup_state"};
    EXPECT_EQ(tableNames(db), want);
    dump = schemaDump(db);
    db.Exec("INSERT INTO whitelist (id, prefix) VALUES ('w1', '10.0.0.0/8')");
    // The write-ahead log holds the same secrets and takes the file's mode.
    EXPECT_EQ(modeOf(path + "-wal"), 0600);
  }
  EXPECT_EQ(modeOf(tmp.file("a")), 0750);
  EXPECT_EQ(modeOf(tmp.file("a/b")), 0750);
  EXPECT_EQ(modeOf(path), 0600);

  Database again(path);
  EXPECT_EQ(schemaDump(again), dump);
  int rows =
      again.WithConnection([](SQLite::Database& c) { return c.execAndGet("SELECT COUNT(*) FROM whitelist").getInt(); });
  EXPECT_EQ(rows, 1);
}

TEST(DatabaseTest, EveryPooledConnectionHasThePragmas) {
  TempDir tmp;
  Database db(tmp.file("p.db"));
  std::vector<Database::Conn> held;
  for (int i = 0; i < Database::kMaxOpenConnections; ++i) held.push_back(db.Acquire());
  for (auto& conn : held) {
    EXPECT_EQ(conn->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(conn->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
    EXPECT_EQ(conn->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  }
}

TEST(DatabaseTest, OlderLayoutGainsMigratedColumnsWithDefaults) {
  TempDir tmp;
  std::string path = tmp.file("old.db");
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(R"(
      CREATE TABLE attacks (id TEXT PRIMARY KEY, target_ip TEXT NOT NULL,
        direction TEXT NOT NULL DEFAULT 'inbound', attack_type TEXT NOT NULL DEFAULT 'volumetric',
        status TEXT NOT NULL DEFAULT 'pending', peak_pps INTEGER DEFAULT 0, peak_bps INTEGER DEFAULT 0,
        current_pps INTEGER DEFAULT 0, current_bps INTEGER DEFAULT 0,
        unique_source_ips INTEGER DEFAULT 0, top_sources TEXT, z_score_packets REAL DEFAULT 0,
        z_score_octets REAL DEFAULT 0, z_score_sources REAL DEFAULT 0,
        z_score_composite REAL DEFAULT 0, confidence INTEGER DEFAULT 0, mitigation_id TEXT,
        detected_at DATETIME NOT NULL, ended_at DATETIME, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, action TEXT NOT NULL DEFAULT 'block',
        source_ip TEXT, source_cidr TEXT, dest_ip TEXT, dest_cidr TEXT, protocol TEXT,
        dest_port INTEGER DEFAULT 0, direction TEXT NOT NULL DEFAULT 'both',
        threshold_pps INTEGER DEFAULT 0, threshold_bps INTEGER DEFAULT 0, priority INTEGER DEFAULT 0,
        enabled INTEGER DEFAULT 1, expires_at DATETIME, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE service_profiles (id TEXT PRIMARY KEY, ip TEXT NOT NULL UNIQUE,
        service_type TEXT NOT NULL DEFAULT 'generic', baseline_alpha REAL, min_baseline_samples INTEGER,
        packet_rate_z REAL, min_packet_rate INTEGER, description TEXT DEFAULT '',
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE protected_ips (id TEXT PRIMARY KEY, ip_prefix TEXT NOT NULL UNIQUE,
        customer_id TEXT, customer_name TEXT, description TEXT, mode TEXT NOT NULL DEFAULT 'none',
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
        role TEXT NOT NULL DEFAULT 'user', enabled INTEGER DEFAULT 1, last_login DATETIME,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE mitigations (id TEXT PRIMARY KEY, attack_id TEXT, target_ip TEXT NOT NULL,
        target_cidr TEXT, type TEXT NOT NULL DEFAULT 'null-route', status TEXT NOT NULL DEFAULT 'pending',
        source_ip TEXT, source_cidr TEXT, protocol TEXT, dest_port INTEGER DEFAULT 0, router_rule_id TEXT,
        router_config TEXT, edge_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, expires_at DATETIME, removed_at DATETIME,
        created_by TEXT DEFAULT 'auto', removal_reason TEXT, last_error TEXT, retry_count INTEGER DEFAULT 0);
      INSERT INTO mitigations (id, target_ip, type, status) VALUES ('m1', '192.0.2.1', 'filter', 'active');
      INSERT INTO mitigations (id, target_ip, type, status, protocol, edge_name, created_by)
        VALUES ('m2', '192.0.2.2', 'null-route', 'active', '', 'edge-1', 'redis:webui:192.0.2.2:1');
      INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ann', 'x', 'admin');
      INSERT INTO attacks (id, target_ip, detected_at) VALUES ('a1', '192.0.2.1', '2025-01-01 00:00:00');
      INSERT INTO rules (id, name) VALUES ('r1', 'rule');
      INSERT INTO service_profiles (id, ip) VALUES ('s1', '192.0.2.9');
      INSERT INTO protected_ips (id, ip_prefix) VALUES ('p1', '192.0.2.1'), ('p2', '2001:db8::1'),
        ('p3', '198.51.100.0/24');
    )");
  }
  Database db(path);
  db.WithConnection([](SQLite::Database& c) {
    EXPECT_EQ(c.execAndGet("SELECT session_epoch FROM users WHERE id = 'u1'").getInt(), 0);
  });
  db.WithConnection([](SQLite::Database& c) {
    SQLite::Statement a(c, "SELECT vectors, baseline_before FROM attacks WHERE id = 'a1'");
    ASSERT_TRUE(a.executeStep());
    EXPECT_EQ(a.getColumn(0).getString(), "[]");
    EXPECT_EQ(a.getColumn(1).getString(), "");

    SQLite::Statement m(c, "SELECT source_ips, global_block FROM mitigations WHERE id = 'm1'");
    ASSERT_TRUE(m.executeStep());
    EXPECT_EQ(m.getColumn(0).getString(), "[]");
    EXPECT_EQ(m.getColumn(1).getInt(), 0);

    SQLite::Statement r(c, "SELECT total_matches, total_packets, total_octets, last_match_at FROM rules");
    ASSERT_TRUE(r.executeStep());
    EXPECT_EQ(r.getColumn(0).getInt(), 0);
    EXPECT_EQ(r.getColumn(1).getInt(), 0);
    EXPECT_EQ(r.getColumn(2).getInt(), 0);
    EXPECT_TRUE(r.getColumn(3).isNull());

    SQLite::Statement s(c, "SELECT source, expires_at, signature_name FROM service_profiles");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), "manual");
    EXPECT_TRUE(s.getColumn(1).isNull());
    EXPECT_EQ(s.getColumn(2).getString(), "");

    SQLite::Statement p(c, "SELECT id, ip_prefix FROM protected_ips ORDER BY id");
    std::vector<std::string> prefixes;
    while (p.executeStep()) prefixes.push_back(p.getColumn(1).getString());
    EXPECT_EQ(prefixes, (std::vector<std::string>{"192.0.2.1/32", "2001:db8::1/128", "198.51.100.0/24"}));
  });
  // A mitigation of a file from before global blocks were stored is no
  // global block.
  auto restored = MitigationDBStore(db).GetActive("m2");
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->Global);
  std::set<std::string> tables = tableNames(db);
  EXPECT_TRUE(tables.count("traffic_signatures"));
  EXPECT_TRUE(tables.count("webhooks"));  // the schema filled in what was missing
}

TEST(DatabaseTest, HostPrefixMigrationThatWouldCollideLeavesEveryBareAddress) {
  TempDir tmp;
  std::string path = tmp.file("dup.db");
  {
    Database db(path);
    db.Exec(
        "INSERT INTO protected_ips (id, ip_prefix) VALUES ('p1', '192.0.2.1'), "
        "('p2', '192.0.2.1/32'), ('p3', '192.0.2.7'), ('p4', '2001:db8::5')");
  }
  Database db(path);
  auto prefixes = db.WithConnection([](SQLite::Database& c) {
    std::vector<std::string> out;
    SQLite::Statement q(c, "SELECT ip_prefix FROM protected_ips ORDER BY id");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  // The IPv4 step fails as a whole; the IPv6 step is independent.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"192.0.2.1", "192.0.2.1/32", "192.0.2.7", "2001:db8::5/128"}));
}

TEST(DatabaseTest, OpenFailuresCarryTheirContext) {
  TempDir tmp;
  { std::ofstream(tmp.file("plain")) << "x"; }
  try {
    Database db(tmp.file("plain/sub/x.db"));
    FAIL() << "opened below a regular file";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create database directory: ", 0), 0u) << e.what();
  }
  { std::ofstream(tmp.file("garbage.db")) << std::string(4096, 'g'); }
  try {
    Database db(tmp.file("garbage.db"));
    FAIL() << "opened a file that is not a database";
  } catch (const base::Error& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.rfind("failed to open database: ", 0) == 0 || text.rfind("failed to ping database: ", 0) == 0 ||
                text.rfind("failed to initialize schema: ", 0) == 0)
        << text;
  }
}

TEST(DatabaseTest, PoolServesMoreCallersThanConnectionsWithoutLosingWrites) {
  TempDir tmp;
  Database db(tmp.file("pool.db"));
  constexpr int kThreads = 8, kWrites = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        db.WithConnection([&](SQLite::Database& c) {
          SQLite::Statement ins(c, "INSERT INTO whitelist (id, prefix) VALUES (?, ?)");
          ins.bind(1, "w" + std::to_string(t) + "-" + std::to_string(i));
          ins.bind(2, "10." + std::to_string(t) + "." + std::to_string(i) + ".0/24");
          ins.exec();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  int rows =
      db.WithConnection([](SQLite::Database& c) { return c.execAndGet("SELECT COUNT(*) FROM whitelist").getInt(); });
  EXPECT_EQ(rows, kThreads * kWrites);
}

TEST(DatabaseTest, AnExhaustedPoolFailsAfterItsDeadlineInsteadOfWaitingForever) {
  TempDir dir;
  Database db(dir.file("torvane.db"));
  db.SetAcquireTimeout(std::chrono::milliseconds(20));
  std::vector<Database::Conn> held;
  for (int i = 0; i < Database::kMaxOpenConnections; ++i) held.push_back(db.Acquire());
  try {
    db.Acquire();
    FAIL() << "a fifth connection was handed out";
  } catch (const DBError& e) {
    EXPECT_TRUE(e.IsBusy());
    EXPECT_STREQ(e.what(), "no database connection free within 20ms (4 in use)");
  }
  // One given back serves the next caller.
  held.pop_back();
  EXPECT_EQ(db.QueryInt64("SELECT 7"), 7);
}

TEST(DatabaseTest, TransactionRollsBackOnErrorAndErrorsKeepSqliteCodes) {
  TempDir tmp;
  Database db(tmp.file("tx.db"));
  db.Exec("INSERT INTO whitelist (id, prefix) VALUES ('w1', '10.0.0.0/8')");
  try {
    db.WithTransaction([](SQLite::Database& c) {
      c.exec("INSERT INTO whitelist (id, prefix) VALUES ('w2', '11.0.0.0/8')");
      c.exec("INSERT INTO whitelist (id, prefix) VALUES ('w3', '10.0.0.0/8')");
    });
    FAIL() << "duplicate prefix accepted";
  } catch (const DBError& e) {
    EXPECT_TRUE(e.IsConstraint());
    EXPECT_TRUE(e.IsUniqueConstraint());
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
  }
  int rows =
      db.WithConnection([](SQLite::Database& c) { return c.execAndGet("SELECT COUNT(*) FROM whitelist").getInt(); });
  EXPECT_EQ(rows, 1);
}

TEST(DatabaseTest, ClosedDatabaseRefusesWork) {
  TempDir tmp;
  Database db(tmp.file("c.db"));
  db.Close();
  db.Close();
  EXPECT_THROW(db.Exec("SELECT 1"), DBError);
}

// ---- Time texts -------------------------------------------------------------

TEST(StoredTimeTest, WrittenForms) {
  base::Time t = base::FromCivilUTC(2025, 6, 1, 12, 3, 7, 250000000);
  EXPECT_EQ(InstantText(t), "2025-06-01 12:03:07.25 +0000 UTC");
  EXPECT_EQ(InstantText(base::FromCivilUTC(2025, 6, 1, 12, 3, 7)), "2025-06-01 12:03:07 +0000 UTC");
  EXPECT_EQ(InstantText(base::FromCivilUTC(2025, 6, 1, 12, 3, 7, 1)), "2025-06-01 12:03:07.000000001 +0000 UTC");
  EXPECT_EQ(InstantText(base::kZeroTime), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(EngineText(t), "2025-06-01 12:03:07");
  EXPECT_EQ(WallClockText(t), "2025-06-01 12:03:07");
}

TEST(StoredTimeTest, ReadsEveryLayout) {
  const base::Time base0 = base::FromCivilUTC(2025, 6, 1, 12, 3, 7);
  struct Case {
    const char* text;
    std::optional<base::Time> want;
  } cases[] = {
      {"2025-06-01 14:03:07.25 +0200 CEST", base0 + std::chrono::milliseconds(250)},
      {"2025-06-01 14:03:07.25 +0200 CEST m=+0.001234567", base0 + std::chrono::milliseconds(250)},
      {"2025-06-01 07:03:07 -0500 -05", base0},
      {"2025-06-01 17:33:07 +0530 +0530", base0},
      {"2025-06-01 12:03:07 +0000 UTC", base0},
      {"0001-01-01 00:00:00 +0000 UTC", base::kZeroTime},
      {"2025-06-01 14:03:07+02:00", base0},
      {"2025-06-01T14:03:07.5+02:00", base0 + std::chrono::milliseconds(500)},
      {"2025-06-01T12:03:07Z", base0},
      {"2025-06-01 12:03:07.123456789", base0 + std::chrono::nanoseconds(123456789)},
      {"2025-06-01T12:03:07", base0},
      {"2025-06-01 12:03", base::FromCivilUTC(2025, 6, 1, 12, 3)},
      {"2025-06-01T12:03", base::FromCivilUTC(2025, 6, 1, 12, 3)},
      {"2025-06-01", base::FromCivilUTC(2025, 6, 1)},
      {"2025-06-01Z", base::FromCivilUTC(2025, 6, 1)},
      {"0001-01-01 00:00:00", base::kZeroTime},
      // not a time
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-02-30 00:00:00", std::nullopt},
      {"2025-06-01 24:00:00", std::nullopt},
      {"2025-06-01 12:03:07.1234567891", std::nullopt},
      {"2025-06-01 12:03:07.", std::nullopt},
      {"2025-06-01 12:03:07 +0200", std::nullopt},
      {"2025-06-01 12:03:07ZZ", std::nullopt},
      {"1500-01-01 00:00:00", std::nullopt},  // outside what a time holds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStoredTime(c.text), c.want) << c.text;
  }
}

TEST(StoredTimeTest, RoundTripsThroughTheDatabaseInAnyHostZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    TempDir tmp;
    Database db(tmp.file("t.db"));
    base::Time t = base::FromCivilUTC(2025, 1, 15, 23, 59, 58, 123000000);
    db.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement ins(c, "INSERT INTO users (id, username, password_hash, last_login) VALUES ('u', 'n', 'h', ?)");
      BindTime(ins, 1, t);
      ins.exec();
      SQLite::Statement q(
          c, "SELECT last_login, created_at, created_at = datetime('now') OR created_at < datetime('now') FROM users");
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(ReadTime(q.getColumn(0)), t) << zone;
      // The engine's default reads back as UTC and agrees with datetime('now').
      std::optional<base::Time> created = ReadOptionalTime(q.getColumn(1));
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(q.getColumn(2).getInt(), 1);
      SQLite::Statement cmp(c, "SELECT COUNT(*) FROM users WHERE last_login < ?");
      BindTime(cmp, 1, t + std::chrono::seconds(1));
      ASSERT_TRUE(cmp.executeStep());
      EXPECT_EQ(cmp.getColumn(0).getInt(), 1) << zone;
    });
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(StoredTimeTest, ColumnReadersRefuseNullAndBadValues) {
  TempDir tmp;
  Database db(tmp.file("r.db"));
  db.WithConnection([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT NULL AS a, 'junk' AS b, -1 AS c, 5000000000 AS d, 'x' AS e");
    ASSERT_TRUE(q.executeStep());
    EXPECT_THROW(ReadTime(q.getColumn(0)), DBError);
    EXPECT_EQ(ReadOptionalTime(q.getColumn(0)), std::nullopt);
    EXPECT_THROW(ReadOptionalTime(q.getColumn(1)), DBError);
    EXPECT_EQ(ReadTimeOrZero(q.getColumn(1)), base::kZeroTime);
    EXPECT_THROW(ReadText(q.getColumn(0)), DBError);
    EXPECT_EQ(ReadTextOrEmpty(q.getColumn(0)), "");
    EXPECT_THROW(ReadUint64(q.getColumn(2)), DBError);
    EXPECT_THROW(ReadInt(q.getColumn(3)), DBError);
    EXPECT_EQ(ReadInt64(q.getColumn(3)), 5000000000);
    EXPECT_THROW(ReadInt64(q.getColumn(4)), DBError);
    // Counters beyond the signed range are clamped to it, never refused.
    SQLite::Statement b(c, "SELECT ?");
    BindUint64(b, 1, ~0ull);
    ASSERT_TRUE(b.executeStep());
    EXPECT_EQ(ReadUint64(b.getColumn(0)), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  });
}

}  // namespace
}  // namespace torvane::storage
