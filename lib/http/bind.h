// JSON request bodies read into records, strictly by the fields' types.
//
//   http::JSONBinder b(c.Body(), "CreateRequest");      // throws BindError
//   b.Field("prefix", "Prefix", req.Prefix, http::Required);
//   b.Optional("auto_protect", "AutoProtect", req.AutoProtect);
//   b.Validate();                                        // throws BindError
//
// - The body must be one JSON object; an empty body reads "EOF", bad JSON
//   the parser's message, another JSON type "json: cannot unmarshal array
//   into Go value of type <record>".
// - Keys match exactly, else without regard to letter case; unknown keys
//   are ignored. A member of the wrong type fails at once: "json: cannot
//   unmarshal string into Go struct field <record>.<key> of type bool".
// - null leaves a field as it was; for Optional fields null or absence
//   means "not given", and any present value (even "") means given.
// - Required: after decoding, the field must not hold its empty value
//   (empty text, 0, false, no list); every such field is reported by
//   Validate, one line each: "Key: '<record>.<Field>' Error:Field
//   validation for '<Field>' failed on the 'required' tag".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace http {

class BindError : public base::Error {
 public:
  using base::Error::Error;
};

enum FieldRule { NotRequired, Required };

class JSONBinder {
 public:
  JSONBinder(std::string_view body, std::string recordName);
  // For a nested object already parsed.
  JSONBinder(const base::Json* object, std::string recordName);

  void Field(std::string_view key, std::string_view field, std::string& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, bool& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, int64_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, int& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, uint64_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, uint32_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, uint16_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, double& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, std::vector<std::string>& out,
             FieldRule rule = NotRequired);
  void Field(std::string_view key, std::string_view field, std::vector<uint32_t>& out,
             FieldRule rule = NotRequired);
  void Optional(std::string_view key, std::string_view field, std::optional<std::string>& out);
  void Optional(std::string_view key, std::string_view field, std::optional<bool>& out);
  void Optional(std::string_view key, std::string_view field, std::optional<int64_t>& out);
  void Optional(std::string_view key, std::string_view field, std::optional<uint64_t>& out);
  void Optional(std::string_view key, std::string_view field, std::optional<double>& out);
  // The member as it is (nullptr when absent or null), for nested records.
  const base::Json* Member(std::string_view key, std::string_view field, base::Json::value_t type);

  // Throws BindError listing every required field left empty.
  void Validate() const;

 private:
  const base::Json* find(std::string_view key) const;
  [[noreturn]] void typeError(const base::Json& v, std::string_view key, std::string_view typeName) const;
  template <class T>
  void integer(std::string_view key, std::string_view field, T& out, FieldRule rule, std::string_view typeName);

  base::Json owned_;
  const base::Json* obj_ = nullptr;
  std::string record_;
  std::vector<std::string> missing_;
};

// The name of a JSON value's kind in decode errors ("string", "number",
// "bool", "array", "object").
std::string_view JSONKindName(const base::Json& v);

}  // namespace http
