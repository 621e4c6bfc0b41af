// Small text helpers shared by the HTTP layer, the JSON readers and every
// reader of operator or peer text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The lower-case form of an ASCII letter; any other byte unchanged.
constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters ("Content-Type" and
// "content-type"); other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// An HTTP token (RFC 9110 section 5.6.2), the form of a header name: one
// or more letters, digits and !#$%&'*+-.^_`|~.
constexpr bool IsHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// ASCII white space: space, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

// The text without any of `chars` at either end.
constexpr std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// The text without ASCII white space at either end.
constexpr std::string_view TrimSpace(std::string_view s) { return TrimChars(s, kSpaceChars); }

// The items with `sep` between each two ("a, b, c"); empty for none.
inline std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace base
