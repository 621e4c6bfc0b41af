// JSON request bodies read into records, strictly by the fields' types.
//
//   http::JSONBinder b(c.Body());                       // throws BindError
//   b.Field("prefix", req.Prefix, http::Required);
//   b.Optional("auto_protect", req.AutoProtect);
//   b.Validate();                                       // throws BindError
//
// - The body must be one JSON object; an empty body reads "EOF", bad JSON
//   the parser's message, another JSON type "invalid request body:
//   expected a JSON object, got array".
// - Keys match exactly, else without regard to letter case; unknown keys
//   are ignored. A member of the wrong type, or a number out of the
//   field's range, fails at once: "invalid value for field auto_protect:
//   expected true or false, got string"; a number is shown with its value
//   ("got number 1.5"), an element of a list with its index ("tags[2]").
// - null leaves a field as it was; for Optional fields null or absence
//   means "not given", and any present value (even "") means given.
// - Required: after decoding, the field must not hold its empty value
//   (empty text, 0, false, no list); every such field is reported by
//   Validate, one line each: "missing required field prefix".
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
  explicit JSONBinder(std::string_view body);
  // For a nested object already parsed; path names it in errors
  // ("match" gives "match.protocol").
  JSONBinder(const base::Json* object, std::string path);

  void Field(std::string_view key, std::string& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, bool& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, int64_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, int& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, uint64_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, uint32_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, uint16_t& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, double& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::vector<std::string>& out, FieldRule rule = NotRequired);
  void Field(std::string_view key, std::vector<uint32_t>& out, FieldRule rule = NotRequired);
  void Optional(std::string_view key, std::optional<std::string>& out);
  void Optional(std::string_view key, std::optional<bool>& out);
  void Optional(std::string_view key, std::optional<int64_t>& out);
  void Optional(std::string_view key, std::optional<uint64_t>& out);
  void Optional(std::string_view key, std::optional<double>& out);
  // The member as it is (nullptr when absent or null), for nested records.
  const base::Json* Member(std::string_view key, base::Json::value_t type);
  // Reports key as a missing required field, for rules the field types
  // cannot state (a list that must be present but may be empty).
  void Missing(std::string_view key);

  // Throws BindError listing every required field left empty.
  void Validate() const;

 private:
  const base::Json* find(std::string_view key) const;
  // The key as errors name it: behind the nested binder's path.
  std::string name(std::string_view key) const;
  [[noreturn]] void typeError(const base::Json& v, std::string_view key, std::string_view expected) const;
  template <class T>
  void integer(std::string_view key, T& out, FieldRule rule);

  base::Json owned_;
  const base::Json* obj_ = nullptr;
  std::string path_;
  std::vector<std::string> missing_;
};

}  // namespace http
