// The rules a configuration record must keep before an editor (the REST
// configuration update, the console's setup wizard and configuration
// editor) saves and publishes it, so that the file it writes loads again.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace torvane::config {

// Every rule the record breaks, in the order of the record's keys: an
// integer setting outside the range the loader accepts for it, a setting
// that takes one of a few texts holding another, and, once the setup is
// complete, the rules of validate. Empty when the record passes.
std::vector<std::string> SettingErrors(const Config& cfg);

// The rules that hold once the setup is complete (whatever the record's
// setup flag says), in order; validate reports them at load.
std::vector<std::string> SetupRuleErrors(const Config& cfg);

}  // namespace torvane::config
