// Console form posts for tests: fields in the order given, encoded as a
// browser encodes application/x-www-form-urlencoded bodies.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "web/format.h"

namespace torvane::testing {

using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string FormBody(const Form& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + web::QueryEscape(k) + "=" + web::QueryEscape(v);
  return out;
}

// Text as a browser reads it from the console's escaped HTML (the
// entities the console's escaping writes).
inline std::string UnescapeHTML(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
                                                                  {"&#39;", "'"},  {"&#x27;", "'"}, {"&#x60;", "`"},
                                                                  {"&#x3D;", "="}, {"&#x2F;", "/"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to))) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

}  // namespace torvane::testing
