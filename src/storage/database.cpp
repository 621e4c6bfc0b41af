#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace torvane::storage {

namespace {

using namespace std::chrono;

// Seconds from 1970-01-01 to 0001-01-01, the stored form of "no time".
constexpr int64_t kZeroTimeUnix = -62135596800;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

std::string dateTimeText(base::Time t) {
  if (base::IsZero(t)) return "0001-01-01 00:00:00";
  base::CivilTime c = base::ToCivilUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  // "." followed by one to nine digits, as nanoseconds.
  bool fraction(int64_t& nanos) {
    if (!peek('.')) return true;
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return false;
    int64_t v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    for (size_t k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offsetSeconds = 0;
};

bool parseDate(Scanner& sc, Fields& f) {
  return sc.digits(4, f.year) && sc.take('-') && sc.digits(2, f.month) && sc.take('-') && sc.digits(2, f.day);
}

std::optional<base::Time> toTime(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  int64_t secs = daysFromCivil(f.year, unsigned(f.month), unsigned(f.day)) * 86400 + f.hour * 3600 + f.minute * 60 +
                 f.second - f.offsetSeconds;
  if (secs == kZeroTimeUnix && f.nanos == 0) return base::kZeroTime;
  // base::Time holds nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return base::Time{} + seconds{secs} + nanoseconds{f.nanos};
}

// "YYYY-MM-DD HH:MM:SS[.f] ±hhmm ZONE", ZONE being letters or a signed
// numeric abbreviation.
std::optional<base::Time> parseInstant(std::string_view text) {
  Scanner sc{text};
  Fields f;
  if (!parseDate(sc, f) || !sc.take(' ') || !sc.digits(2, f.hour) || !sc.take(':') || !sc.digits(2, f.minute) ||
      !sc.take(':') || !sc.digits(2, f.second) || !sc.fraction(f.nanos) || !sc.take(' '))
    return std::nullopt;
  int sign = sc.take('+') ? 1 : (sc.take('-') ? -1 : 0);
  int oh, om;
  if (sign == 0 || !sc.digits(2, oh) || !sc.digits(2, om) || om > 59 || !sc.take(' ')) return std::nullopt;
  std::string_view zone = text.substr(sc.i);
  if (zone.empty()) return std::nullopt;
  bool letters = true;
  for (char c : zone)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) letters = false;
  if (!letters) {
    // A zone without abbreviation repeats the offset: "+0530", "+05", "-03".
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    if (zone.size() < 2) return std::nullopt;
    for (char c : zone.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  f.offsetSeconds = sign * (oh * 3600 + om * 60);
  return toTime(f);
}

// The offset-less and "±hh:mm" forms.
std::optional<base::Time> parseLayouts(std::string_view text) {
  Scanner sc{text};
  Fields f;
  if (!parseDate(sc, f)) return std::nullopt;
  if (sc.done()) return toTime(f);
  if (!sc.take(' ') && !sc.take('T')) return std::nullopt;
  if (!sc.digits(2, f.hour) || !sc.take(':') || !sc.digits(2, f.minute)) return std::nullopt;
  if (sc.done()) return toTime(f);
  if (!sc.take(':') || !sc.digits(2, f.second) || !sc.fraction(f.nanos)) return std::nullopt;
  if (sc.done()) return toTime(f);
  int sign = sc.take('+') ? 1 : (sc.take('-') ? -1 : 0);
  int oh, om;
  if (sign == 0 || !sc.digits(2, oh) || !sc.take(':') || !sc.digits(2, om) || !sc.done() || om > 59)
    return std::nullopt;
  f.offsetSeconds = sign * (oh * 3600 + om * 60);
  return toTime(f);
}

std::string columnName(const SQLite::Column& col) {
  const char* name = col.getName();
  return name ? name : "?";
}

[[noreturn]] void nullColumn(const SQLite::Column& col, std::string_view type) {
  throw DBError(fmt::format("cannot read column \"{}\": NULL where {} is stored", columnName(col), type));
}

// Directory of the path: everything up to the last separator, "." when none.
std::string dirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// mkdir -p with mode 0750 for every directory it creates.
void makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw base::Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  makeDirs(dirOf(dir));
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) throw base::Error::FromErrno("mkdir " + dir, errno);
}

// Creates the file with mode 0600 when it does not exist yet, so SQLite (and
// its -wal/-shm files, which copy the file's mode) never widens it.
void createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error::FromErrno("open " + path, errno);
  ::close(fd);
}

}  // namespace

