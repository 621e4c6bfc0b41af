#include "storage/downsample.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time.h"

namespace torvane::storage {
namespace {

__extension__ using I128 = __int128;

// Nanoseconds from 0001-01-01 to 1970-01-01 (719162 days).
constexpr I128 kYearOneToUnixNanos = static_cast<I128>(62135596800LL) * 1000000000LL;

}  // namespace

base::Time WindowStart(base::Time t, base::Duration window) {
  if (window <= base::Duration::zero()) return t;
  I128 abs = static_cast<I128>(t.time_since_epoch().count()) + kYearOneToUnixNanos;
  I128 w = window.count();
  I128 rem = abs % w;
  if (rem < 0) rem += w;
  I128 start = abs - rem - kYearOneToUnixNanos;
  return base::Time(base::Duration(static_cast<int64_t>(start)));
}

base::Time DownsampleCutoff(base::Time now, base::Duration age, base::Duration window) {
  return WindowStart(base::SaturatingSub(now, age), window);
}

void RunDownsample(Database& db, const DownsampleStatements& statements, const std::string& sourceResolution,
                   base::Time cutoff, const std::function<void(SQLite::Statement&)>& onRow,
                   const std::function<void(SQLite::Database&)>& write) {
  // IMMEDIATE takes the write lock before reading, so the roll-up cannot be
  // refused half-way when another writer commits between its read and its
  // writes; other writers wait for it under the busy time-out.
  Database::Conn conn = db.Acquire();
  try {
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement select(*conn, statements.select);
    select.bind(1, sourceResolution);
    BindTime(select, 2, cutoff);
    while (select.executeStep()) {
      try {
        onRow(select);
      } catch (const base::Error& e) {
        db.SkipRow(sourceResolution + " roll-up", e);  // left out of the roll-up
      }
    }
    write(*conn);
    SQLite::Statement remove(*conn, statements.remove);
    remove.bind(1, sourceResolution);
    BindTime(remove, 2, cutoff);
    remove.exec();
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw DBError::From(e);
  }
}

void DeleteOlderThan(Database& db, const std::string& table, base::Time now,
                     std::initializer_list<RetentionRule> rules) {
  for (const auto& rule : rules) {
    try {
      db.WithConnection([&](SQLite::Database& conn) {
        // The table name is one of the stores' own constants.
        SQLite::Statement st(conn, fmt::format("DELETE FROM {} WHERE resolution = ? AND timestamp < ?", table));
        st.bind(1, rule.resolution);
        // A negative span counts as zero (the cutoff never lies in the
        // future); a huge one saturates rather than wrapping around.
        BindTime(st, 2, base::SaturatingSub(now, std::max(rule.keep, base::Duration::zero())));
        st.exec();
      });
    } catch (const std::exception& e) {
      // Retention is best effort; the next resolution is still cleaned.
      db.Log().Warn("Retention cleanup failed",
                    {logging::String("table", table), logging::String("resolution", rule.resolution), logging::Err(e)});
    }
  }
}

}  // namespace torvane::storage
