// The configuration file as a YAML mapping of keys, and the settings a save
// sets in it.
//
// Writers never build the file from nothing: they read the file's own
// mapping, set the keys they change (FileKeys) from the record they are
// about to publish, and write the result back, so every key they do not
// set (one the loader ignores included) stays as the file had it. The
// file's text is edited line by line where it can be (FileKeys::EditText):
// only the lines of the settings that changed are rewritten, and comments,
// blank lines, order and layout stay. Keys are found without regard to
// case, as the loader finds them, so a file that spells a section "Redis"
// gets no second "redis" section.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace torvane::config {

// The whole file. Anything but a regular file is refused before it is
// opened for reading (a FIFO would block, a directory reads as nothing);
// every failure throws base::Error with its errno.
std::string ReadConfigFile(const std::string& path);
// As ReadConfigFile, but none when there is no such file (or a part of the
// path is no directory).
std::optional<std::string> ReadConfigText(const std::string& path);

// The file's text as a mapping: an empty text is an empty mapping; text
// that is not YAML, or a document that is not a mapping, throws
// base::Error, so that a save never replaces such a file by its own keys.
YAML::Node ParseConfigMapping(const std::string& text);
// The document as YAML text; throws "marshal config: ..." when the emitter
// fails.
std::string DumpConfigMapping(const YAML::Node& doc);

// The key under which a mapping holds `name`, compared without regard to
// case; `name` itself when none does.
std::string ConfigKeyIn(const YAML::Node& map, std::string_view name);
// The section of the top-level mapping, made a new mapping when it is
// missing or holds anything else.
YAML::Node ConfigSectionOf(YAML::Node& doc, std::string_view name);
// Sets the key (found as by ConfigKeyIn) to the value.
void SetConfigKey(YAML::Node& map, std::string_view key, const YAML::Node& value);

// The settings one save writes into the file, each taken from the record
// being saved when the save applies them.
class FileKeys {
 public:
  FileKeys();
  // A setting by its section ("" for the top-level keys) and key; an
  // unknown one throws base::Error.
  void Set(std::string_view section, std::string_view key);
  // Every setting of the record.
  void SetAll();
  // Leaves the setting as the file has it.
  void Unset(std::string_view section, std::string_view key);
  bool Has(std::string_view section, std::string_view key) const;

  // Sets each named setting in `doc` (made a mapping when it is none) to
  // its value in `cfg`: texts as strings, numbers as numbers, switches as
  // booleans, lists as sequences. A Redis password that is unchanged since
  // it was read in its "ENC:" form is written in that form again.
  void ApplyTo(YAML::Node& doc, const Config& cfg) const;
  // The file's text with each named setting set to its value in `cfg`:
  // the value on its key's line is replaced (the line's comment kept), a
  // key the file lacks is added at the end of its section, a section the
  // file lacks at the end of the file; every other line stays as it is.
  // `want` is the mapping ApplyTo made of the file: the edited text must
  // read back as exactly that, or the result is none (a layout this edit
  // does not handle, such as a section written in flow style or a value in
  // a block scalar), and the caller writes the whole mapping instead.
  std::optional<std::string> EditText(const std::string& text, const Config& cfg, const YAML::Node& want) const;

 private:
  std::vector<bool> set_;  // by index into schema::Fields()
};

}  // namespace torvane::config
