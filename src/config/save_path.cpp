#include "config/save_path.h"

#include <cerrno>

#include "config/check.h"
#include "config/loader.h"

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

void SavePath::Save(const Change& change, Missing missing) {
  if (hooks_.waiting) hooks_.waiting();
  std::lock_guard lock(mu_);
  if (path_.empty()) throw SaveError(SaveError::Stage::NoPath, "no config file path configured");
  YAML::Node doc = readMapping(missing);
  if (hooks_.read) hooks_.read();

  std::string written;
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
  });
  if (!written.empty() && written != path_) {
    logger_.Info("Config written to fallback path (primary filesystem is read-only)",
                 {logging::String("fallback", written), logging::String("original", path_)});
    std::lock_guard pathLock(pathMu_);
    path_ = written;
  }
}

}  // namespace torvane::config
