// JSON helpers over nlohmann::json, with the output rules of our records:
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

// A real number: integral values without ".0", 1e21 on in exponent form. Throws base::Error
// ("cannot write NaN as a JSON number", also "+Inf", "-Inf") for NaN and infinities.
Json Real(double v);
// As Real, but a value JSON cannot carry is written as 0.
Json RealOrZero(double v);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string Dump(const Json& j);
// Indented text: two spaces a level, one member or element a line.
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

// The member `key` of an object when it is there and not null; nullptr
// otherwise, also when `obj` is no object.
const Json* Member(const Json& obj, std::string_view key);
// The member `key` of an object, null values included: the one of exactly
// that name, else the first whose name differs only in the case of ASCII
// letters ("targetIP" for "target_ip" does not match, "Target_IP" does).
// nullptr when there is none or `obj` is no object.
const Json* MemberFold(const Json& obj, std::string_view key);

// The name of a JSON value's kind in decode errors ("string", "number",
// "bool", "array", "object", "null").
std::string_view JsonKindName(const Json& v);
// The one wording of a value of the wrong kind met while decoding:
// "invalid value for field target_ip: expected a string, got number".
// An empty field names the whole text ("invalid value: expected an
// object, got array").
std::string FieldTypeError(std::string_view field, std::string_view expected, const Json& got);

// Lenient readers used by the records' FromJson: a missing member, null or
// a member of another type leaves `out` unchanged and returns false.
bool ReadString(const Json& obj, std::string_view key, std::string& out);
bool ReadBool(const Json& obj, std::string_view key, bool& out);
bool ReadInt(const Json& obj, std::string_view key, int64_t& out);
bool ReadDouble(const Json& obj, std::string_view key, double& out);
bool ReadTime(const Json& obj, std::string_view key, Time& out);
bool ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace base
