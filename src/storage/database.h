// The one handle on the node's SQLite file.
//
// A Database owns a small pool of connections (at most four, opened on
// demand, every one with WAL journaling, a 5 s busy time-out and
// synchronous=NORMAL). Stores borrow a connection for the length of one
// call through WithConnection or WithTransaction; a caller that finds all
// four in use waits for one to come back. There is no lock beyond the
// pool: SQLite orders the writes.
//
// Errors: every SQLite failure leaves the pool as a DBError whose text is
// SQLite's own message, so stores can hand it on unchanged.
//
// Times: DATETIME columns hold one of three texts (see the helpers below);
// ReadTime accepts every layout ever written to them.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "log/logger.h"

namespace torvane::storage {

// A database failure: SQLite's message, with its result codes.
class DBError : public base::Error {
 public:
  explicit DBError(std::string message, int code = 0, int extendedCode = 0)
      : base::Error(std::move(message)), code_(code), extended_(extendedCode) {}
  static DBError From(const SQLite::Exception& e) {
    return DBError(e.what(), e.getErrorCode(), e.getExtendedErrorCode());
  }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...), 0 when the
  // failure did not come from SQLite itself.
  int Code() const noexcept { return code_; }
  int ExtendedCode() const noexcept { return extended_; }
  bool IsConstraint() const noexcept;
  bool IsUniqueConstraint() const noexcept;
  bool IsBusy() const noexcept;

 private:
  int code_;
  int extended_;
};

class Database {
 public:
  static constexpr int kMaxOpenConnections = 4;
  static constexpr int kMaxIdleConnections = 4;
  // Twice SQLite's busy time-out: a borrowed connection normally comes back
  // well within it.
  static constexpr std::chrono::milliseconds kDefaultAcquireTimeout{10000};

  // Opens (and creates when missing) the file at cfg.Path: its directory
  // with every missing parent (mode 0750), the file (mode 0600), the pool,
  // the schema and the migrations. Throws base::Error:
  // "failed to create database directory: ...", "failed to open database: ...",
  // "failed to ping database: ...", "failed to initialize schema: ...".
  // `logger` receives what the stores carry on after (also set later with
  // SetLogger).
  explicit Database(const config::DatabaseConfig& cfg, logging::Logger logger = logging::Logger::Nop());
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes every idle connection; borrowed ones close when they come back.
  // Later borrowing fails with "database is closed". Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  // The pool itself, for stores that keep the pool rather than the handle.
  Database& DB() { return *this; }

