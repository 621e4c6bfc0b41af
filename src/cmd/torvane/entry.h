// Pieces of the process entry that tests drive directly: the command line,
// the configuration and save paths, the mode and the logger.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "log/logger.h"

namespace torvane::cmd {

struct Flags {
  std::string config;
  bool version = false;
  bool dryRun = false;
  std::string mode;
  // Release signing: the executable to sign, the PEM private key, and the
  // version to sign it as (empty: this build's own).
  std::string sign;
  std::string signKey;
  std::string signVersion;
};

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::string error;  // the flag error text when status is Error
};

// Parses the arguments after the program name: one or
// two dashes, "-x=v" or "-x v" for texts, "-x" or "-x=bool" for switches,
// "--" or the first non-flag ends parsing.
ParseResult ParseFlags(const std::vector<std::string>& args, Flags& flags);

// Every flag with its help text, as printed on -h and after a flag error.
std::string Usage(const std::string& program);

// Save-path candidates: the explicit path (when given), then the six fixed
// candidates.
std::vector<std::string> configSearchPaths(const std::string& explicitPath);
// The explicit path, else the first existing fixed candidate, else empty.
std::string resolveConfigPath(const std::string& explicitPath);
// True when no entry of configSearchPaths exists.
bool isConfigMissing(const std::string& explicitPath);

// The mode flag, else the file's mode, else "standalone"; not validated.
std::string ResolveMode(const std::string& flagMode, const std::string& configMode);

logging::Options LoggerOptions(const config::LoggingConfig& section);
logging::Logger initLogger(const config::LoggingConfig& section);

}  // namespace torvane::cmd
