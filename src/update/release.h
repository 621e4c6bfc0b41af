// Installing the newest release from the system's download server (the
// console's "Update Binary"): the executable for this build's architecture
// and its signature file beside it (".sig": the signature, then the signed
// version), over https only.
//
// The release is taken only when the signature verifies with the release
// key for the downloaded file's digest and size, and when its signed
// version is one the rolling update would take too (shouldUpdate, so an
// older release is refused unless update.allow_downgrade is on). It is put
// in place by the Installer with its signature, and no backup is kept; the
// running process keeps its old image until it restarts. The signature is
// fetched first: a release whose signature file states a size above the
// rolling update's cap is refused before anything is downloaded, and the
// download is held to the stated size (to the cap when none is stated).
//
// For tests only: TORVANE_TEST_DOWNLOAD_BASE replaces the built-in base
// address and TORVANE_TEST_DOWNLOAD_CA names a PEM file of the authorities
// its https is verified against. Both are unset on a running node, and
// neither lifts the https rule.
#pragma once

#include <string>

#include "log/logger.h"

namespace torvane::update {

// The architecture name of this build ("amd64" for x86-64).
const char* BuildArch();

// The download server's base address: the build's, or the test override;
// empty when there is none.
std::string ReleaseBase();
// The authorities the download server's https is verified against: empty
// (the system's roots) unless the test override names a file.
std::string ReleaseCAFile();

struct ReleaseInstall {
  std::string url;         // the executable's address; the signature is url + ".sig"
  std::string caFile;      // empty: the system's roots
  std::string target;      // the executable file to replace (links resolved)
  std::string publicKey;   // update.public_key
  std::string ownVersion;  // the running version
  bool allowDowngrade = false;
};

// The failure of one step: `answer` is the text the console shows; the
// log line and its cause are logged where it happened.
class ReleaseError : public std::exception {
 public:
  explicit ReleaseError(std::string answer) : answer_(std::move(answer)) {}
  const char* what() const noexcept override { return answer_.c_str(); }

 private:
  std::string answer_;
};

// Downloads, verifies and installs; logs each failure at error level.
// Throws ReleaseError; leaves nothing behind but the new pair on success.
void InstallRelease(const ReleaseInstall& r, const logging::Logger& logger);

}  // namespace torvane::update
