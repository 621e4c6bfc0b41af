// Writing the configuration file: the YAML document of a whole Config under
// the loader's key names, and the save operation with its read-only
// fallback.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace torvane::config {

// Directory used when the save path's file system is mounted read-only.
inline constexpr const char* kFallbackConfigDir = "/var/lib/varnholt-edge";
// Permissions every caller passes for a newly created configuration file.
inline constexpr uint32_t kConfigFilePerm = 0660;

// The whole record as YAML. A Redis password that is unchanged since it was
// read in its "ENC:" form is written in that form again, never in clear.
std::string MarshalYAML(const Config& cfg);

// File-system operations of WriteConfigFile; tests replace them to simulate
// a read-only mount. Each throws base::Error carrying the errno.
struct WriteSeams {
  // Replaces `path` with `data` (new files get `perm` less the umask).
  std::function<void(const std::string& path, std::string_view data, uint32_t perm)> writeFile;
  // Creates `dir` and its parents with `perm`.
  std::function<void(const std::string& dir, uint32_t perm)> mkdirAll;
  std::string fallbackDir = kFallbackConfigDir;
};

// The real file system: base::WriteFileAtomic and recursive mkdir.
WriteSeams RealWriteSeams();

// Writes `data` to `configPath`, or under the fallback directory when the
// path's file system is read-only. Returns the path written. Concurrent
// writes never mix documents (each replaces the file whole); the order of
// saves is the save path's (config/save_path.h). Throws base::Error ("no
// config file path configured", the system's error, or the two fallback
// failures).
std::string WriteConfigFile(const std::string& configPath, std::string_view data, uint32_t perm,
                            const WriteSeams& seams = RealWriteSeams());

// True when the error is, or wraps, a "read-only file system" failure.
bool isReadOnlyErr(const std::exception& e);

}  // namespace torvane::config
