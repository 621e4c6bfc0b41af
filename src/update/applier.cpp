#include "update/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "update/process.h"
#include "update/signature.h"

namespace torvane::update {
namespace {

constexpr auto kTrialTimeout = std::chrono::seconds(10);
constexpr auto kRestartTimeout = std::chrono::seconds(30);

std::string dirOf(const std::string& path) {
  auto d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::Error::FromErrno("open directory", errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) throw base::Error::FromErrno("fsync directory", e);
}

// Copies src into a new file at dst (which must not exist), fsynced, 0755.
void writeExclusive(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw base::Error::FromErrno("open staged binary", errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw base::Error::FromErrno("create temporary file", e);
  }
  char buf[1 << 16];
  int err = 0;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (!err && ::fsync(out) != 0) err = errno;
  if (!err && ::fchmod(out, 0755) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) throw base::Error::FromErrno("write temporary file", err);
}

// A private directory beside the target, removed with whatever it holds.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& parent) {
    std::string tmpl = parent + "/.torvane-update-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw base::Error::FromErrno("create temporary directory", errno);
    path_ = tmpl;  // mkdtemp makes it 0700
  }
  ~PrivateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Applier::Applier(std::string binaryPath, std::string serviceName, const logging::Logger& logger)
    : binaryPath_(std::move(binaryPath)),
      serviceName_(std::move(serviceName)),
      logger_(logger.Component("update-applier")) {}

void Applier::install(const std::string& stagedPath, const std::string& signatureB64, const std::string& version) {
  const std::string dir = dirOf(binaryPath_);
  struct stat st {};
  if (::lstat(binaryPath_.c_str(), &st) != 0) throw base::Error::FromErrno("backup current binary", errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("backup current binary: not a regular file");

  PrivateDir priv(dir);
  const std::string fresh = priv.path() + "/varnholt-torvane.new";
  writeExclusive(stagedPath, fresh);

  logger_.Info("Backing up current binary", {logging::String("backup", BackupPath())});
  ::unlink(BackupPath().c_str());
  if (::link(binaryPath_.c_str(), BackupPath().c_str()) != 0)
    throw base::Error::FromErrno("backup current binary", errno);

  logger_.Info("Installing new binary", {logging::String("from", stagedPath), logging::String("to", binaryPath_)});
  if (::rename(fresh.c_str(), binaryPath_.c_str()) != 0) {
    int e = errno;
    ::unlink(BackupPath().c_str());
    throw base::Error::FromErrno("install new binary", e);
  }
  fsyncDir(dir);
  // The signature follows the file it signs, so this node can pass the
  // release on; a missing one only means it cannot.
  const std::string sig = SignaturePath(binaryPath_);
  ::unlink((sig + ".backup").c_str());
  if (::link(sig.c_str(), (sig + ".backup").c_str()) != 0 && errno != ENOENT)
    logger_.Warn("Failed to back up the release signature", {logging::Err(base::ErrnoText(errno))});
  try {
    WriteSignatureFile(binaryPath_, signatureB64, version);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to store the release signature", {logging::Err(e)});
  }
}

void Applier::Apply(const std::string& stagedPath, const std::string& signatureB64, std::stop_token stop,
                    const std::string& version, std::optional<std::stop_token> nodeStop) {
  try {
    install(stagedPath, signatureB64, version);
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

bool Applier::Rollback() {
  logger_.Warn("Rolling back to backup binary", {logging::String("backup", BackupPath())});
  if (::rename(BackupPath().c_str(), binaryPath_.c_str()) != 0) {
    logger_.Error("CRITICAL: Failed to rollback binary", {logging::Err(base::ErrnoText(errno))});
    return false;
  }
  try {
    fsyncDir(dirOf(binaryPath_));
  } catch (const std::exception& e) {
    logger_.Warn("Failed to sync the directory after rollback", {logging::Err(e)});
  }
  const std::string sig = SignaturePath(binaryPath_);
  if (::rename((sig + ".backup").c_str(), sig.c_str()) != 0) ::unlink(sig.c_str());
  logger_.Info("Rollback complete");
  return true;
}

void Applier::Confirm() {
  ::unlink(BackupPath().c_str());
  ::unlink((SignaturePath(binaryPath_) + ".backup").c_str());
}

}  // namespace torvane::update
