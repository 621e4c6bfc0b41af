// The first-run setup wizard's form and file: when a record still needs
// the setup, how the posted answers change a record, the network prefixes
// it stores, and the configuration file's mapping with the wizard's keys
// set (every other key of the file kept).
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "models/protection.h"
#include "web/form.h"

namespace torvane::web {

// The account whose password the wizard sets (and whose current password
// it asks for).
inline constexpr char kSetupAdminUser[] = "admin";

// The record asks for the setup: not marked complete and still carrying a
// placeholder edge name (empty, "edge-1" or "edge-default").
bool setupRequiredBy(const config::Config& cfg);

// Applies the wizard's fields to cfg in the form's order; the rule of each
// field decides whether a posted value changes its setting.
void ApplySetupForm(const FormValues& form, config::Config& cfg);

// The prefix entries: every "network_prefixes[]" row in the order posted,
// or when there is none, the comma-separated "network_prefixes" field.
std::vector<std::string> setupPrefixEntries(const FormValues& form);
// The stored record of one entry (a new id; name and prefix the entry).
models::NetworkPrefix setupNetworkPrefix(const std::string& entry, base::Time now);

// The file's text as a mapping: an empty text is an empty mapping; text
// that is not YAML, or a document that is not a mapping, throws
// base::Error, so that a save never replaces such a file by its own keys.
YAML::Node ParseConfigMapping(const std::string& text);
// The configuration file's text; none when there is no file. Any other
// failure to read it throws base::Error.
std::optional<std::string> ReadConfigText(const std::string& path);

// The key under which a mapping holds `name`, compared without regard to
// case as the loader compares keys; `name` itself when none does.
std::string ConfigKeyIn(const YAML::Node& map, std::string_view name);
// The section of the top-level mapping, made a new mapping when it is
// missing or holds anything else.
YAML::Node ConfigSectionOf(YAML::Node& doc, std::string_view name);
// Sets the key (found as by ConfigKeyIn) to the value.
void SetConfigKey(YAML::Node& map, std::string_view key, const YAML::Node& value);

// Sets the wizard's keys (setup_complete, and the edge, bgp, ipfix and
// detection keys, each under its own condition) from cfg into doc.
void SetSetupKeys(YAML::Node& doc, const config::Config& cfg);
// The document as YAML text.
std::string DumpConfigMapping(const YAML::Node& doc);

// The wizard page's view of a record: the values its fields start with.
base::Json SetupFormView(const config::Config& cfg);

}  // namespace torvane::web
