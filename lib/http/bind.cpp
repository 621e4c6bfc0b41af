#include "http/bind.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/json.h"

namespace http {

namespace {

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// What a field of integer type T accepts, as the error says it.
template <class T>
std::string integerRange() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return "an integer";
  } else {
    return "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
  }
}

JSONBinder::JSONBinder(std::string_view body) {
  if (onlySpace(body)) throw BindError("EOF");
  auto parsed = base::ParseJson(body);
  if (!parsed) throw BindError(parsed.error);
  owned_ = std::move(*parsed.value);
  if (!owned_.is_object() && !owned_.is_null()) {
    throw BindError("invalid request body: expected a JSON object, got " + std::string(base::JsonKindName(owned_)));
  }
  if (owned_.is_null()) owned_ = base::Json::object();
  obj_ = &owned_;
}

JSONBinder::JSONBinder(const base::Json* object, std::string path) : path_(std::move(path)) {
  static const base::Json kEmpty = base::Json::object();
  obj_ = object && object->is_object() ? object : &kEmpty;
}

const base::Json* JSONBinder::find(std::string_view key) const { return base::MemberFold(*obj_, key); }

std::string JSONBinder::name(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void JSONBinder::typeError(const base::Json& v, std::string_view key, std::string_view expected) const {
  std::string text = base::FieldTypeError(name(key), expected, v);
  // A number is shown with its value: the range is what it broke.
  if (v.is_number()) text += " " + v.dump();
  throw BindError(text);
}

void JSONBinder::Field(std::string_view key, std::string& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_string()) typeError(*v, key, "a string");
    out = v->get<std::string>();
  }
  if (rule == Required && out.empty()) missing_.push_back(name(key));
}

void JSONBinder::Field(std::string_view key, bool& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_boolean()) typeError(*v, key, "true or false");
    out = v->get<bool>();
  }
  if (rule == Required && !out) missing_.push_back(name(key));
}

template <class T>
void JSONBinder::integer(std::string_view key, T& out, FieldRule rule) {
  auto fail = [&](const base::Json& v) { typeError(v, key, integerRange<T>()); };
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) fail(*v);
      out = static_cast<T>(u);
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if (i < 0 && !std::numeric_limits<T>::is_signed) fail(*v);
      if constexpr (std::numeric_limits<T>::is_signed) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          fail(*v);
      }
      out = static_cast<T>(i);
    } else {
      // Reals (1.5, 1e3) do not read into integers: a fraction would be lost.
      fail(*v);
    }
  }
  if (rule == Required && out == 0) missing_.push_back(name(key));
}

void JSONBinder::Field(std::string_view key, int64_t& out, FieldRule rule) { integer(key, out, rule); }
void JSONBinder::Field(std::string_view key, int& out, FieldRule rule) { integer(key, out, rule); }
void JSONBinder::Field(std::string_view key, uint64_t& out, FieldRule rule) { integer(key, out, rule); }
void JSONBinder::Field(std::string_view key, uint32_t& out, FieldRule rule) { integer(key, out, rule); }
void JSONBinder::Field(std::string_view key, uint16_t& out, FieldRule rule) { integer(key, out, rule); }

void JSONBinder::Field(std::string_view key, double& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_number()) typeError(*v, key, "a number");
    out = v->get<double>();
  }
  if (rule == Required && out == 0) missing_.push_back(name(key));
}

void JSONBinder::Field(std::string_view key, std::vector<std::string>& out, FieldRule rule) {
  if (const base::Json* v = find(key); v) {
    if (v->is_null()) {
      out.clear();
    } else {
      if (!v->is_array()) typeError(*v, key, "a list of strings");
      std::vector<std::string> next;
      for (const auto& e : *v) {
        if (!e.is_string()) typeError(e, std::string(key) + "[" + std::to_string(next.size()) + "]", "a string");
        next.push_back(e.get<std::string>());
      }
      out = std::move(next);
    }
  }
  if (rule == Required && out.empty()) missing_.push_back(name(key));
}

void JSONBinder::Field(std::string_view key, std::vector<uint32_t>& out, FieldRule rule) {
  if (const base::Json* v = find(key); v) {
    if (v->is_null()) {
      out.clear();
    } else {
      if (!v->is_array()) typeError(*v, key, "a list of integers");
      std::vector<uint32_t> next;
      for (const auto& e : *v) {
        if (!e.is_number_integer() ||
            (e.is_number_unsigned() ? e.get<uint64_t>() > 0xffffffffULL : e.get<int64_t>() < 0))
          typeError(e, std::string(key) + "[" + std::to_string(next.size()) + "]", integerRange<uint32_t>());
        next.push_back(static_cast<uint32_t>(e.get<uint64_t>()));
      }
      out = std::move(next);
    }
  }
  if (rule == Required && out.empty()) missing_.push_back(name(key));
}

void JSONBinder::Optional(std::string_view key, std::optional<std::string>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_string()) typeError(*v, key, "a string");
    out = v->get<std::string>();
  }
}

void JSONBinder::Optional(std::string_view key, std::optional<bool>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_boolean()) typeError(*v, key, "true or false");
    out = v->get<bool>();
  }
}

void JSONBinder::Optional(std::string_view key, std::optional<int64_t>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    int64_t x = 0;
    integer(key, x, NotRequired);
    out = x;
  }
}

void JSONBinder::Optional(std::string_view key, std::optional<uint64_t>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    uint64_t x = 0;
    integer(key, x, NotRequired);
    out = x;
  }
}

void JSONBinder::Optional(std::string_view key, std::optional<double>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_number()) typeError(*v, key, "a number");
    out = v->get<double>();
  }
}

const base::Json* JSONBinder::Member(std::string_view key, base::Json::value_t type) {
  const base::Json* v = find(key);
  if (!v || v->is_null()) return nullptr;
  if (v->type() != type) typeError(*v, key, type == base::Json::value_t::object ? "an object" : "a list");
  return v;
}

void JSONBinder::Missing(std::string_view key) { missing_.push_back(name(key)); }

void JSONBinder::Validate() const {
  if (missing_.empty()) return;
  std::string text;
  for (const auto& f : missing_) {
    if (!text.empty()) text.push_back('\n');
    text += "missing required field " + f;
  }
  throw BindError(text);
}

}  // namespace http
