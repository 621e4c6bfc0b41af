// Member writers and lenient readers shared by the records' JSON forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models::detail {

inline void PutString(base::Json& j, const char* key, const std::string& v, bool omitEmpty = false) {
  if (omitEmpty && v.empty()) return;
  j[key] = v;
}

template <typename Int>
void PutInt(base::Json& j, const char* key, Int v, bool omitEmpty = false) {
  if (omitEmpty && v == 0) return;
  j[key] = v;
}

// Reals that JSON cannot carry (NaN, infinities) are written as 0 rather
// than failing the whole document.
inline void PutReal(base::Json& j, const char* key, double v) { j[key] = base::RealOrZero(v); }

inline void PutTime(base::Json& j, const char* key, base::Time t) { j[key] = base::FormatRFC3339Nano(t); }

inline void PutOptTime(base::Json& j, const char* key, const std::optional<base::Time>& t) {
  if (t) j[key] = base::FormatRFC3339Nano(*t);
}

inline void PutStrings(base::Json& j, const char* key, const std::vector<std::string>& v) {
  base::Json arr = base::Json::array();
  for (const auto& s : v) arr.push_back(s);
  j[key] = std::move(arr);
}

inline const base::Json* Member(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads an unsigned integer that fits in T; anything else leaves `out` alone.
template <typename T>
bool ReadUnsigned(const base::Json& j, std::string_view key, T& out) {
  const base::Json* v = Member(j, key);
  if (!v || !v->is_number()) return false;
  uint64_t u = 0;
  if (v->is_number_unsigned()) {
    u = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0) return false;
    u = static_cast<uint64_t>(i);
  } else {
    double d = v->get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d >= 18446744073709551616.0) return false;
    u = static_cast<uint64_t>(d);
  }
  if (u > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(u);
  return true;
}

inline void ReadOptTime(const base::Json& j, std::string_view key, std::optional<base::Time>& out) {
  base::Time t;
  if (base::ReadTime(j, key, t)) out = t;
}

}  // namespace torvane::models::detail
