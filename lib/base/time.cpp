#include "base/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

using namespace std::chrono;

std::string formatFraction(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string format(Time t, bool withFraction) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  CivilTime c = ToCivilUTC(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  if (withFraction) out += formatFraction(c.nanos);
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

CivilTime ToCivilUTC(Time t) {
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  auto rest = t - dp;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return CivilTime{int(ymd.year()),
                   int(unsigned(ymd.month())),
                   int(unsigned(ymd.day())),
                   int(h.count()),
                   int(m.count()),
                   int(s.count()),
                   duration_cast<nanoseconds>(rest).count()};
}

Time FromCivilUTC(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  sys_days d{std::chrono::year{year} / std::chrono::month{unsigned(month)} / std::chrono::day{unsigned(day)}};
  return Time{d} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
}

std::string FormatRFC3339Nano(Time t) { return format(t, true); }
std::string FormatRFC3339(Time t) { return format(t, false); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0) return kZeroTime;
  if (Y < 1678 || Y > 2261) return std::nullopt;  // outside the nanosecond range
  year_month_day ymd{std::chrono::year{Y}, std::chrono::month{unsigned(M)}, std::chrono::day{unsigned(D)}};
  if (!ymd.ok()) return std::nullopt;
  return FromCivilUTC(Y, M, D, h, m, sec, nanos) - seconds{offset};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  auto fmtFrac = [](uint64_t v, int prec, std::string& frac) {
    // Returns v / 10^prec and writes the trimmed fraction.
    bool print = false;
    std::string digitsOut;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) digitsOut.insert(digitsOut.begin(), char('0' + digit));
      v /= 10;
    }
    frac = print ? "." + digitsOut : "";
    return v;
  };
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = fmtFrac(u, prec, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = fmtFrac(u, 9, frac);
    uint64_t s = secs % 60;
    uint64_t mins = secs / 60;
    out = std::to_string(s) + frac + "s";
    if (mins > 0) {
      uint64_t m = mins % 60;
      uint64_t hrs = mins / 60;
      out = std::to_string(m) + "m" + out;
      if (hrs > 0) out = std::to_string(hrs) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

int64_t UnixSeconds(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }
int64_t UnixMillis(Time t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
Time FromUnixSeconds(int64_t s) { return Time{seconds{s}}; }
Time FromUnixMillis(int64_t ms) { return Time{milliseconds{ms}}; }
Time FromUnixNanos(int64_t ns) { return Time{nanoseconds{ns}}; }

Time StartOfLocalMonth(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_mday = 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return FromUnixSeconds(static_cast<int64_t>(std::mktime(&local)));
}

Time SaturatingAdd(Time t, Duration d) {
  int64_t out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? Time::max() : Time::min();
  }
  return Time(Duration(out));
}

Time SaturatingSub(Time t, Duration d) {
  int64_t out;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? Time::min() : Time::max();
  }
  return Time(Duration(out));
}

}  // namespace base
