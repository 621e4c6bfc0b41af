// Formatting helpers for the console's view models: every text a page
// shows is formatted here while the view is built, so the templates only
// place finished, escaped texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "base/time.h"

namespace torvane::mitigation {
class Engine;
struct OrderOutcome;
}  // namespace torvane::mitigation
namespace torvane::models {
struct MitigationAction;
}

namespace torvane::web {

// "2026-03-01 14:05:09" (UTC, the zone the node keeps its times in).
std::string formatTime(base::Time t);
// As formatTime, or "Never" when absent.
std::string formatTimePtr(const std::optional<base::Time>& t);
// "just now" below a minute (a future time included), "5m ago", "3h ago",
// "1 day ago", "3 days ago".
std::string timeSince(base::Time t, base::Time now);
// "-" for an absent time.
std::string timeSince(const std::optional<base::Time>& t, base::Time now);
// "green", "red", "yellow", "blue" or "gray" for a status text.
std::string statusColor(std::string_view status);

// Where a mitigation's route is, as the pages say it: an active record
// alone does not mean a blackhole is at a router.
struct RouteView {
  std::string Text;   // "Announced", or why no router has it
  std::string Color;  // as statusColor: "green", "yellow" or "red"
  bool Routed = false;
};
// Without an engine (a node that mitigates nothing) nothing is announced.
RouteView mitigationRoute(const mitigation::Engine* engine, const models::MitigationAction& m);
// The status colour of a mitigation: an active one is green only while its
// route is at a router.
std::string mitigationStatusColor(const models::MitigationAction& m, const RouteView& route);
// What an action answers when the mitigation its order made is in force
// but its record could not be saved; empty when it was saved.
std::string unsavedRecordNote(const mitigation::OrderOutcome& out);

// Any number as a 64-bit float (a narrower number as the number it is).
template <class T>
requires std::is_arithmetic_v<T> &&(!std::same_as<T, bool>)double toFloat(T v) { return static_cast<double>(v); }
// part / whole as a percentage (0 to 100 for a part of the whole); 0 when
// whole is 0.
double percentOf(double part, double whole);
// a / b, 0 when b is 0.
double ratioOrZero(double a, double b);
double mul(double a, double b);
// octets * 8 / seconds / 1e9; 0 when seconds <= 0.
double bytesToGbps(double octets, double seconds);
// A text formatted from a printf-style pattern ("%d", "%.1f", "%s").
template <class... Args>
std::string formatPrintf(std::string_view format, const Args&... args) {
  return fmt::sprintf(format, args...);
}
// "%dh %dm" when days <= 0, else "%dd %dh %dm".
std::string formatDuration(int64_t days, int64_t hours, int64_t minutes);
// "1.5 KB", "999 B", "1.0 TB" (decimal units).
std::string formatBytes(double n);
// A rate with `decimals` decimals; a rate above 0 that would round to
// nothing at that precision gets two significant digits instead ("0.034",
// "0.0012"), so traffic that flows never reads 0. The console's pages (and
// app.js) show every rate through this rule.
std::string formatRate(double value, int decimals);
// A bit rate in Gbit/s as its figure, without the unit: formatRate of the
// value ("12.3", "0.034").
std::string formatGbps(double gbps, int decimals = 1);
// A bit rate in the fitting unit: " Gbps", " Mbps", " Kbps" with one
// decimal, else whole " bps" ("1.2 Gbps", "340.0 Kbps", "12 bps").
std::string formatBitRate(double bps);
// "999", "1.0K", "1000.0K", "1.0M".
std::string formatNumberSigned(int64_t n);
template <std::integral T>
requires(!std::same_as<T, bool>) std::string formatNumber(T n) { return formatNumberSigned(static_cast<int64_t>(n)); }

// Query-form encoding of a text ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Path-segment encoding ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view s);
// The link when it is an absolute http or https address, else empty: no
// other scheme (javascript:, data:) ever reaches an href.
std::string SafeHTTPURL(std::string_view url);

}  // namespace torvane::web