bool DBError::IsConstraint() const noexcept { return code_ == SQLITE_CONSTRAINT; }
bool DBError::IsUniqueConstraint() const noexcept {
  return extended_ == SQLITE_CONSTRAINT_UNIQUE || extended_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool DBError::IsBusy() const noexcept { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

// ---- Database -----------------------------------------------------------------

Database::Database(const config::DatabaseConfig& cfg, logging::Logger logger)
    : path_(cfg.Path), logger_(std::move(logger)) {
  open();
}
Database::Database(const std::string& path) : path_(path) { open(); }

Database::~Database() { Close(); }

void Database::open() {
  try {
    makeDirs(dirOf(path_));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to create database directory", e);
  }
  try {
    createFile(path_);
    std::unique_ptr<SQLite::Database> first = openConnection();
    base::MutexLock lock(&mu_);
    open_ = 1;
    idle_.push_back(std::move(first));
  } catch (const SQLite::Exception& e) {
    throw base::Error::Wrap("failed to open database", DBError::From(e));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to open database", e);
  }
  try {
    WithConnection([](SQLite::Database& db) { db.execAndGet("SELECT 1"); });
  } catch (const std::exception& e) {
    Close();
    throw base::Error::Wrap("failed to ping database", e);
  }
  try {
    initSchema();
  } catch (const std::exception& e) {
    Close();
    throw base::Error::Wrap("failed to initialize schema", e);
  }
  migrate();
}

std::unique_ptr<SQLite::Database> Database::openConnection() {
  auto db =
      std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA busy_timeout=5000");
  db->exec("PRAGMA synchronous=NORMAL");
  return db;
}

void Database::Close() {
  for (Reader& r : readers_) {
    base::MutexLock lock(&r.mu);
    r.closed = true;
    r.statements.clear();  // before their connection
    r.db.reset();
  }
  std::vector<std::unique_ptr<SQLite::Database>> toClose;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    toClose.swap(idle_);
  }
  wake(true);
  toClose.clear();
}

Database::Reader& Database::readerOfThisThread() {
  return readers_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kReaders];
}

SQLite::Statement& Database::readerStatementLocked(Reader& r, const std::string& sql) {
  if (r.closed) throw DBError("database is closed");
  if (!r.db) r.db = openConnection();
  auto& st = r.statements[sql];
  if (!st) st = std::make_unique<SQLite::Statement>(*r.db, sql);
  return *st;
}

Database::Conn Database::Acquire() {
  // Callers hold the detection and mitigation locks: a pool that stays
  // exhausted fails the call instead of stalling them.
  std::chrono::steady_clock::time_point deadline;
  {
    base::MutexLock lock(&mu_);
    deadline = std::chrono::steady_clock::now() + acquireTimeout_;
  }
  for (;;) {
    bool opening = false;
    {
      base::MutexLock lock(&mu_);
      if (closed_) throw DBError("database is closed");
      if (!idle_.empty()) {
        auto db = std::move(idle_.back());
        idle_.pop_back();
        return Conn(this, std::move(db));
      }
      if (open_ < kMaxOpenConnections) {
        ++open_;
        opening = true;
      }
    }
    if (opening) {
      try {
        return Conn(this, openConnection());
      } catch (const SQLite::Exception& e) {
        {
          base::MutexLock lock(&mu_);
          --open_;
        }
        wake(false);
        throw DBError::From(e);
      }
    }
    std::unique_lock wl(wakeMu_);
    const bool changed = cv_.wait_until(wl, deadline, [&] {
      base::MutexLock lock(&mu_);
      return closed_ || !idle_.empty() || open_ < kMaxOpenConnections;
    });
    if (!changed) {
      base::MutexLock lock(&mu_);
      if (idle_.empty() && !closed_ && open_ >= kMaxOpenConnections) {
        throw DBError(fmt::format("no database connection free within {} ({} in use)",
                                  base::FormatDuration(acquireTimeout_), open_),
                      SQLITE_BUSY);
      }
    }
  }
}

