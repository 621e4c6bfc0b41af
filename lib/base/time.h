// Wall-clock instants and durations, and their text forms.
//
// base::Time is a nanosecond system_clock time point. Its default value (the
// Unix epoch) stands for "no time" and is written "0001-01-01T00:00:00Z";
// no record of this system ever carries the real 1970-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

// RFC 3339 with the fraction trimmed of trailing zeros (none when whole),
// in UTC ("2026-01-02T03:04:05.5Z"); the zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// RFC 3339 without fraction ("2026-01-02T03:04:05Z").
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with optional fraction and "Z" or a numeric offset.
// "0001-01-01T00:00:00Z" gives the zero time.
std::optional<Time> ParseRFC3339(std::string_view text);

// Hours, minutes, seconds, larger units when present: "1.5s", "1m30s", "1h0m0s", "500ms", "0s".
std::string FormatDuration(Duration d);

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
int64_t UnixNanos(Time t);
Time FromUnixSeconds(int64_t s);
Time FromUnixMillis(int64_t ms);
Time FromUnixNanos(int64_t ns);

// The first day of t's month at 00:00 in the node's local time zone.
Time StartOfLocalMonth(Time t);

// Broken-down UTC fields of an instant.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
CivilTime ToCivilUTC(Time t);
Time FromCivilUTC(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int64_t nanos = 0);

// Seconds as a Duration, for configuration values.
inline Duration Seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
inline double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The longest span a setting may give (100 years): any time of this era
// plus or minus it stays inside what Time holds.
inline constexpr Duration kMaxSettingSpan = std::chrono::hours(24 * 365 * 100);

// `count` units as a Duration within [-kMaxSettingSpan, kMaxSettingSpan],
// clamped before the conversion so no setting can overflow it.
template <class Rep, class Period>
Duration ClampedSpan(int64_t count, std::chrono::duration<Rep, Period> unit) {
  const int64_t unitNanos = std::chrono::duration_cast<Duration>(unit).count();
  if (unitNanos <= 0) return Duration::zero();
  const int64_t limit = kMaxSettingSpan.count() / unitNanos;
  if (count > limit) count = limit;
  if (count < -limit) count = -limit;
  return Duration(count * unitNanos);
}

// t - d and t + d, saturated at the ends of Time's range.
Time SaturatingSub(Time t, Duration d);
Time SaturatingAdd(Time t, Duration d);

}  // namespace base