  // Where the stores report what they carry on after (a row they skip, a
  // cleanup that failed); set once, before the stores are used.
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }
  const logging::Logger& Log() const { return logger_; }
  // Logs a row of `table` that could not be read and is left out.
  void SkipRow(std::string_view table, const std::exception& e) const;

  const std::string& Path() const { return path_; }

  // A borrowed connection; goes back to the pool when destroyed.
  class Conn {
   public:
    Conn(Conn&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), db_(std::move(other.db_)) {}
    Conn& operator=(Conn&&) = delete;
    ~Conn();
    SQLite::Database& operator*() const { return *db_; }
    SQLite::Database* operator->() const { return db_.get(); }
    SQLite::Database& get() const { return *db_; }

   private:
    friend class Database;
    Conn(Database* pool, std::unique_ptr<SQLite::Database> db) : pool_(pool), db_(std::move(db)) {}
    Database* pool_;
    std::unique_ptr<SQLite::Database> db_;
  };

  // Borrows a connection, waiting while all are in use, for at most the
  // acquire time-out; then throws DBError "no database connection free
  // within 10s (4 in use)" (a busy error).
  Conn Acquire() ABSL_LOCKS_EXCLUDED(mu_);

  // How long Acquire waits for a connection (kDefaultAcquireTimeout).
  void SetAcquireTimeout(std::chrono::milliseconds timeout) ABSL_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    acquireTimeout_ = timeout;
  }

  // Runs fn(SQLite::Database&) on a borrowed connection and returns its
  // result. SQLite exceptions leave as DBError.
  template <class F>
  auto WithConnection(F&& fn) -> std::invoke_result_t<F, SQLite::Database&> {
    Conn conn = Acquire();
    try {
      return std::forward<F>(fn)(*conn);
    } catch (const SQLite::Exception& e) {
      throw DBError::From(e);
    }
  }

  // Like WithConnection inside BEGIN ... COMMIT; any exception rolls back.
  template <class F>
  auto WithTransaction(F&& fn) -> std::invoke_result_t<F, SQLite::Database&> {
    Conn conn = Acquire();
    try {
      SQLite::Transaction tx(*conn);
      if constexpr (std::is_void_v<std::invoke_result_t<F, SQLite::Database&>>) {
        std::forward<F>(fn)(*conn);
        tx.commit();
      } else {
        auto result = std::forward<F>(fn)(*conn);
        tx.commit();
        return result;
      }
    } catch (const SQLite::Exception& e) {
      throw DBError::From(e);
    }
  }

  // Runs one statement (or a batch separated by ';') with no parameters.
  void Exec(const std::string& sql);

  // What a multi-row read does with a row it cannot read.
  enum class BadRow { Fail, Skip };

  // One statement with the values bound in order (see BindValue); returns
  // the number of rows it changed.
  template <class... Args>
  int Execute(const std::string& sql, const Args&... args) {
    return WithConnection([&](SQLite::Database& c) {
      SQLite::Statement st(c, sql);
      bindAll(st, args...);
      return st.exec();
    });
  }

  // The first row read by `read`, or nullopt when there is none; a row that
  // cannot be read fails.
  template <class Read, class... Args>
  auto QueryOne(const std::string& sql, Read&& read, const Args&... args)
      -> std::optional<std::invoke_result_t<Read, SQLite::Statement&>> {
    using T = std::invoke_result_t<Read, SQLite::Statement&>;
    return WithConnection([&](SQLite::Database& c) -> std::optional<T> {
      SQLite::Statement q(c, sql);
      bindAll(q, args...);
      if (!q.executeStep()) return std::nullopt;
      return read(q);
    });
  }

  // Every row read by `read`; an unreadable row fails the call or is skipped.
  template <class Read, class... Args>
  auto QueryAll(const std::string& sql, BadRow onBadRow, Read&& read, const Args&... args)
      -> std::vector<std::invoke_result_t<Read, SQLite::Statement&>> {
    using T = std::invoke_result_t<Read, SQLite::Statement&>;
    return WithConnection([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      bindAll(q, args...);
      std::vector<T> out;
      while (q.executeStep()) {
        if (onBadRow == BadRow::Fail) {
          out.push_back(read(q));
          continue;
        }
        try {
          out.push_back(read(q));
        } catch (const DBError& e) {
          SkipRow(tableOf(sql), e);
        }
      }
      return out;
    });
  }

  // Like QueryOne, over one of the pool's readers: connections of their own,
  // outside the pool, that keep their prepared statements, each serving one
  // caller at a time (a thread always uses the same one). For the small
  // reads by key made on every request (the account behind a session, an
  // API key's row and owner), which would otherwise wait for a pooled
  // connection behind writers and long reads and prepare their statement
  // anew each time. Each call reads the file as it is at that moment,
  // writes of other processes included.
  template <class Read, class... Args>
  auto QueryOneCached(const std::string& sql, Read&& read, const Args&... args)
      -> std::optional<std::invoke_result_t<Read, SQLite::Statement&>> {
    using T = std::invoke_result_t<Read, SQLite::Statement&>;
    Reader& r = readerOfThisThread();
    base::MutexLock lock(&r.mu);
    try {
      SQLite::Statement& q = readerStatementLocked(r, sql);
      // Ends the read transaction of the step and drops the values, also
      // when the read throws: a statement left stepped would pin a snapshot.
      struct Reset {
        SQLite::Statement& q;
        ~Reset() {
          q.tryReset();
          q.clearBindings();
        }
      } reset{q};
      bindAll(q, args...);
      if (!q.executeStep()) return std::optional<T>();
      return std::optional<T>(read(q));
    } catch (const SQLite::Exception& e) {
      throw DBError::From(e);
    }
  }

  // The integer in the first column of the first row (COUNT(*) and alike).
  template <class... Args>
  int64_t QueryInt64(const std::string& sql, const Args&... args) {
    return WithConnection([&](SQLite::Database& c) -> int64_t {
      SQLite::Statement q(c, sql);
      bindAll(q, args...);
      if (!q.executeStep()) return 0;
      return q.getColumn(0).getInt64();
    });
  }

 private:
  template <class... Args>
  static void bindAll(SQLite::Statement& st, const Args&... args);
  // The table a SELECT reads (the word after FROM), for log lines.
  static std::string_view tableOf(std::string_view sql);

  void open() ABSL_LOCKS_EXCLUDED(mu_);
  std::unique_ptr<SQLite::Database> openConnection();
  void release(std::unique_ptr<SQLite::Database> db) ABSL_LOCKS_EXCLUDED(mu_);
  // Wakes an Acquire waiting for a connection once the pool has changed.
  void wake(bool all) ABSL_LOCKS_EXCLUDED(mu_);
  struct Reader;
  Reader& readerOfThisThread();
  SQLite::Statement& readerStatementLocked(Reader& r, const std::string& sql) ABSL_EXCLUSIVE_LOCKS_REQUIRED(r.mu);
  void initSchema();
  void migrate();

  std::string path_;
  logging::Logger logger_ = logging::Logger::Nop();
  base::Mutex mu_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;  // connections in existence, idle or borrowed
  std::chrono::milliseconds acquireTimeout_ ABSL_GUARDED_BY(mu_) = kDefaultAcquireTimeout;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::mutex wakeMu_;  // guards no member: only pairs with cv_
  std::condition_variable cv_;

  // The readers (QueryOneCached): each opened at its first use, closed by
  // Close.
  static constexpr size_t kReaders = 4;
  struct Reader {
    base::Mutex mu;
    std::unique_ptr<SQLite::Database> db ABSL_GUARDED_BY(mu);
    // By SQL text; the callers' statements are a handful of constants.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements ABSL_GUARDED_BY(mu);
    bool closed ABSL_GUARDED_BY(mu) = false;
  };
  std::array<Reader, kReaders> readers_;
};

