#include "web/form.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "http/router.h"

namespace torvane::web {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The digits at the start of s as a magnitude; none without digits or past
// the 64-bit range.
std::optional<uint64_t> leadingMagnitude(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc() || p != s.data() + n) return std::nullopt;
  return v;
}

}  // namespace

FormValues FormValues::Parse(std::string_view body) {
  FormValues f;
  f.fields_ = http::ParseQuery(body);
  return f;
}

FormValues FormValues::FromRequest(const http::Context& c) {
  if (c.ContentType() != "application/x-www-form-urlencoded") return {};
  return Parse(c.Body());
}

std::optional<std::string> FormValues::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> FormValues::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (k == name) out.push_back(v);
  return out;
}

std::vector<std::string> splitAndTrim(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = base::TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> ReadText(const std::optional<std::string>& posted) {
  if (!posted || posted->empty()) return std::nullopt;
  return posted;
}

std::optional<std::string> ReadSecret(const std::optional<std::string>& posted) {
  if (!posted || posted->empty() || *posted == kSecretMask) return std::nullopt;
  return posted;
}

bool ReadCheckbox(const std::optional<std::string>& posted) { return posted && *posted == "on"; }

std::optional<int64_t> ReadInteger(const std::optional<std::string>& posted) {
  if (!posted) return std::nullopt;
  std::string_view s = skipBlanks(*posted);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto mag = leadingMagnitude(s);
  if (!mag) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*mag > kMax + 1) return std::nullopt;
    return *mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*mag);
  }
  if (*mag > kMax) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

std::optional<uint64_t> ReadUnsigned(const std::optional<std::string>& posted) {
  if (!posted) return std::nullopt;
  return leadingMagnitude(skipBlanks(*posted));
}

std::optional<double> ReadNumber(const std::optional<std::string>& posted) {
  if (!posted) return std::nullopt;
  std::string_view s = skipBlanks(*posted);
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = 0;
  while (n < s.size() && isDigit(s[n])) ++n, ++digits;
  if (n < s.size() && s[n] == '.') {
    ++n;
    while (n < s.size() && isDigit(s[n])) ++n, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // An exponent counts only when digits follow it.
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t e = n + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    size_t expDigits = 0;
    while (e < s.size() && isDigit(s[e])) ++e, ++expDigits;
    if (expDigits > 0) n = e;
  }
  std::string_view num = s.substr(0, n);
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::vector<std::string> ReadList(const std::optional<std::string>& posted) {
  if (!posted) return {};
  return splitAndTrim(*posted);
}

std::vector<uint32_t> ReadUint32List(const std::optional<std::string>& posted) {
  std::vector<uint32_t> out;
  if (!posted) return out;
  for (const auto& item : splitAndTrim(*posted)) {
    auto v = ReadUnsigned(item);
    if (v && *v <= std::numeric_limits<uint32_t>::max()) out.push_back(static_cast<uint32_t>(*v));
  }
  return out;
}

std::optional<uint32_t> ParseUint32Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!isDigit(c)) return std::nullopt;
  auto v = leadingMagnitude(text);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> ParseInt64Text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!isDigit(c)) return std::nullopt;
  return ReadInteger(std::string(text));
}

}  // namespace torvane::web
