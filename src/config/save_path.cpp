#include "config/save_path.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/text.h"
#include "config/check.h"
#include "config/loader.h"
#include "config/restart.h"
#include "config/schema.h"

namespace torvane::config {

SaveError::SaveError(Stage stage, const std::exception& cause)
    : base::Error(cause.what(), base::ErrnoOf(cause)), stage_(stage) {}

SaveError::SaveError(Stage stage, std::string message, std::vector<std::string> problems)
    : base::Error(std::move(message)), stage_(stage), problems_(std::move(problems)) {}

SaveError SaveError::Invalid(std::vector<std::string> problems) {
  std::string text = ValidationText(problems);
  return SaveError(Stage::Invalid, std::move(text), std::move(problems));
}

SavePath::SavePath(std::string path, Edit edit, logging::Logger logger, Hooks hooks, WriteSeams seams, LoadOptions env)
    : edit_(std::move(edit)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      seams_(std::move(seams)),
      env_(std::move(env)),
      path_(std::move(path)) {
  std::error_code ec;
  hadFile_ = !path_.empty() && std::filesystem::exists(path_, ec);
}

bool SavePath::HasPath() const {
  base::MutexLock lock(&pathMu_);
  return !path_.empty();
}

std::string SavePath::Path() const {
  base::MutexLock lock(&pathMu_);
  return path_;
}

std::pair<std::optional<std::string>, YAML::Node> SavePath::readMapping(const std::string& path,
                                                                        Missing missing) const {
  std::optional<std::string> text;
  YAML::Node doc;
  try {
    text = ReadConfigText(path);
    if (text) doc = ParseConfigMapping(*text);
  } catch (const std::exception& e) {
    throw SaveError(SaveError::Stage::Read, base::Error::Wrap("failed to read config file", e));
  }
  if (text) return {std::move(text), std::move(doc)};
  if (hadFile_ || missing == Missing::Refuse) {
    // Made anew, the file would hold only this save's settings, and every
    // other setting would fall to its default at the next start.
    throw SaveError(SaveError::Stage::Missing,
                    "the configuration file " + path +
                        (hadFile_ ? " no longer exists; restore it and save again" : " does not exist"));
  }
  return {std::nullopt, YAML::Node(YAML::NodeType::Map)};
}

std::vector<std::string> SavePath::PendingRestart() const {
  base::MutexLock lock(&pathMu_);
  if (!startedWith_ || !lastSaved_) return {};
  return RestartSettings(*startedWith_, *lastSaved_);
}

std::vector<std::string> SavePath::Save(const Change& change, Missing missing) {
  if (hooks_.waiting) hooks_.waiting();
  base::MutexLock lock(&mu_);
  const std::string path = Path();
  if (path.empty()) throw SaveError(SaveError::Stage::NoPath, "no config file path configured");
  auto read = readMapping(path, missing);
  const std::optional<std::string>& text = read.first;
  YAML::Node& doc = read.second;
  if (hooks_.read) hooks_.read();

  std::string written;
  std::optional<Config> before, after;
  edit_([&](Config& next) {
    const Config running = next;
    FileKeys keys;
    change(next, keys);
    if (auto problems = EditProblems(running, next); !problems.empty()) throw SaveError::Invalid(std::move(problems));
    // A setting the change left as it was keeps what the file has: its own
    // value, or no key at all (so an EDGE_ variable, applied only to a key
    // the file holds, does not take over at the next start).
    bool writes = false;
    for (const auto& f : schema::Fields()) {
      if (!keys.Has(f.section, f.key)) continue;
      if (schema::SameValue(f, running, next)) {
        keys.Unset(f.section, f.key);
      } else {
        writes = true;
      }
    }
    // A file the save does not change is left byte for byte as it is.
    if (!writes && text) {
      before = running;
      after = next;
      return;
    }
    keys.ApplyTo(doc, next);
    std::string bytes;
    try {
      // The file's own text with only the moved settings' lines changed,
      // where its layout allows; else the whole mapping.
      std::optional<std::string> edited;
      if (text) {
        edited = keys.EditText(*text, next, doc);
        if (!edited) {
          logger_.Warn(
              "Configuration file rewritten whole: its layout cannot be edited line by line, so its "
              "comments are not kept",
              {logging::String("path", path)});
        }
      }
      bytes = edited ? std::move(*edited) : DumpConfigMapping(doc);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Marshal, e);
    }
    // Keys the save did not set stay as the file had them: the whole
    // document must still load at the next start.
    try {
      LoadText(bytes, env_);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Invalid, e.what(), {e.what()});
    }
    try {
      written = WriteConfigFile(path, bytes, kConfigFilePerm, seams_);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Write, e);
    }
    before = running;
    after = next;
  });
  if (!written.empty()) hadFile_ = true;
  base::MutexLock pathLock(&pathMu_);
  if (!written.empty() && written != path_) {
    logger_.Info("Config written to fallback path (primary filesystem is read-only)",
                 {logging::String("fallback", written), logging::String("original", path_)});
    path_ = written;
  }
  if (!before || !after) return {};
  if (!startedWith_) startedWith_ = *before;
  lastSaved_ = std::move(after);
  // A setting put back to what the process runs on needs no restart.
  std::vector<std::string> restart = RestartSettings(*before, *lastSaved_);
  const std::vector<std::string> pending = RestartSettings(*startedWith_, *lastSaved_);
  std::erase_if(restart,
                [&](const std::string& k) { return std::find(pending.begin(), pending.end(), k) == pending.end(); });
  if (!restart.empty()) {
    logger_.Info("Saved settings take effect at the next start",
                 {logging::String("settings", base::Join(restart, ", "))});
  }
  return restart;
}

}  // namespace torvane::config