// The schema of tables 1-18 with their indexes, run as one batch at open.
extern const char* const kSchema;
// The statement that creates the two signature/observation tables (run by
// the migrations).
extern const char* const kTrafficSignatureSchema;
// The statement that creates the setup completion table (run by the
// migrations).
extern const char* const kSetupStateSchema;

// ---- Stored time texts --------------------------------------------------

// Instant text: "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC", the fraction
// only when the second has one, trailing zeros dropped. Always UTC, so text
// comparisons agree with datetime('now') on any host time zone. The zero
// time gives "0001-01-01 00:00:00 +0000 UTC".
std::string InstantText(base::Time t);
// Engine text: "YYYY-MM-DD HH:MM:SS" in UTC, what CURRENT_TIMESTAMP and
// datetime('now') write.
std::string EngineText(base::Time t);
// Wall-clock text: "YYYY-MM-DD HH:MM:SS" of the time without fraction or
// zone. Written in UTC, as it reads back as UTC.
std::string WallClockText(base::Time t);

// Reads a DATETIME text: an instant text (anything from "m=" on is cut),
// else, after one trailing "Z" is dropped, the first that fits of
// "YYYY-MM-DD HH:MM:SS[.f]±hh:mm", "YYYY-MM-DDTHH:MM:SS[.f]±hh:mm",
// "YYYY-MM-DD HH:MM:SS[.f]", "YYYY-MM-DDTHH:MM:SS[.f]", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DDTHH:MM", "YYYY-MM-DD" (forms without offset are UTC).
// "0001-01-01 00:00:00" in any form gives the zero time. Anything else, or a
// time outside what base::Time holds, gives nullopt.
std::optional<base::Time> ParseStoredTime(std::string_view text);

// ---- Column readers and binders -------------------------------------------
// Readers throw DBError naming the column when the value is NULL where a
// value is required, or does not fit the field.

base::Time ReadTime(const SQLite::Column& col);
std::optional<base::Time> ReadOptionalTime(const SQLite::Column& col);
// A time column whose unreadable text gives the zero time instead of failing.
base::Time ReadTimeOrZero(const SQLite::Column& col);
std::string ReadText(const SQLite::Column& col);
std::string ReadTextOrEmpty(const SQLite::Column& col);
int64_t ReadInt64(const SQLite::Column& col);
uint64_t ReadUint64(const SQLite::Column& col);
int ReadInt(const SQLite::Column& col);
double ReadReal(const SQLite::Column& col);
bool ReadBool(const SQLite::Column& col);

// Binds the instant text of t.
void BindTime(SQLite::Statement& st, int index, base::Time t);
// Binds the instant text, or NULL for none.
void BindOptionalTime(SQLite::Statement& st, int index, const std::optional<base::Time>& t);
// Binds an unsigned 64-bit value, clamped to the signed range of the column.
void BindUint64(SQLite::Statement& st, int index, uint64_t v);
// Binds 1 or 0.
void BindBool(SQLite::Statement& st, int index, bool v);

// Binds one value as the stores write it: texts as text, integers and
// reals as themselves, flags as 1/0, times as instant text, an absent
// optional time (or nullptr) as NULL, unsigned values within the signed
// range (larger ones clamped).
inline void BindValue(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }
inline void BindValue(SQLite::Statement& st, int i, const char* v) { st.bind(i, v); }
inline void BindValue(SQLite::Statement& st, int i, int v) { st.bind(i, v); }
inline void BindValue(SQLite::Statement& st, int i, int64_t v) { st.bind(i, v); }
inline void BindValue(SQLite::Statement& st, int i, double v) { st.bind(i, v); }
inline void BindValue(SQLite::Statement& st, int i, bool v) { BindBool(st, i, v); }
inline void BindValue(SQLite::Statement& st, int i, uint64_t v) { BindUint64(st, i, v); }
inline void BindValue(SQLite::Statement& st, int i, base::Time v) { BindTime(st, i, v); }
inline void BindValue(SQLite::Statement& st, int i, const std::optional<base::Time>& v) { BindOptionalTime(st, i, v); }
inline void BindValue(SQLite::Statement& st, int i, std::nullptr_t) { st.bind(i); }

template <class... Args>
void Database::bindAll(SQLite::Statement& st, const Args&... args) {
  int i = 1;
  (BindValue(st, i++, args), ...);
}

}  // namespace torvane::storage
