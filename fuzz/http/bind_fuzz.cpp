// Any request body either binds or is refused with a BindError; nothing
// else leaves the binder, whatever the members' types and nesting.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/bind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    http::JSONBinder b(body);
    std::string text;
    bool flag = false;
    int64_t i64 = 0;
    int i32 = 0;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    double real = 0;
    std::vector<std::string> texts;
    std::vector<uint32_t> numbers;
    std::optional<std::string> optText;
    std::optional<bool> optFlag;
    std::optional<int64_t> optInt;
    std::optional<uint64_t> optUint;
    std::optional<double> optReal;
    b.Field("name", text, http::Required);
    b.Field("enabled", flag);
    b.Field("count", i64);
    b.Field("port", i32);
    b.Field("bytes", u64);
    b.Field("asn", u32);
    b.Field("dst_port", u16);
    b.Field("rate", real);
    b.Field("tags", texts);
    b.Field("interfaces", numbers);
    b.Optional("description", optText);
    b.Optional("auto_protect", optFlag);
    b.Optional("limit", optInt);
    b.Optional("max", optUint);
    b.Optional("score", optReal);
    if (const base::Json* nested = b.Member("match", base::Json::value_t::object)) {
      http::JSONBinder inner(nested, "match");
      std::string proto;
      inner.Field("protocol", proto);
      inner.Validate();
    }
    b.Validate();
  } catch (const http::BindError&) {
    // refused with its message
  }
  return 0;
}
