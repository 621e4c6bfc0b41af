// Small text comparisons shared by the HTTP layer and the JSON readers.
#pragma once

#include <string_view>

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

}  // namespace base
