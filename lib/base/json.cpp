#include "base/json.h"

#include <cmath>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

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

// Builds the tree of a text from the parser's events, in time linear in the
// text. The library's own builder inserts each member through the object's
// look-up, which in a record-order object is a scan of the members before
// it, so an object of n members cost n²/2 key comparisons (200,000 members:
// tens of seconds). Here a member is appended to the object's member list;
// a duplicate name is found by a scan while the object is small and by a
// hash index of its names once it has more than kScanMembers (absl's hash
// is seeded per process, so no set of names chosen in advance collides). A
// duplicate name keeps the place of its first occurrence and takes the value of the
// last, as the library's builder does.
//
// An event that would open a container past kMaxJsonDepth ends the parse,
// as does a syntax error, whose text is kept instead of thrown.
class LinearBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LinearBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }
  bool key(string_t& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kScanMembers = 16;
  using Members = Json::object_t::Container;

  struct Frame {
    Json* value;
    // Member name to its place, once the object has more than kScanMembers.
    std::unique_ptr<absl::flat_hash_map<std::string_view, size_t>> index;
  };

  // Places a value: the root, the next element of the open array, or the
  // value of the member whose name came last.
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) return &top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  bool open(Json::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Json* v = put(kind);
    stack_.push_back({v, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;  // the member whose value comes next
  std::string error_;
};

bool LinearBuilder::key(string_t& name) {
  Frame& f = stack_.back();
  Members& members = f.value->get_ref<Json::object_t&>();
  if (!f.index) {
    for (auto& m : members) {
      if (m.first == name) {
        member_ = &m.second;
        return true;
      }
    }
    if (members.size() < kScanMembers) {
      member_ = &members.emplace_back(std::move(name), nullptr).second;
      return true;
    }
    // Names live in the member list, which moves them when it grows: the
    // index keeps places and looks names up through views rebuilt below.
    f.index = std::make_unique<absl::flat_hash_map<std::string_view, size_t>>();
  }
  if (auto it = f.index->find(name); it != f.index->end()) {
    member_ = &members[it->second].second;
    return true;
  }
  const auto* before = members.data();
  members.emplace_back(std::move(name), nullptr);
  if (members.data() != before || f.index->size() + 1 != members.size()) {
    f.index->clear();
    f.index->reserve(members.capacity());
    for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
  } else {
    f.index->emplace(members.back().first, members.size() - 1);
  }
  member_ = &members.back().second;
  return true;
}

}  // namespace

ParsedJson ParseJson(std::string_view text) {
  ParsedJson out;
  Json root;
  LinearBuilder builder(root);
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
