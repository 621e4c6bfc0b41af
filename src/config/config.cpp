/*
 * Returns a fresh record by value, so callers can change theirs.
 */
#include "config/config.h"

namespace torvane::config {

Config Defaults() { return Config{}; }

}  // namespace torvane::config
