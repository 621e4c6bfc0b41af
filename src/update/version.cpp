#include "update/version.h"

#include <charconv>
#include <optional>

#include "base/error.h"
#include "base/json.h"

namespace torvane::update {
namespace {

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<long long> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) { return base::Json(std::string(s)).dump(); }

bool isHexCommit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

int cmp(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Version ParseVersion(std::string_view text) {
  if (text.empty()) throw base::Error("empty version string");
  Version v;
  v.Raw = std::string(text);
  std::string_view rest = text;
  if (rest.front() == 'v') rest.remove_prefix(1);
  if (rest == "dev" || isHexCommit(rest)) return v;

  std::string_view numbers = rest;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    numbers = rest.substr(0, dash);
    v.PreRelease = std::string(rest.substr(dash + 1));
  }
  std::string_view pieces[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = numbers.find('.', start);
    std::string_view piece =
        numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count < 3) pieces[count] = piece;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) {
    throw base::Error("invalid version format: " + quoted(text) + " (expected major.minor.patch)");
  }
  static constexpr const char* kNames[3] = {"major", "minor", "patch"};
  long long* fields[3] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parseInt(pieces[i]);
    if (!n) {
      throw base::Error(std::string("invalid ") + kNames[i] + " version in " + quoted(text) + ": " + quoted(pieces[i]) +
                        " is not a decimal integer");
    }
    *fields[i] = *n;
  }
  return v;
}

long long extractCommitCount(std::string_view preRelease) {
  auto dash = preRelease.find('-');
  auto n = parseInt(preRelease.substr(0, dash));
  return n.value_or(0);
}

int Version::Compare(const Version& b) const {
  const Version& a = *this;
  if (!a.IsSemantic() && !b.IsSemantic()) return 0;
  if (!a.IsSemantic()) return -1;
  if (!b.IsSemantic()) return 1;
  if (int c = cmp(a.Major, b.Major)) return c;
  if (int c = cmp(a.Minor, b.Minor)) return c;
  if (int c = cmp(a.Patch, b.Patch)) return c;
  if (a.PreRelease.empty() && b.PreRelease.empty()) return 0;
  if (a.PreRelease.empty()) return -1;
  if (b.PreRelease.empty()) return 1;
  return cmp(extractCommitCount(a.PreRelease), extractCommitCount(b.PreRelease));
}

bool IsNewer(std::string_view current, std::string_view candidate) {
  try {
    Version cur = ParseVersion(current);
    Version cand = ParseVersion(candidate);
    if (!cand.IsSemantic()) return false;
    return cur.Compare(cand) == -1;
  } catch (const base::Error&) {
    return false;
  }
}

bool shouldUpdate(std::string_view own, std::string_view candidate, bool allowDowngrade) {
  if (!allowDowngrade) return IsNewer(own, candidate);
  try {
    return ParseVersion(own).Compare(ParseVersion(candidate)) != 0;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace torvane::update
