// A JSON object of many members: the shape a client can send to make every
// member cost a look-up among the members before it, were objects built
// that way. Header-only, so benchmarks can use it too.
//
//   WideJsonObject(200000, R"("type":"heartbeat",)")
//   // {"type":"heartbeat","k0":0,"k1":1,…,"k199998":199998}
//
// `first` (members with their trailing comma) comes first; the members in
// all are `members`, counting none of `first`'s.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvane::testing {

inline constexpr size_t kWideMembers = 200000;

inline std::string WideJsonObject(size_t members, std::string_view first = "") {
  std::string text = "{";
  text.reserve(members * 16 + first.size() + 2);
  text += first;
  for (size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

}  // namespace torvane::testing