void Database::release(std::unique_ptr<SQLite::Database> db) {
  {
    base::MutexLock lock(&mu_);
    if (closed_ || static_cast<int>(idle_.size()) >= kMaxIdleConnections) {
      --open_;
    } else {
      idle_.push_back(std::move(db));
    }
  }
  wake(false);
  // A connection not kept closes here, outside the lock.
}

void Database::wake(bool all) {
  std::lock_guard wl(wakeMu_);
  if (all) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

Database::Conn::~Conn() {
  if (pool_ && db_) pool_->release(std::move(db_));
}

void Database::SkipRow(std::string_view table, const std::exception& e) const {
  logger_.Warn("Skipped an unreadable row", {logging::String("table", table), logging::Err(e)});
}

std::string_view Database::tableOf(std::string_view sql) {
  size_t at = sql.find(" FROM ");
  if (at == std::string_view::npos) return "";
  sql.remove_prefix(at + 6);
  size_t end = sql.find_first_of(" \n;");
  return sql.substr(0, end);
}

void Database::Exec(const std::string& sql) {
  WithConnection([&](SQLite::Database& db) { db.exec(sql); });
}

void Database::initSchema() { Exec(kSchema); }

void Database::migrate() {
  static const char* const kMigrations[] = {
      "ALTER TABLE attacks ADD COLUMN confidence INTEGER DEFAULT 0",
      "ALTER TABLE rules ADD COLUMN total_matches INTEGER DEFAULT 0",
      "ALTER TABLE rules ADD COLUMN total_packets INTEGER DEFAULT 0",
      "ALTER TABLE rules ADD COLUMN total_octets INTEGER DEFAULT 0",
      "ALTER TABLE rules ADD COLUMN last_match_at DATETIME",
      "ALTER TABLE attacks ADD COLUMN vectors TEXT DEFAULT '[]'",
      "ALTER TABLE service_profiles ADD COLUMN source TEXT DEFAULT 'manual'",
      "ALTER TABLE service_profiles ADD COLUMN expires_at DATETIME",
      "ALTER TABLE service_profiles ADD COLUMN signature_name TEXT DEFAULT ''",
      kTrafficSignatureSchema,
      "ALTER TABLE users ADD COLUMN session_epoch INTEGER DEFAULT 0",
      kSetupStateSchema,
      "UPDATE protected_ips SET ip_prefix = ip_prefix || '/32' "
      "WHERE instr(ip_prefix, '/') = 0 AND instr(ip_prefix, ':') = 0",
      "UPDATE protected_ips SET ip_prefix = ip_prefix || '/128' "
      "WHERE instr(ip_prefix, '/') = 0 AND instr(ip_prefix, ':') > 0",
      "ALTER TABLE attacks ADD COLUMN baseline_before TEXT DEFAULT ''",
      "ALTER TABLE mitigations ADD COLUMN source_ips TEXT DEFAULT '[]'",
      "ALTER TABLE mitigations ADD COLUMN global_block INTEGER DEFAULT 0",
  };
  for (const char* sql : kMigrations) {
    try {
      Exec(sql);
    } catch (const std::exception& e) {
      // A column that exists already fails as a duplicate; that is how a
      // current file passes through unchanged. Anything else is reported.
      if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) {
        logger_.Warn("Database migration failed", {logging::String("statement", sql), logging::Err(e)});
      }
    }
  }
}

