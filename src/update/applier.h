// Installing a verified executable in place of the installed one (through
// the Installer, which keeps a backup of the old pair of executable and
// signature), trying it with "--version" and restarting the service.
//
// The backup stays after a successful Apply: the restarted node removes it
// (Confirm) once it has reported its new version, so a node that cannot
// come up can still be put back. A failed restart rolls back before it
// reports.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "log/logger.h"
#include "update/installer.h"

namespace torvane::update {

class Applier {
 public:
  Applier(std::string binaryPath, std::string serviceName, const logging::Logger& logger);

  // Installs the staged file (and its signature beside it), runs the
  // installed file with "--version", then restarts the service. Throws
  // "install new binary: ...", "installed binary verification failed: ...",
  // "restart service: ..."; every failure leaves the old executable in place.
  // Returns normally when the restart command was cut short because this
  // process is being stopped (stop requested, or the command killed by a
  // signal): that is the restart taking effect.
  // nodeStop is the stop of the node itself when stop also carries a time
  // limit (default: stop).
  void Apply(const std::string& stagedPath, const std::string& signatureB64, std::stop_token stop = {},
             const std::string& version = "", std::optional<std::stop_token> nodeStop = std::nullopt);

  // Puts the backup back over the installed file; false when there is none.
  bool Rollback();
  // Removes the backup once the new executable runs.
  void Confirm();

  std::string BackupPath() const { return installer_.BackupPath(); }
  const std::string& BinaryPath() const { return binaryPath_; }

 private:
  void restartService(std::stop_token stop);

  std::string binaryPath_;
  std::string serviceName_;
  logging::Logger logger_;
  Installer installer_;
};

}  // namespace torvane::update
