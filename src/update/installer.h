// Putting a verified executable and its release signature in place: the
// one way this node replaces its executable, for the rolling update and the
// console's "Update Binary" alike.
//
// The two files travel together, so the executable server never offers a
// new executable beside the old signature (which every other edge would
// refuse). The new bytes never overwrite the running executable's: both
// files are written into a private 0700 directory beside the installed one
// (created exclusively, no symbolic link followed) and fsynced; the
// installed pair is hard-linked to its backups, the new pair renamed over
// it, then the directory is fsynced, so each path names either the old or
// the new file at every moment. Any failure, a failed fsync included, puts
// the old pair back and is thrown.
//
// With Backup::Keep the backups stay for Rollback until Confirm; with
// Backup::None they go as soon as the new pair is in place.
#pragma once

#include <cstdint>
#include <string>

#include "log/logger.h"

namespace torvane::update {

struct Release {
  std::string signature;  // base64, verified by the caller
  std::string version;    // the version the signature was made for
  int64_t size = 0;       // the size signed, written beside it when known
};

class Installer {
 public:
  enum class Backup { Keep, None };

  Installer(std::string binaryPath, const logging::Logger& logger);

  // Throws "write new binary: ..." when the new pair cannot be written
  // beside the installed one, "backup current binary: ..." when the
  // installed file is missing or cannot be linked, "rename ...: ..." or
  // "sync ...: ..." when putting the pair in place fails.
  void Install(const std::string& stagedPath, const Release& release, Backup backup);

  // Puts the backups back over the installed pair; false when there is none.
  bool Rollback();
  // Removes the backups once the new executable runs.
  void Confirm();

  std::string BackupPath() const { return binaryPath_ + ".backup"; }
  const std::string& BinaryPath() const { return binaryPath_; }

 private:
  std::string binaryPath_;
  logging::Logger logger_;
};

}  // namespace torvane::update