// ---- Time texts -------------------------------------------------------------

std::string InstantText(base::Time t) {
  std::string out = dateTimeText(t);
  if (!base::IsZero(t)) {
    int64_t nanos = base::ToCivilUTC(t).nanos;
    if (nanos != 0) {
      std::string frac = fmt::format("{:09d}", nanos);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  }
  out += " +0000 UTC";
  return out;
}

std::string EngineText(base::Time t) { return dateTimeText(t); }

std::string WallClockText(base::Time t) { return dateTimeText(t); }

std::optional<base::Time> ParseStoredTime(std::string_view text) {
  std::string_view cut = text;
  if (auto pos = cut.find("m="); pos != std::string_view::npos) cut = cut.substr(0, pos);
  if (auto t = parseInstant(base::TrimSpace(cut))) return t;
  std::string_view rest = text;
  if (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
  return parseLayouts(rest);
}

// ---- Column readers and binders ----------------------------------------------------

base::Time ReadTime(const SQLite::Column& col) {
  if (col.isNull()) nullColumn(col, "a time");
  if (auto t = ReadOptionalTime(col)) return *t;
  nullColumn(col, "a time");
}

std::optional<base::Time> ReadOptionalTime(const SQLite::Column& col) {
  if (col.isNull()) return std::nullopt;
  if (!col.isText()) {
    throw DBError(
        fmt::format("cannot read column \"{}\": a time is stored as text, not as another type", columnName(col)));
  }
  std::string text = col.getString();
  auto t = ParseStoredTime(text);
  if (!t) {
    throw DBError(fmt::format("cannot read column \"{}\": \"{}\" is not a time", columnName(col), text));
  }
  return t;
}

base::Time ReadTimeOrZero(const SQLite::Column& col) {
  if (!col.isText()) return base::kZeroTime;
  return ParseStoredTime(col.getString()).value_or(base::kZeroTime);
}

std::string ReadText(const SQLite::Column& col) {
  if (col.isNull()) nullColumn(col, "text");
  return col.getString();
}

std::string ReadTextOrEmpty(const SQLite::Column& col) {
  if (col.isNull()) return {};
  return col.getString();
}

int64_t ReadInt64(const SQLite::Column& col) {
  if (col.isNull()) nullColumn(col, "an integer");
  if (!col.isInteger()) {
    throw DBError(fmt::format("cannot read column \"{}\": value is not an integer", columnName(col)));
  }
  return col.getInt64();
}

uint64_t ReadUint64(const SQLite::Column& col) {
  int64_t v = ReadInt64(col);
  if (v < 0) {
    throw DBError(fmt::format("cannot read column \"{}\": {} is below zero", columnName(col), v));
  }
  return static_cast<uint64_t>(v);
}

int ReadInt(const SQLite::Column& col) {
  int64_t v = ReadInt64(col);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw DBError(fmt::format("cannot read column \"{}\": {} is out of the 32-bit range", columnName(col), v));
  }
  return static_cast<int>(v);
}

double ReadReal(const SQLite::Column& col) {
  if (col.isNull()) nullColumn(col, "a number");
  if (!col.isFloat() && !col.isInteger()) {
    throw DBError(fmt::format("cannot read column \"{}\": value is not a number", columnName(col)));
  }
  return col.getDouble();
}

bool ReadBool(const SQLite::Column& col) { return ReadInt64(col) != 0; }

void BindTime(SQLite::Statement& st, int index, base::Time t) { st.bind(index, InstantText(t)); }

void BindOptionalTime(SQLite::Statement& st, int index, const std::optional<base::Time>& t) {
  if (t) {
    st.bind(index, InstantText(*t));
  } else {
    st.bind(index);
  }
}

void BindUint64(SQLite::Statement& st, int index, uint64_t v) {
  // Counters from outside input (a forged flow record can claim 10^19
  // packets) must not make the write fail: an attack would never be stored
  // or never leave "active". The column holds a signed 64-bit value.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  st.bind(index, static_cast<int64_t>(std::min(v, kMax)));
}

void BindBool(SQLite::Statement& st, int index, bool v) { st.bind(index, v ? 1 : 0); }

}  // namespace torvane::storage

