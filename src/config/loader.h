// Loading the configuration: defaults, the YAML file, environment overrides
// for the keys the file holds, decryption of the Redis password and the
// checks of config/check.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/file_mapping.h"

namespace torvane::config {

struct LoadOptions {
  // Directories searched when no explicit path is given; empty means the
  // standard list (".", "./configs", "/etc/varnholt-edge",
  // "/var/lib/varnholt-edge", "$HOME/.varnholt-edge").
  std::vector<std::string> searchDirs;
  // Environment lookup; empty means the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The standard search directories, with $HOME taken from the environment.
std::vector<std::string> DefaultSearchDirs();

// Builds the configuration. `configPath` names the file to read; empty means
// search. Throws base::Error with "failed to read config file: ...",
// "failed to unmarshal config: ...", "failed to decrypt passwords: ..." or
// "config validation failed: ...".
Config Load(const std::string& configPath, const LoadOptions& options = {});
// The same steps on a file's text, as the next start would read it (the
// save path checks every document with it before writing).
Config LoadText(const std::string& text, const LoadOptions& options = {});

// Replaces redis.password by its decryption; throws "redis password: ...".
void decryptPasswords(Config& cfg);

// Check of config/check.h: ranges, the mode, list caps and, once setup is
// complete, the setup rules; throws one error "validation errors: a; b"
// listing every broken rule.
void validate(const Config& cfg);

}  // namespace torvane::config
