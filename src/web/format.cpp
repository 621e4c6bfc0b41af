#include "web/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mitigation/engine.h"
#include "models/mitigation.h"

namespace torvane::web {

std::string formatTime(base::Time t) {
  auto c = base::ToCivilUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string formatTimePtr(const std::optional<base::Time>& t) { return t ? formatTime(*t) : "Never"; }

std::string timeSince(base::Time t, base::Time now) {
  auto elapsed = now - t;
  if (elapsed < std::chrono::minutes(1)) return "just now";
  if (elapsed < std::chrono::hours(1)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(elapsed).count()) + "m ago";
  }
  if (elapsed < std::chrono::hours(24)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::hours>(elapsed).count()) + "h ago";
  }
  double hours = std::chrono::duration<double, std::ratio<3600>>(elapsed).count();
  auto days = static_cast<int64_t>(hours / 24);
  if (days == 1) return "1 day ago";
  return std::to_string(days) + " days ago";
}

std::string timeSince(const std::optional<base::Time>& t, base::Time now) { return t ? timeSince(*t, now) : "-"; }

std::string statusColor(std::string_view s) {
  if (s == "active" || s == "online" || s == "applied") return "green";
  if (s == "failed" || s == "offline") return "red";
  if (s == "pending" || s == "degraded") return "yellow";
  if (s == "maintenance") return "blue";
  return "gray";
}

RouteView mitigationRoute(const mitigation::Engine* engine, const models::MitigationAction& m) {
  switch (engine ? engine->Route(m) : mitigation::RouteState::NotAnnounced) {
    case mitigation::RouteState::Announced:
      return {"Announced", "green", true};
    case mitigation::RouteState::AwaitingSession:
      return {"Not at a router: no BGP session established", "yellow", false};
    case mitigation::RouteState::NotAnnounced:
      break;
  }
  return {"Not announced: no route left this node", "red", false};
}

std::string mitigationStatusColor(const models::MitigationAction& m, const RouteView& route) {
  if (m.Status == models::MitigationStatusActive && !route.Routed) return "yellow";
  return statusColor(m.Status);
}

std::string unsavedRecordNote(const mitigation::OrderOutcome& out) {
  if (out.Result != mitigation::BlockResult::AppliedUnrecorded || !out.Record) return "";
  return "Mitigation for " + out.TargetIP + " is in force; " + out.Record->LastError + " (retrying)";
}

double percentOf(double part, double whole) { return whole == 0 ? 0 : part / whole * 100; }
double ratioOrZero(double a, double b) { return b == 0 ? 0 : a / b; }
double mul(double a, double b) { return a * b; }
double bytesToGbps(double octets, double seconds) { return seconds <= 0 ? 0 : octets * 8 / seconds / 1e9; }

std::string formatBytes(double n) {
  if (n >= 1e12) return fmt::format("{:.1f} TB", n / 1e12);
  if (n >= 1e9) return fmt::format("{:.1f} GB", n / 1e9);
  if (n >= 1e6) return fmt::format("{:.1f} MB", n / 1e6);
  if (n >= 1e3) return fmt::format("{:.1f} KB", n / 1e3);
  return fmt::format("{:.0f} B", n);
}

std::string formatRate(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 12);
  if (!std::isfinite(value)) value = 0;
  if (value <= 0 || value >= std::pow(10.0, -decimals)) return fmt::format("{:.{}f}", value, decimals);
  // Two significant digits, then the zeros that say nothing dropped, down
  // to the usual decimals.
  int more = std::min(12, 1 - static_cast<int>(std::floor(std::log10(value))));
  std::string text = fmt::format("{:.{}f}", value, more);
  while (more > decimals && text.back() == '0') {
    text.pop_back();
    --more;
  }
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string formatGbps(double gbps, int decimals) { return formatRate(gbps, decimals); }

std::string formatBitRate(double bps) {
  if (bps >= 1e9) return formatRate(bps / 1e9, 1) + " Gbps";
  if (bps >= 1e6) return formatRate(bps / 1e6, 1) + " Mbps";
  if (bps >= 1e3) return formatRate(bps / 1e3, 1) + " Kbps";
  return formatRate(bps, 0) + " bps";
}

std::string formatNumberSigned(int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
}

namespace {

bool unreserved(unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~'; }

std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (unreserved(ch)) {
      out.push_back(static_cast<char>(ch));
    } else if (query && ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

std::string SafeHTTPURL(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return o;
  };
  std::string head = lower(url.substr(0, 8));
  bool ok = head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  if (!ok) return "";
  for (unsigned char ch : url) {
    if (ch < 0x21 || ch == 0x7f || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '\\' || ch == '`') {
      return "";
    }
  }
  return std::string(url);
}

std::string formatDuration(int64_t days, int64_t hours, int64_t minutes) {
  if (days <= 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

}  // namespace torvane::web
