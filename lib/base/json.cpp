#include "base/json.h"

#include <cmath>

#include "base/error.h"
#include "base/text.h"

namespace base {

Json Real(double v) {
  if (std::isnan(v)) throw Error("cannot write NaN as a JSON number");
  if (std::isinf(v)) throw Error(v > 0 ? "cannot write +Inf as a JSON number" : "cannot write -Inf as a JSON number");
  return RealOrZero(v);
}

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string FieldTypeError(std::string_view field, std::string_view expected, const Json& got) {
  std::string text = "invalid value";
  if (!field.empty()) text += " for field " + std::string(field);
  return text + ": expected " + std::string(expected) + ", got " + std::string(JsonKindName(got));
}

Json RealOrZero(double v) {
  if (!std::isfinite(v)) return 0;
  // Integral values within the exactly representable range are written as
  // integers ("3" rather than "3.0"); from 1e21 on reals use exponent form.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    if (v == 0) return 0;  // also folds -0
    return static_cast<int64_t>(v);
  }
  return v;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string DumpIndent(const Json& j) { return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

namespace {

// The library's own tree builder behind a depth count: an event that would
// open a container past the limit ends the parse, as does a syntax error,
// whose text is kept instead of thrown.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

ParsedJson ParseJson(std::string_view text) {
  ParsedJson out;
  Json root;
  BoundedBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    out.error = std::string("invalid JSON: ") + e.what();
    return out;
  }
  if (!ok) {
    out.error = "invalid JSON: " + (builder.error().empty() ? std::string("syntax error") : builder.error());
    return out;
  }
  out.value = std::move(root);
  return out;
}

Json Parse(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) throw Error(std::move(parsed.error));
  return std::move(*parsed.value);
}

std::optional<Json> TryParse(std::string_view text) { return std::move(ParseJson(text).value); }

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* MemberFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

bool ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_number()) return false;
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18) return false;
    out = static_cast<int64_t>(d);
  } else if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  } else {
    out = v->get<int64_t>();
  }
  return true;
}

bool ReadDouble(const Json& obj, std::string_view key, double& out) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool ReadTime(const Json& obj, std::string_view key, Time& out) {
  std::string s;
  if (!ReadString(obj, key, s)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_array()) return false;
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return true;
}

}  // namespace base
