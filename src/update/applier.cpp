#include "update/applier.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "update/process.h"

namespace torvane::update {
namespace {

constexpr auto kTrialTimeout = std::chrono::seconds(10);
constexpr auto kRestartTimeout = std::chrono::seconds(30);

}  // namespace

Applier::Applier(std::string binaryPath, std::string serviceName, const logging::Logger& logger)
    : binaryPath_(std::move(binaryPath)),
      serviceName_(std::move(serviceName)),
      logger_(logger.Component("update-applier")),
      installer_(binaryPath_, logger_) {}

void Applier::Apply(const std::string& stagedPath, const std::string& signatureB64, std::stop_token stop,
                    const std::string& version, std::optional<std::stop_token> nodeStop) {
  // The signature was verified over the staged file's size, so its size is
  // the signed one and goes beside the installed file with the signature.
  std::error_code sizeError;
  const auto stagedSize = std::filesystem::file_size(stagedPath, sizeError);
  const int64_t signedSize = sizeError ? 0 : static_cast<int64_t>(stagedSize);
  try {
    installer_.Install(stagedPath, {signatureB64, version, signedSize}, Installer::Backup::Keep);
  } catch (const base::Error& e) {
    throw base::Error::Wrap("install new binary", e);
  }

  auto trial = RunCommand(binaryPath_, {"--version"}, kTrialTimeout, stop);
  if (!trial.error.empty()) {
    logger_.Error("Installed binary verification failed, rolling back",
                  {logging::Err(trial.error), logging::String("output", trial.output)});
    Rollback();
    throw base::Error("installed binary verification failed: " + trial.error + " (output: " + trial.output + ")");
  }
  logger_.Info("Installed binary verified", {logging::String("output", trial.output)});
  ::unlink(stagedPath.c_str());

  logger_.Info("Restarting service", {logging::String("service", serviceName_)});
  try {
    restartService(stop);
  } catch (const base::Error& e) {
    // The service manager stops this very process as the first half of the
    // restart, which ends the command with it: the new executable stays and
    // the restarted node reports. Only a restart refused while this node
    // keeps running is rolled back.
    const bool stopping = nodeStop ? nodeStop->stop_requested() : stop.stop_requested();
    if (stopping || e.Text().find("systemctl restart failed: signal: ") == 0) {
      logger_.Info("Restart under way: this process is being stopped", {logging::Err(e)});
      return;
    }
    Rollback();
    throw base::Error::Wrap("restart service", e);
  }
}

void Applier::restartService(std::stop_token stop) {
  // -n: never wait for a password; the node's account may run exactly
  // this command (deploy/sudoers).
  auto r = RunCommand("sudo", {"-n", "systemctl", "restart", serviceName_}, kRestartTimeout, stop);
  if (!r.error.empty()) throw base::Error("systemctl restart failed: " + r.error + " (output: " + r.output + ")");
}

bool Applier::Rollback() { return installer_.Rollback(); }

void Applier::Confirm() { installer_.Confirm(); }

}  // namespace torvane::update
