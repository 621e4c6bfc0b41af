// JSON helpers with Go's encoding/json output rules, over nlohmann::json.
//
// - Json is ordered_json so members come out in record order.
// - Real numbers: integral values are written without ".0"; NaN and
//   infinities cannot be written (Real throws, RealOrZero writes 0).
// - Dump replaces invalid UTF-8 instead of failing.
// - Times are RFC 3339 with the trimmed fraction (base/time.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace base {

using Json = nlohmann::ordered_json;

// A JSON value for a real number as Go writes it. Throws base::Error
// ("json: unsupported value: NaN") for NaN and infinities.
Json Real(double v);
// As Real, but a value JSON cannot carry is written as 0.
Json RealOrZero(double v);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string Dump(const Json& j);
// Indented text (two spaces), as json.MarshalIndent(v, "", "  ").
std::string DumpIndent(const Json& j);

// Parsing. Every text is parsed by one bounded builder: no container may
// open more than kMaxJsonDepth levels deep. The builder keeps its own stack,
// so the depth of a text never costs call stack, and it stops at the first
// container past the limit, before a tree of that depth exists; the values
// that come out can therefore be copied, compared and dumped without deep
// recursion. A refused text gives "invalid JSON: ..." with the reason.
inline constexpr size_t kMaxJsonDepth = 64;

// The value of a text, or why there is none.
struct ParsedJson {
  std::optional<Json> value;
  std::string error;  // set exactly when value is empty

  explicit operator bool() const { return value.has_value(); }
};
ParsedJson ParseJson(std::string_view text);
// Parses text; throws base::Error with the reason on bad input.
Json Parse(std::string_view text);
// Parses text; nullopt on bad input.
std::optional<Json> TryParse(std::string_view text);

// Time as an RFC 3339 string value.
inline Json TimeJson(Time t) { return FormatRFC3339Nano(t); }

// Lenient readers used by the records' FromJson: a missing member, null or
// a member of another type leaves `out` unchanged and returns false.
bool ReadString(const Json& obj, std::string_view key, std::string& out);
bool ReadBool(const Json& obj, std::string_view key, bool& out);
bool ReadInt(const Json& obj, std::string_view key, int64_t& out);
bool ReadDouble(const Json& obj, std::string_view key, double& out);
bool ReadTime(const Json& obj, std::string_view key, Time& out);
bool ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace base
