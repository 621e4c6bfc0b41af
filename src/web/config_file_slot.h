// The configuration file the setup wizard and the configuration editor
// write: one save at a time reads, writes and publishes it, and the path a
// save wrote (the fallback one after a read-only file system) is the path
// of every later save.
#pragma once

#include <mutex>
#include <string>

#include "log/logger.h"

namespace torvane::web {

struct ConfigFileSlot {
  explicit ConfigFileSlot(std::string p) : path(std::move(p)) {}

  // Takes the path a save wrote as the path of later saves. Under mu.
  void KeepWrittenPath(const logging::Logger& logger, const std::string& written) {
    if (written == path) return;
    logger.Info("Config written to fallback path (primary filesystem is read-only)",
                {logging::String("fallback", written), logging::String("original", path)});
    path = written;
  }

  std::mutex mu;     // held while a save reads, writes and publishes the file
  std::string path;  // guarded by mu; empty when the node runs without a file
};

}  // namespace torvane::web
