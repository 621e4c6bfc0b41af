// Payloads of the "commands" channel come from outside: decoding either
// gives a command or throws base::Error, never anything else; the log form
// of any text stays bounded; the public host never grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "redis/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    torvane::redis::Command c = torvane::redis::ParseCommand(text);
    (void)c;
  } catch (const base::Error&) {
    // refused, as every undecodable payload is
  }
  if (torvane::redis::LogText(text).size() > torvane::redis::kMaxLoggedText + 32) std::abort();
  if (torvane::redis::PublicHost(text).size() > text.size()) std::abort();
  return 0;
}
