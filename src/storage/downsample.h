// The roll-up shared by the four time series (whole-edge and per-address
// traffic, per-address bandwidth, rule hits).
//
// Rows of one resolution older than an age are grouped into windows of a
// coarser resolution, one new row is written per window, and the source
// rows below the cutoff are deleted — all in one transaction, so a failed
// read or write deletes nothing and a later run rolls the rows up again.
//
// The cutoff is rounded down to a whole window: a window is only ever rolled
// up once, from all of its rows, and never replaced by a later partial one.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <string>

#include "base/time.h"
#include "storage/database.h"

namespace torvane::storage {

// Resolutions of the series.
inline constexpr char kResolution1m[] = "1m";
inline constexpr char kResolution5m[] = "5m";
inline constexpr char kResolution1h[] = "1h";
inline constexpr char kResolution1d[] = "1d";

// The start of the window of length `window` that holds t: t rounded down
// to a whole multiple of the window counted from 0001-01-01 00:00:00 UTC
// (whole five-minute marks, whole hours, UTC midnights). A window of zero
// or less leaves t as it is.
base::Time WindowStart(base::Time t, base::Duration window);

// now - age, rounded down to a whole window.
base::Time DownsampleCutoff(base::Time now, base::Duration age, base::Duration window);

struct DownsampleStatements {
  // Selects the source rows: parameter 1 is the source resolution, 2 the
  // cutoff (instant text); rows with timestamp below it.
  std::string select;
  // Deletes the same rows, with the same two parameters.
  std::string remove;
};

// Runs one roll-up in a transaction: every selected row goes to onRow (a
// row whose reading throws base::Error is skipped), then write stores the
// groups on the same connection, then the source rows below the cutoff are
// deleted. Any SQLite failure rolls everything back and is thrown.
void RunDownsample(Database& db, const DownsampleStatements& statements, const std::string& sourceResolution,
                   base::Time cutoff, const std::function<void(SQLite::Statement&)>& onRow,
                   const std::function<void(SQLite::Database&)>& write);

// Runs each delete with its bound cutoff, dropping every error: the
// retention cleanups never fail.
struct RetentionRule {
  std::string resolution;
  base::Duration keep;
};
void DeleteOlderThan(Database& db, const std::string& table, base::Time now,
                     std::initializer_list<RetentionRule> rules);

}  // namespace torvane::storage
