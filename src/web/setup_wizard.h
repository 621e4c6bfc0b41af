// The first-run setup wizard's form and file: when a record still needs
// the setup, how the posted answers change a record, the network prefixes
// it stores, and the keys it sets in the configuration file (every other
// key of the file kept).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "config/file_mapping.h"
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

// Names the wizard's keys (setup_complete, and the edge, bgp, ipfix and
// detection keys, each under its own condition on cfg) for the save path,
// which takes their values from the record it saves.
void SetSetupKeys(config::FileKeys& keys, const config::Config& cfg);
// The refusal of every prefix entry the network prefix pages would refuse,
// in the order posted (empty when all pass).
std::vector<std::string> setupPrefixProblems(const FormValues& form);

// The wizard page's view of a record: the values its fields start with.
base::Json SetupFormView(const config::Config& cfg);
// The view after a refused save: every answer as it was posted (a text
// field as typed, even one the record would not take), the record's values
// for anything not posted, and the prefix rows. Passwords are never sent
// back into the page.
base::Json SetupFormViewOf(const FormValues& form, const config::Config& cfg);
// The step of the wizard (1 to 6) that asks for the setting a refusal of
// the configuration's rules names ("edge.name is required": 1).
int SetupStepOfProblem(std::string_view problem);

}  // namespace torvane::web
