#include "config/save_path.h"

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "config/check.h"
#include "config/loader.h"
#include "config/restart.h"

namespace torvane::config {

SaveError::SaveError(Stage stage, const std::exception& cause)
    : base::Error(cause.what(), base::ErrnoOf(cause)), stage_(stage) {}

SaveError::SaveError(Stage stage, std::string message, std::vector<std::string> problems)
    : base::Error(std::move(message)), stage_(stage), problems_(std::move(problems)) {}

SavePath::SavePath(std::string path, Edit edit, logging::Logger logger, Hooks hooks, WriteSeams seams)
    : edit_(std::move(edit)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      seams_(std::move(seams)),
      path_(std::move(path)) {}

bool SavePath::HasPath() const {
  std::lock_guard lock(pathMu_);
  return !path_.empty();
}

std::string SavePath::Path() const {
  std::lock_guard lock(pathMu_);
  return path_;
}

YAML::Node SavePath::readMapping(Missing missing) const {
  try {
    auto text = ReadConfigText(path_);
    if (text) return ParseConfigMapping(*text);
    if (missing == Missing::Refuse) throw base::Error::FromErrno("open " + path_, ENOENT);
    return YAML::Node(YAML::NodeType::Map);
  } catch (const std::exception& e) {
    throw SaveError(SaveError::Stage::Read, base::Error::Wrap("failed to read config file", e));
  }
}

std::vector<std::string> SavePath::PendingRestart() const {
  std::lock_guard lock(pathMu_);
  if (!startedWith_ || !lastSaved_) return {};
  return RestartSettings(*startedWith_, *lastSaved_);
}

std::vector<std::string> SavePath::Save(const Change& change, Missing missing) {
  if (hooks_.waiting) hooks_.waiting();
  std::lock_guard lock(mu_);
  if (path_.empty()) throw SaveError(SaveError::Stage::NoPath, "no config file path configured");
  YAML::Node doc = readMapping(missing);
  if (hooks_.read) hooks_.read();

  std::string written;
  std::optional<Config> before, after;
  edit_([&](Config& next) {
    const Config running = next;
    FileKeys keys;
    change(next, keys);
    if (auto problems = EditProblems(running, next); !problems.empty()) {
      std::string text = ValidationText(problems);
      throw SaveError(SaveError::Stage::Invalid, std::move(text), std::move(problems));
    }
    keys.ApplyTo(doc, next);
    std::string bytes;
    try {
      bytes = DumpConfigMapping(doc);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Marshal, e);
    }
    // Keys the save did not set stay as the file had them: the whole
    // document must still load at the next start.
    try {
      LoadText(bytes);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Invalid, e.what(), {e.what()});
    }
    try {
      written = WriteConfigFile(path_, bytes, kConfigFilePerm, seams_);
    } catch (const std::exception& e) {
      throw SaveError(SaveError::Stage::Write, e);
    }
    before = running;
    after = next;
  });
  std::lock_guard pathLock(pathMu_);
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
