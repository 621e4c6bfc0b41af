// Any file content either loads or is refused with an error; a file that
// loads writes back (MarshalYAML) to a file that loads to the same record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/loader.h"
#include "config/writer.h"

namespace {

std::string scratchPath() {
  static const std::string path = "/tmp/fuzz_config_load_" + std::to_string(::getpid()) + ".yaml";
  return path;
}

void writeFile(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::config;
  LoadOptions opts;
  opts.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const std::string path = scratchPath();
  writeFile(path, reinterpret_cast<const char*>(data), size);
  Config once;
  try {
    once = Load(path, opts);
  } catch (const std::exception&) {
    return 0;  // refused with a message, as a broken file must be
  }
  const std::string text = MarshalYAML(once);
  writeFile(path, text.data(), text.size());
  Config twice;
  try {
    twice = Load(path, opts);
  } catch (const std::exception&) {
    std::abort();  // what the writer wrote must load again
  }
  if (MarshalYAML(twice) != text) std::abort();
  return 0;
}
