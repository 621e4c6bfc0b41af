// The one way the running node changes its configuration file.
//
//   auto file = std::make_shared<config::SavePath>(path, store.Update, logger);
//   file->Save([&](config::Config& next, config::FileKeys& keys) {
//     next.Edge.Region = "eu-west";
//     keys.Set("edge", "region");
//   });
//
// Every writer (the REST configuration update, the console's editor and
// setup wizard) shares one SavePath, which owns the file's path, the lock
// and the order of a save:
//   1. under the save lock, read the file's mapping (file_mapping.h);
//   2. as one edit of the record in force (Edit, serialised with every
//      other edit of the node), let the writer change the record and name
//      the keys it set;
//   3. hold the change to the rules of CheckEdit (config/check.h);
//   4. set in the mapping the named keys whose setting the change moved,
//      and check the document as the next start would load it (LoadText).
//      A named setting the change left as it was keeps what the file has,
//      its own value or no key at all: no writer copies an EDGE_ variable
//      (a secret the deployment keeps out of the file) into it, and none
//      writes a key the file did not hold, which would let a variable that
//      had no effect (the loader applies one only to a key the file holds)
//      take over at the next start;
//   5. write it atomically (WriteConfigFile, with its read-only fallback)
//      and publish the record. The file's own text is written with only
//      the lines of the moved settings changed (FileKeys::EditText), so its
//      comments and layout stay; the whole mapping only where that layout
//      is beyond a line edit. A save that moves no setting of an existing
//      file leaves the file byte for byte as it is.
// A refusal or failure at any step publishes nothing and leaves the file
// as it was; what the writer's own change throws leaves Save unchanged.
// Because the file is read under the lock, a save never writes back a
// mapping that another save has replaced since.
//
// After a fallback write (read-only file system) the fallback path is the
// path of every later save, whichever writer made it; the change is logged
// once at info level.
//
// A save tells its writer which of the settings it changed wait for the
// node's next start (config/restart.h), and the save path remembers what
// the node started with, so that every writer can show, until the process
// ends, which saved settings are not yet in force.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "config/file_mapping.h"
#include "config/loader.h"
#include "config/writer.h"
#include "log/logger.h"

namespace torvane::config {

// Why a save did not happen. Its text is the cause in the writer's words
// ("no config file path configured", "failed to read config file: ...",
// "validation errors: a; b", "marshal config: ...", or the write's own
// error).
class SaveError : public base::Error {
 public:
  enum class Stage {
    NoPath,   // the node runs without a configuration file
    Read,     // the file cannot be read, or is no mapping of keys
    Missing,  // the file the node ran on is gone
    Invalid,  // the change breaks a rule; Problems() lists each
    Marshal,  // the document cannot be encoded
    Write,    // the file cannot be written (the fallback included)
  };
  SaveError(Stage stage, const std::exception& cause);
  SaveError(Stage stage, std::string message, std::vector<std::string> problems = {});
  // A refusal for broken rules, with their ValidationText (config/check.h).
  static SaveError Invalid(std::vector<std::string> problems);

  Stage stage() const noexcept { return stage_; }
  // One message per broken rule (Invalid only).
  const std::vector<std::string>& Problems() const noexcept { return problems_; }

 private:
  Stage stage_;
  std::vector<std::string> problems_;
};

class SavePath {
 public:
  // Applies the function to a copy of the record in force and publishes
  // the result; when the function throws, nothing is published and the
  // error leaves (config::Store::Update has this shape).
  using Edit = std::function<void(const std::function<void(Config&)>&)>;
  // A writer's change: edits the record in force (a copy) and names the
  // file keys it set. It may throw to refuse the save.
  using Change = std::function<void(Config& next, FileKeys& keys)>;
  // What a save does when the file does not exist. Either way, a file that
  // existed when the node started (or that a save wrote since) and is gone
  // now is not made anew from one save's settings, which would leave every
  // other setting to its default at the next start: the save fails with
  // Stage::Missing, naming the file.
  enum class Missing {
    StartEmpty,  // a first run: create it from the writer's keys
    Refuse,      // fail with Stage::Missing
  };
  // Points in a save, for tests that order two saves: `waiting` runs
  // before the save lock is taken, `read` with the lock held once the file
  // was read. Both are optional.
  struct Hooks {
    std::function<void()> waiting;
    std::function<void()> read;
  };

  // `path` empty: the node runs without a file and every save fails with
  // Stage::NoPath. `env` is the environment the node loaded its
  // configuration with (its getenv; the process environment when empty).
  SavePath(std::string path, Edit edit, logging::Logger logger, Hooks hooks = {}, WriteSeams seams = RealWriteSeams(),
           LoadOptions env = {});
  SavePath(const SavePath&) = delete;
  SavePath& operator=(const SavePath&) = delete;

  bool HasPath() const ABSL_LOCKS_EXCLUDED(pathMu_);
  // The path the next save writes.
  std::string Path() const ABSL_LOCKS_EXCLUDED(pathMu_);

  // One save (above); throws SaveError, or what `change` throws. Returns
  // the settings this save changed that take effect only at the next start
  // (file keys, as RestartSettings names them), leaving out those it put
  // back to what the process runs on; they are also logged.
  std::vector<std::string> Save(const Change& change, Missing missing = Missing::StartEmpty)
      ABSL_LOCKS_EXCLUDED(mu_, pathMu_);

  // The saved settings that differ from the ones the running process
  // started with and take effect only at the next start; empty before the
  // first save and once a later save put them back.
  std::vector<std::string> PendingRestart() const ABSL_LOCKS_EXCLUDED(pathMu_);

 private:
  // The file's text at `path` (none when there is no file) and its mapping.
  std::pair<std::optional<std::string>, YAML::Node> readMapping(const std::string& path, Missing missing) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Edit edit_;
  logging::Logger logger_;
  Hooks hooks_;
  WriteSeams seams_;
  LoadOptions env_;
  // Serialises whole saves (read, edit, write, publish); guards no field of
  // its own. Taken before pathMu_.
  base::Mutex mu_ ABSL_ACQUIRED_BEFORE(pathMu_);
  // A save copies path_ once under mu_, and path_ changes only while mu_ is
  // held as well, so the copy stays the save's path; HasPath and Path never
  // wait for a save in progress.
  mutable base::Mutex pathMu_;
  std::string path_ ABSL_GUARDED_BY(pathMu_);
  // The file at the save path existed when the node started, or a save
  // wrote it since.
  bool hadFile_ ABSL_GUARDED_BY(mu_) = false;
  // The record in force before the first save (what the process started
  // with) and the one the last save published.
  std::optional<Config> startedWith_ ABSL_GUARDED_BY(pathMu_);
  std::optional<Config> lastSaved_ ABSL_GUARDED_BY(pathMu_);
};

}  // namespace torvane::config
