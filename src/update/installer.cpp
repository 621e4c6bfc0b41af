/*
 * Swaps an executable and its signature for a new pair through hard links and renames. Install
 * prepares the new files in a scratch directory, links the current pair to backup names and
 * renames the new pair over it. A failure before the executable is renamed only drops the backups;
 * a later one goes through Rollback. Rollback and Confirm both use up the backups, so only the
 * first of them after an Install has an effect.
 */
#include "update/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "update/signature.h"

namespace torvane::update {
namespace {

// A bare file name has an empty parent, which becomes "." so that the scratch directory and the
// sync have a directory to work on.
std::string dirOf(const std::string& path) {
  auto d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Links path to backup (replacing an older backup); false when path does
// not exist.
bool linkBackup(const std::string& path, const std::string& backup) {
  ::unlink(backup.c_str());
  // link does not replace an existing name, hence the unlink before it. The backup shares the old
  // file's inode, so no bytes are copied.
  if (::link(path.c_str(), backup.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw base::Error::FromErrno("link " + path, errno);
}

void renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw base::Error::FromErrno("rename " + to, errno);
}

}  // namespace

Installer::Installer(std::string binaryPath, const logging::Logger& logger)
    : binaryPath_(std::move(binaryPath)), logger_(logger) {}

void Installer::Install(const std::string& stagedPath, const Release& release, Backup backup) {
  const std::string dir = dirOf(binaryPath_);
  const std::string sig = SignaturePath(binaryPath_);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
  // below.
  if (::lstat(binaryPath_.c_str(), &st) != 0) throw base::Error::FromErrno("backup current binary", errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("backup current binary: not a regular file");

  std::unique_ptr<base::ScratchDir> priv;
  std::string exeTmp, sigTmp;
  try {
    // Made beside the target to stay on its file system, since rename cannot cross to another.
    priv = std::make_unique<base::ScratchDir>(dir, ".torvane-update-");
    exeTmp = priv->path() + "/varnholt-torvane.new";
    sigTmp = priv->path() + "/varnholt-torvane.sig.new";
    base::FileWriter exe(exeTmp, 0700);
    exe.CopyFrom(stagedPath);
    exe.Chmod(0755);
    exe.Commit();
    base::FileWriter sigFile(sigTmp, 0644);
    sigFile.Write(SignatureText(release.signature, release.version, release.size));
    sigFile.Commit();
  } catch (const base::Error& e) {
    throw base::Error::Wrap("write new binary", e);
  }

  logger_.Info("Backing up current binary", {logging::String("backup", BackupPath())});
  try {
    if (!linkBackup(binaryPath_, BackupPath())) throw base::Error::FromErrno("link " + binaryPath_, ENOENT);
  } catch (const base::Error& e) {
    throw base::Error::Wrap("backup current binary", e);
  }
  bool hadSig = false;
  try {
    // Even when there is no signature, this removes an older backup of one, which Rollback would
    // otherwise put beside the wrong executable.
    hadSig = linkBackup(sig, sig + ".backup");
  } catch (const base::Error& e) {
    ::unlink(BackupPath().c_str());
    throw base::Error::Wrap("backup current binary", e);
  }

  logger_.Info("Installing new binary", {logging::String("from", stagedPath), logging::String("to", binaryPath_)});
  try {
    // If this fails the installed pair is untouched, so removing the backups is enough.
    renameInto(exeTmp, binaryPath_);
  } catch (const base::Error&) {
    ::unlink(BackupPath().c_str());
    if (hadSig) ::unlink((sig + ".backup").c_str());
    throw;
  }
  try {
    // The new executable is already in place here, so any failure has to restore the old pair.
    // Both backup modes still have their backups at this point.
    renameInto(sigTmp, sig);
    base::SyncDir(dir);
  } catch (const base::Error&) {
    Rollback();
    throw;
  }
  if (backup == Backup::None) Confirm();
}

bool Installer::Rollback() {
  logger_.Warn("Rolling back to backup binary", {logging::String("backup", BackupPath())});
  // The rename consumes the backup, so a second call returns false. On failure the signature is
  // left alone and stays with its executable.
  if (::rename(BackupPath().c_str(), binaryPath_.c_str()) != 0) {
    logger_.Error("CRITICAL: Failed to rollback binary", {logging::Err(base::ErrnoText(errno))});
    return false;
  }
  // The signature goes back with its executable; an executable that had
  // none keeps none.
  const std::string sig = SignaturePath(binaryPath_);
  // Without a signature backup the first rename fails and the new signature is unlinked; ENOENT
  // then means there was none to remove.
  if (::rename((sig + ".backup").c_str(), sig.c_str()) != 0 && ::unlink(sig.c_str()) != 0 && errno != ENOENT)
    logger_.Error("Failed to remove the new release signature", {logging::Err(base::ErrnoText(errno))});
  try {
    // A failed sync is only logged, because the names have already changed back.
    base::SyncDir(dirOf(binaryPath_));
  } catch (const std::exception& e) {
    logger_.Error("Failed to sync the directory after rollback", {logging::Err(e)});
  }
  logger_.Info("Rollback complete");
  return true;
}

// Missing backups are ignored, so it may be called twice or without a signature backup.
void Installer::Confirm() {
  ::unlink(BackupPath().c_str());
  ::unlink((SignaturePath(binaryPath_) + ".backup").c_str());
}

}  // namespace torvane::update
