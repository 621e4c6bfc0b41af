#include "http/bind.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace http {

std::string_view JSONKindName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::null: return "null";
    default: return "number";
  }
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

JSONBinder::JSONBinder(std::string_view body, std::string recordName) : record_(std::move(recordName)) {
  if (onlySpace(body)) throw BindError("EOF");
  auto parsed = base::ParseJson(body);
  if (!parsed) throw BindError(parsed.error);
  owned_ = std::move(*parsed.value);
  if (!owned_.is_object() && !owned_.is_null()) {
    throw BindError("json: cannot unmarshal " + std::string(JSONKindName(owned_)) + " into Go value of type " +
                    record_);
  }
  if (owned_.is_null()) owned_ = base::Json::object();
  obj_ = &owned_;
}

JSONBinder::JSONBinder(const base::Json* object, std::string recordName) : record_(std::move(recordName)) {
  static const base::Json kEmpty = base::Json::object();
  obj_ = object && object->is_object() ? object : &kEmpty;
}

const base::Json* JSONBinder::find(std::string_view key) const {
  auto it = obj_->find(std::string(key));
  if (it != obj_->end()) return &*it;
  for (auto i = obj_->begin(); i != obj_->end(); ++i)
    if (iequals(i.key(), key)) return &i.value();
  return nullptr;
}

void JSONBinder::typeError(const base::Json& v, std::string_view key, std::string_view goType) const {
  std::string kind(JSONKindName(v));
  if (v.is_number()) kind = "number " + v.dump();
  throw BindError("json: cannot unmarshal " + kind + " into Go struct field " + record_ + "." + std::string(key) +
                  " of type " + std::string(goType));
}

void JSONBinder::Field(std::string_view key, std::string_view field, std::string& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_string()) typeError(*v, key, "string");
    out = v->get<std::string>();
  }
  if (rule == Required && out.empty()) missing_.emplace_back(field);
}

void JSONBinder::Field(std::string_view key, std::string_view field, bool& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_boolean()) typeError(*v, key, "bool");
    out = v->get<bool>();
  }
  if (rule == Required && !out) missing_.emplace_back(field);
}

template <class T>
void JSONBinder::integer(std::string_view key, std::string_view field, T& out, FieldRule rule,
                         std::string_view goType) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) typeError(*v, key, goType);
      out = static_cast<T>(u);
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if (i < 0 && !std::numeric_limits<T>::is_signed) typeError(*v, key, goType);
      if constexpr (std::numeric_limits<T>::is_signed) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          typeError(*v, key, goType);
      }
      out = static_cast<T>(i);
    } else {
      // Reals (1.5, 1e3) do not read into integers, as in Go.
      typeError(*v, key, goType);
    }
  }
  if (rule == Required && out == 0) missing_.emplace_back(field);
}

void JSONBinder::Field(std::string_view key, std::string_view field, int64_t& out, FieldRule rule) {
  integer(key, field, out, rule, "int64");
}
void JSONBinder::Field(std::string_view key, std::string_view field, int& out, FieldRule rule) {
  integer(key, field, out, rule, "int");
}
void JSONBinder::Field(std::string_view key, std::string_view field, uint64_t& out, FieldRule rule) {
  integer(key, field, out, rule, "uint64");
}
void JSONBinder::Field(std::string_view key, std::string_view field, uint32_t& out, FieldRule rule) {
  integer(key, field, out, rule, "uint32");
}
void JSONBinder::Field(std::string_view key, std::string_view field, uint16_t& out, FieldRule rule) {
  integer(key, field, out, rule, "uint16");
}

void JSONBinder::Field(std::string_view key, std::string_view field, double& out, FieldRule rule) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_number()) typeError(*v, key, "float64");
    out = v->get<double>();
  }
  if (rule == Required && out == 0) missing_.emplace_back(field);
}

void JSONBinder::Field(std::string_view key, std::string_view field, std::vector<std::string>& out,
                       FieldRule rule) {
  if (const base::Json* v = find(key); v) {
    if (v->is_null()) {
      out.clear();
    } else {
      if (!v->is_array()) typeError(*v, key, "[]string");
      std::vector<std::string> next;
      for (const auto& e : *v) {
        if (!e.is_string()) typeError(e, key, "string");
        next.push_back(e.get<std::string>());
      }
      out = std::move(next);
    }
  }
  if (rule == Required && out.empty()) missing_.emplace_back(field);
}

void JSONBinder::Field(std::string_view key, std::string_view field, std::vector<uint32_t>& out,
                       FieldRule rule) {
  if (const base::Json* v = find(key); v) {
    if (v->is_null()) {
      out.clear();
    } else {
      if (!v->is_array()) typeError(*v, key, "[]uint32");
      std::vector<uint32_t> next;
      for (const auto& e : *v) {
        if (!e.is_number_integer() || (e.is_number_unsigned() ? e.get<uint64_t>() > 0xffffffffULL
                                                                : e.get<int64_t>() < 0))
          typeError(e, key, "uint32");
        next.push_back(static_cast<uint32_t>(e.get<uint64_t>()));
      }
      out = std::move(next);
    }
  }
  if (rule == Required && out.empty()) missing_.emplace_back(field);
}

void JSONBinder::Optional(std::string_view key, std::string_view, std::optional<std::string>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_string()) typeError(*v, key, "string");
    out = v->get<std::string>();
  }
}

void JSONBinder::Optional(std::string_view key, std::string_view, std::optional<bool>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_boolean()) typeError(*v, key, "bool");
    out = v->get<bool>();
  }
}

void JSONBinder::Optional(std::string_view key, std::string_view field, std::optional<int64_t>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    int64_t x = 0;
    integer(key, field, x, NotRequired, "int64");
    out = x;
  }
}

void JSONBinder::Optional(std::string_view key, std::string_view field, std::optional<uint64_t>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    uint64_t x = 0;
    integer(key, field, x, NotRequired, "uint64");
    out = x;
  }
}

void JSONBinder::Optional(std::string_view key, std::string_view, std::optional<double>& out) {
  if (const base::Json* v = find(key); v && !v->is_null()) {
    if (!v->is_number()) typeError(*v, key, "float64");
    out = v->get<double>();
  }
}

const base::Json* JSONBinder::Member(std::string_view key, std::string_view, base::Json::value_t type) {
  const base::Json* v = find(key);
  if (!v || v->is_null()) return nullptr;
  if (v->type() != type) {
    std::string goType = type == base::Json::value_t::object ? "struct" : "value";
    typeError(*v, key, goType);
  }
  return v;
}

void JSONBinder::Validate() const {
  if (missing_.empty()) return;
  std::string text;
  for (const auto& f : missing_) {
    if (!text.empty()) text.push_back('\n');
    text += "Key: '" + record_ + "." + f + "' Error:Field validation for '" + f + "' failed on the 'required' tag";
  }
  throw BindError(text);
}

}  // namespace http
