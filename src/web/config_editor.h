// The configuration editor's form: which posted field sets which setting
// and file key, how each is read, the checks made before anything is
// applied, and the page's view of a record.
//
// A save reads the posted form onto a copy of the record in force and names
// the file keys of the fields that applied; the configuration's save path
// (config/save_path.h) sets those whose value changed in the file's own
// mapping, so every key the form does not carry or the operator left alone
// stays in the file as it was. The page shows the record as config::Masked
// does (secrets and the credentials of URL settings masked, for every
// role), and a masked value posted back keeps the stored one. Settings that
// name files or programs on the machine (the database file, the update
// staging directory, executable and service name) are shown but never
// changed from the console; a form that posts another value for one of them
// is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/file_mapping.h"
#include "web/form.h"

namespace torvane::web {

enum class FieldReading { Text, Secret, Checkbox, Integer, Unsigned, Number, List, Uint32List };
// When a value that reads is applied.
enum class FieldCondition { Always, Reads, NotEmpty, Positive, NonNegative, AtLeast3, AnyItem };

struct EditorField {
  std::string_view form;     // posted field name
  std::string_view section;  // file section; empty for the top-level "mode"
  std::string_view key;      // key inside the section
  FieldReading reading;
  FieldCondition condition;
  // Shown read-only; a different posted value refuses the save.
  bool fileOnly = false;
  std::string_view label = {};  // named in the refusal of a file-only field
};

// The 73 fields, in the order a save applies them.
std::span<const EditorField> EditorFields();

// The checks of the posted form, in order, each message at most once
// (empty when the form passes).
std::vector<std::string> validateConfig(const FormValues& form);
// One message for every number posted with a value other than the page
// showed that does not read, does not meet its field's condition or does
// not fit its setting: the save is refused rather than leave the setting
// as it was under "Configuration saved".
std::vector<std::string> refusedValues(const FormValues& form, const config::Config& running);
// One message for every file-only field posted with a value other than the
// running one.
std::vector<std::string> fileOnlyChanges(const FormValues& form, const config::Config& running);

// Applies every row that applies to cfg and names its file key in keys.
// File-only rows are never applied.
void ApplyEditorForm(const FormValues& form, config::Config& cfg, config::FileKeys& keys);

// The page's view of a record masked by config::Masked (config/masking.h):
// "Fields" holds the text shown in each input, "Checked" each checkbox,
// "Options" the choices of each select with the current one marked. Numbers
// are shown exactly as the record holds them.
base::Json ConfigFormView(const config::Config& masked);

}  // namespace torvane::web
