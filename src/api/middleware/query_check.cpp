/*
 * Turns the embedded OpenAPI document into a table of query parameter rules and holds requests
 * against it. The table is built when QueryCheck is called, before its handler sees a request:
 * documentRules reads the text, rulesOf walks paths and operations, and addRules collects the
 * rules of each. Per request, the handler finds the rules by method and route pattern, and refusal
 * gives either the text of a 400 or nothing. The finished table never changes, so requests read it
 * without a lock.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "middleware.h"
#include "web/assets.h"

namespace torvane::api::middleware {

namespace {

// What the REST document says one query parameter takes.
struct QueryRule {
  std::string name;
  std::string type;                // "integer", "number", "boolean" or "string"
  std::string format;              // "date-time" or empty
  std::vector<std::string> oneOf;  // the enum, when there is one
  // Both ends are inclusive, and an absent one leaves that side open; refusal reads them for
  // integers and numbers only.
  std::optional<double> minimum, maximum;
};

// "/api/v1/rules/{id}" -> "/api/v1/rules/:id", as the router names the route.
std::string routePattern(const std::string& documented) {
  std::string out;
  for (size_t i = 0; i < documented.size(); ++i) {
    if (documented[i] == '{') {
      size_t end = documented.find('}', i);
      // An unclosed brace leaves the whole path as documented.
      if (end == std::string::npos) return documented;
      out += ':' + documented.substr(i + 1, end - i - 1);
      i = end;
    } else {
      out += documented[i];
    }
  }
  return out;
}

// Follows one "$ref" into components/parameters. A reference to another place gives an empty node,
// which addRules skips because it has no "in".
YAML::Node resolved(const YAML::Node& doc, const YAML::Node& param) {
  if (!param["$ref"]) return param;
  constexpr std::string_view kPrefix = "#/components/parameters/";
  const auto ref = param["$ref"].as<std::string>();
  if (ref.rfind(kPrefix, 0) != 0) return {};
  return doc["components"]["parameters"][ref.substr(kPrefix.size())];
}

// Appends to out, so the calls for a path and for its operation build one list. Path, header and
// other non-query parameters are passed over.
void addRules(const YAML::Node& doc, const YAML::Node& params, std::vector<QueryRule>& out) {
  if (!params || !params.IsSequence()) return;
  for (const auto& p : params) {
    YAML::Node param = resolved(doc, p);
    if (!param || !param["in"] || param["in"].as<std::string>() != "query") continue;
    QueryRule r;
    r.name = param["name"].as<std::string>();
    const YAML::Node schema = param["schema"];
    if (schema) {
      if (schema["type"]) r.type = schema["type"].as<std::string>();
      if (schema["format"]) r.format = schema["format"].as<std::string>();
      if (schema["enum"])
        for (const auto& e : schema["enum"]) r.oneOf.push_back(e.as<std::string>());
      if (schema["minimum"]) r.minimum = schema["minimum"].as<double>();
      if (schema["maximum"]) r.maximum = schema["maximum"].as<double>();
    }
    out.push_back(std::move(r));
  }
}

// "METHOD pattern" -> the rules of its query parameters.
using QueryRules = std::map<std::string, std::vector<QueryRule>, std::less<>>;

QueryRules rulesOf(std::string_view text) {
  QueryRules rules;
  const YAML::Node doc = YAML::Load(std::string(text));
  for (const auto& path : doc["paths"]) {
    const std::string pattern = routePattern(path.first.as<std::string>());
    for (const auto& op : path.second) {
      const std::string method = op.first.as<std::string>();
      // A path item can hold shared parameters and plain text beside its operations; neither is a
      // method.
      if (method == "parameters" || !op.second.IsMap()) continue;
      std::vector<QueryRule> r;
      addRules(doc, path.second["parameters"], r);
      addRules(doc, op.second["parameters"], r);
      if (r.empty()) continue;
      std::string upper = method;
      // Keys must match the request's upper-case method: "get" under "/api/v1/rules/{id}" is
      // stored as "GET /api/v1/rules/:id".
      for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
      rules[upper + " " + pattern] = std::move(r);
    }
  }
  return rules;
}

// The document is part of the executable, so it is read once.
const QueryRules& documentRules() {
  static const QueryRules rules = [] {
    auto text = web::Static().Read("swagger/openapi.yaml");
    return text ? rulesOf(*text) : QueryRules{};
  }();
  return rules;
}

// Returns nothing when the value is accepted. An enum decides alone, by exact text, before the
// type is looked at.
std::optional<std::string> refusal(const QueryRule& r, const std::string& v) {
  auto quoted = [&] { return "query parameter " + r.name + ": \"" + v + "\" is not "; };
  if (!r.oneOf.empty()) {
    for (const auto& e : r.oneOf)
      if (v == e) return std::nullopt;
    std::string set;
    for (const auto& e : r.oneOf) set += (set.empty() ? "" : ", ") + e;
    return quoted() + "one of " + set;
  }
  if (r.type == "integer" || r.type == "number") {
    double n = 0;
    if (r.type == "integer") {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
      // from_chars stops at the first character it cannot use, so p must also reach the end: "10x"
      // stops at the x and is refused. A value beyond int64_t sets ec and is refused too.
      if (ec != std::errc() || p != v.data() + v.size()) return quoted() + "an integer";
      n = static_cast<double>(i);
    } else {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return quoted() + "a number";
    }
    // With a minimum of 1, "0" is refused and "1" passes.
    if ((r.minimum && n < *r.minimum) || (r.maximum && n > *r.maximum)) return quoted() + "within its range";
    return std::nullopt;
  }
  if (r.type == "boolean") {
    if (v == "true" || v == "false") return std::nullopt;
    return quoted() + "true or false";
  }
  if (r.format == "date-time" && !base::ParseRFC3339(v)) return quoted() + "an RFC 3339 date-time";
  return std::nullopt;
}

}  // namespace

http::HandlerFunc QueryCheck() {
  const QueryRules& rules = documentRules();
  return [&rules](http::Context& c) {
    // HEAD is checked by the rules documented for GET.
    std::string key = c.Method() == "HEAD" ? "GET" : c.Method();
    key += " " + c.FullPath();
    if (auto it = rules.find(key); it != rules.end()) {
      for (const auto& r : it->second) {
        // An empty value is taken as none, as the handlers take it.
        auto v = c.GetQuery(r.name);
        if (!v || v->empty()) continue;
        // The first refused parameter ends the request, so later handlers never run and the answer
        // names just that one.
        if (auto why = refusal(r, *v)) {
          c.AbortWithError(400, *why);
          return;
        }
      }
    }
    c.Next();
  };
}

}  // namespace torvane::api::middleware
