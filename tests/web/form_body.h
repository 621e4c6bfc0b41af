// Console form posts for tests: fields in the order given, encoded as a
// browser encodes application/x-www-form-urlencoded bodies.
#pragma once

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

}  // namespace torvane::testing