namespace torvane::storage {

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS mitigations (
    id TEXT PRIMARY KEY,
    attack_id TEXT,
    target_ip TEXT NOT NULL,
    target_cidr TEXT,
    type TEXT NOT NULL DEFAULT 'null-route',
    status TEXT NOT NULL DEFAULT 'pending',
    source_ip TEXT,
    source_cidr TEXT,
    protocol TEXT,
    dest_port INTEGER DEFAULT 0,
    router_rule_id TEXT,
    router_config TEXT,
    edge_name TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME,
    removed_at DATETIME,
    created_by TEXT DEFAULT 'auto',
    removal_reason TEXT,
    last_error TEXT,
    retry_count INTEGER DEFAULT 0,
    source_ips TEXT DEFAULT '[]',
    global_block INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mitigations_target_ip ON mitigations(target_ip);
CREATE INDEX IF NOT EXISTS idx_mitigations_status ON mitigations(status);

CREATE TABLE IF NOT EXISTS protected_ips (
    id TEXT PRIMARY KEY,
    ip_prefix TEXT NOT NULL UNIQUE,
    customer_id TEXT,
    customer_name TEXT,
    description TEXT,
    mode TEXT NOT NULL DEFAULT 'none',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_protected_ips_prefix ON protected_ips(ip_prefix);

CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    enabled INTEGER DEFAULT 1,
    last_login DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_users_username ON users(username);

CREATE TABLE IF NOT EXISTS attacks (
    id TEXT PRIMARY KEY,
    target_ip TEXT NOT NULL,
    direction TEXT NOT NULL DEFAULT 'inbound',
    attack_type TEXT NOT NULL DEFAULT 'volumetric',
    status TEXT NOT NULL DEFAULT 'pending',
    peak_pps INTEGER DEFAULT 0,
    peak_bps INTEGER DEFAULT 0,
    current_pps INTEGER DEFAULT 0,
    current_bps INTEGER DEFAULT 0,
    unique_source_ips INTEGER DEFAULT 0,
    top_sources TEXT,
    z_score_packets REAL DEFAULT 0,
    z_score_octets REAL DEFAULT 0,
    z_score_sources REAL DEFAULT 0,
    z_score_composite REAL DEFAULT 0,
    confidence INTEGER DEFAULT 0,
    mitigation_id TEXT,
    detected_at DATETIME NOT NULL,
    ended_at DATETIME,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    vectors TEXT DEFAULT '[]',
    baseline_before TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_attacks_target_ip ON attacks(target_ip);
CREATE INDEX IF NOT EXISTS idx_attacks_status ON attacks(status);
CREATE INDEX IF NOT EXISTS idx_attacks_direction ON attacks(direction);
CREATE INDEX IF NOT EXISTS idx_attacks_detected_at ON attacks(detected_at);

CREATE TABLE IF NOT EXISTS rules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    action TEXT NOT NULL DEFAULT 'block',
    source_ip TEXT,
    source_cidr TEXT,
    dest_ip TEXT,
    dest_cidr TEXT,
    protocol TEXT,
    dest_port INTEGER DEFAULT 0,
    direction TEXT NOT NULL DEFAULT 'both',
    threshold_pps INTEGER DEFAULT 0,
    threshold_bps INTEGER DEFAULT 0,
    priority INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    expires_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    total_matches INTEGER DEFAULT 0,
    total_packets INTEGER DEFAULT 0,
    total_octets INTEGER DEFAULT 0,
    last_match_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_rules_direction ON rules(direction);
CREATE INDEX IF NOT EXISTS idx_rules_priority ON rules(priority);

CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    secret TEXT,
    events TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    total_deliveries INTEGER DEFAULT 0,
    total_successes INTEGER DEFAULT 0,
    total_failures INTEGER DEFAULT 0,
    last_delivery_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL,
    event TEXT NOT NULL,
    payload TEXT,
    status_code INTEGER DEFAULT 0,
    error TEXT,
    success INTEGER DEFAULT 0,
    attempt INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_wd_webhook ON webhook_deliveries(webhook_id);
CREATE INDEX IF NOT EXISTS idx_wd_created ON webhook_deliveries(created_at);

CREATE TABLE IF NOT EXISTS baselines (
    ip TEXT NOT NULL,
    direction INTEGER NOT NULL,
    packet_rate_mean REAL DEFAULT 0,
    packet_rate_variance REAL DEFAULT 0,
    packet_rate_samples INTEGER DEFAULT 0,
    octet_rate_mean REAL DEFAULT 0,
    octet_rate_variance REAL DEFAULT 0,
    octet_rate_samples INTEGER DEFAULT 0,
    unique_counters_mean REAL DEFAULT 0,
    unique_counters_variance REAL DEFAULT 0,
    unique_counters_samples INTEGER DEFAULT 0,
    avg_pkt_size_mean REAL DEFAULT 0,
    avg_pkt_size_variance REAL DEFAULT 0,
    avg_pkt_size_samples INTEGER DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (ip, direction)
);

CREATE TABLE IF NOT EXISTS ip_traffic_history (
    ip TEXT NOT NULL,
    ip_sort TEXT NOT NULL DEFAULT '',
    timestamp DATETIME NOT NULL,
    resolution TEXT NOT NULL DEFAULT '1m',
    in_packets INTEGER DEFAULT 0,
    in_octets INTEGER DEFAULT 0,
    out_packets INTEGER DEFAULT 0,
    out_octets INTEGER DEFAULT 0,
    in_flows INTEGER DEFAULT 0,
    out_flows INTEGER DEFAULT 0,
    traffic_class TEXT DEFAULT '',
    PRIMARY KEY (ip, timestamp, resolution)
);
CREATE INDEX IF NOT EXISTS idx_ipth_sort_res_ts ON ip_traffic_history(ip_sort, resolution, timestamp);
CREATE INDEX IF NOT EXISTS idx_ipth_res_ts ON ip_traffic_history(resolution, timestamp);

CREATE TABLE IF NOT EXISTS ip_labels (
    id TEXT PRIMARY KEY,
    ip_prefix TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    customer_id TEXT DEFAULT '',
    color TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS rule_hit_stats (
    rule_id TEXT NOT NULL,
    timestamp DATETIME NOT NULL,
    resolution TEXT NOT NULL DEFAULT '1m',
    match_count INTEGER DEFAULT 0,
    matched_packets INTEGER DEFAULT 0,
    matched_octets INTEGER DEFAULT 0,
    PRIMARY KEY (rule_id, timestamp, resolution)
);

CREATE TABLE IF NOT EXISTS rule_router_states (
    id TEXT PRIMARY KEY,
    rule_id TEXT NOT NULL,
    router_id TEXT NOT NULL,
    router_name TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    applied_at DATETIME,
    removed_at DATETIME,
    last_error TEXT,
    retry_count INTEGER DEFAULT 0,
    filter_term TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rrs_rule_router ON rule_router_states(rule_id, router_id);

CREATE TABLE IF NOT EXISTS ip_bandwidth (
    ip TEXT NOT NULL,
    timestamp DATETIME NOT NULL,
    resolution TEXT NOT NULL DEFAULT '5m',
    in_octets INTEGER DEFAULT 0,
    out_octets INTEGER DEFAULT 0,
    in_packets INTEGER DEFAULT 0,
    out_packets INTEGER DEFAULT 0,
    peak_in_bps INTEGER DEFAULT 0,
    peak_out_bps INTEGER DEFAULT 0,
    PRIMARY KEY (ip, timestamp, resolution)
);
CREATE INDEX IF NOT EXISTS idx_ip_bandwidth_ts ON ip_bandwidth(timestamp, resolution);

CREATE TABLE IF NOT EXISTS network_prefixes (
    id TEXT PRIMARY KEY,
    prefix TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    auto_protect INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_network_prefixes_prefix ON network_prefixes(prefix);

CREATE TABLE IF NOT EXISTS service_profiles (
    id TEXT PRIMARY KEY,
    ip TEXT NOT NULL UNIQUE,
    service_type TEXT NOT NULL DEFAULT 'generic',
    baseline_alpha REAL,
    min_baseline_samples INTEGER,
    packet_rate_z REAL,
    min_packet_rate INTEGER,
    description TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    source TEXT DEFAULT 'manual',
    expires_at DATETIME,
    signature_name TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_service_profiles_ip ON service_profiles(ip);
CREATE INDEX IF NOT EXISTS idx_service_profiles_type ON service_profiles(service_type);

CREATE TABLE IF NOT EXISTS api_keys (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    key_hash TEXT NOT NULL,
    key_prefix TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'viewer',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME,
    last_used_at DATETIME,
    revoked INTEGER DEFAULT 0,
    revoked_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix);
CREATE INDEX IF NOT EXISTS idx_api_keys_user ON api_keys(user_id);

CREATE TABLE IF NOT EXISTS scrub_rules (
    id TEXT PRIMARY KEY,
    attack_id TEXT NOT NULL,
    target_ip TEXT NOT NULL,
    vector_type TEXT NOT NULL,
    protocol TEXT DEFAULT '',
    source_port INTEGER DEFAULT 0,
    source_ip TEXT DEFAULT '',
    action TEXT NOT NULL DEFAULT 'discard',
    rate_limit_bps INTEGER DEFAULT 0,
    rate_limit_pps INTEGER DEFAULT 0,
    rule_name TEXT NOT NULL,
    path_uuid TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME,
    refreshed_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_scrub_rules_attack ON scrub_rules(attack_id);
CREATE INDEX IF NOT EXISTS idx_scrub_rules_target ON scrub_rules(target_ip);
CREATE INDEX IF NOT EXISTS idx_scrub_rules_status ON scrub_rules(status);
CREATE INDEX IF NOT EXISTS idx_scrub_rules_name ON scrub_rules(rule_name);

CREATE TABLE IF NOT EXISTS whitelist (
    id TEXT PRIMARY KEY,
    prefix TEXT NOT NULL UNIQUE,
    description TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_whitelist_prefix ON whitelist(prefix);
)SQL";

// One row once the first-run setup has been completed on this node; it is
// never removed, so a later configuration change cannot reopen the setup.
const char* const kSetupStateSchema = R"SQL(
CREATE TABLE IF NOT EXISTS setup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    completed_at DATETIME NOT NULL
);
)SQL";

const char* const kTrafficSignatureSchema = R"SQL(
CREATE TABLE IF NOT EXISTS traffic_signatures (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    service_type TEXT NOT NULL,
    config TEXT NOT NULL,
    source TEXT DEFAULT 'builtin',
    confidence REAL DEFAULT 0,
    match_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS traffic_observations (
    ip TEXT NOT NULL,
    observed_at DATETIME NOT NULL,
    signature_name TEXT,
    service_type TEXT,
    confidence REAL DEFAULT 0,
    source TEXT DEFAULT 'signature',
    port_summary TEXT,
    PRIMARY KEY (ip, observed_at)
);
CREATE INDEX IF NOT EXISTS idx_tobs_ip ON traffic_observations(ip);
)SQL";

}  // namespace torvane::storage
