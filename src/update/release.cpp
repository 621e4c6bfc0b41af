#include "update/release.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "http/client.h"
#include "update/downloader.h"
#include "update/installer.h"
#include "update/signature.h"
#include "update/version.h"

namespace torvane::update {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr auto kSignatureTimeout = std::chrono::seconds(30);
constexpr size_t kMaxSignatureBytes = 4096;

[[noreturn]] void fail(const logging::Logger& logger, const char* logLine, const std::string& cause,
                       std::string answer) {
  logger.Error(logLine, {logging::Err(cause)});
  throw ReleaseError(std::move(answer));
}

// The signature file beside the release, parsed; refused when it names no
// version or states a size above the cap.
SignatureFile fetchSignature(const http::Client& client, const ReleaseInstall& r, const logging::Logger& logger) {
  http::Response sigAnswer;
  try {
    http::Request req;
    req.URL = r.url + ".sig";
    req.Timeout = kSignatureTimeout;
    req.MaxBodyBytes = kMaxSignatureBytes;
    req.CAFile = r.caFile;
    sigAnswer = client.Do(req);
  } catch (const std::exception& e) {
    // The server could not be reached (connection, TLS, time-out): the
    // download fails as it would for the executable itself.
    fail(logger, "Failed to download update", e.what(), std::string("failed to download: ") + e.what());
  }
  SignatureFile file;
  try {
    if (sigAnswer.StatusCode != 200)
      throw base::Error("signature download returned HTTP " + std::to_string(sigAnswer.StatusCode));
    file = ParseSignatureText(sigAnswer.Body);
    if (file.version.empty()) throw base::Error("the signature names no version");
  } catch (const std::exception& e) {
    fail(logger, "Update checksum or signature verification failed", e.what(),
         std::string("checksum verification failed: ") + e.what());
  }
  if (file.size > kMaxExecutableBytes) {
    const std::string why = "the release's " + std::to_string(file.size) + " bytes are more than the " +
                            std::to_string(kMaxExecutableBytes) + " bytes an executable may have";
    fail(logger, "Update refused", why, "update refused: " + why);
  }
  return file;
}

// A scratch directory beside the executable, so that the install renames
// within one file system.
std::unique_ptr<base::ScratchDir> scratchBeside(const std::string& target, const logging::Logger& logger) {
  const std::string dir = std::filesystem::path(target).parent_path().string();
  try {
    return std::make_unique<base::ScratchDir>(dir.empty() ? "." : dir, "edge-update-");
  } catch (const std::exception& e) {
    fail(logger, "Failed to create temp file", e.what(), "failed to create temp file");
  }
}

// The release downloaded to tmp, held to the size the signature states (to
// the cap when it states none).
Fetched downloadRelease(const http::Client& client, const ReleaseInstall& r, const SignatureFile& file,
                        const std::string& tmp, const logging::Logger& logger) {
  FetchOptions opts;
  opts.timeout = kDownloadTimeout;
  opts.caFile = r.caFile;
  if (file.size > 0) opts.maxBytes = file.size;
  auto got = FetchToFile(client, r.url, tmp, opts);
  switch (got.outcome) {
    case Fetched::Outcome::Ok:
      break;
    case Fetched::Outcome::CreateFailed:
      fail(logger, "Failed to create temp file", got.error, "failed to create temp file");
    case Fetched::Outcome::Failed:
    case Fetched::Outcome::TooLarge:
      fail(logger, "Failed to download update", got.error, "failed to download: " + got.error);
    case Fetched::Outcome::BadStatus:
      throw ReleaseError("download returned HTTP " + std::to_string(got.status));
    case Fetched::Outcome::WriteFailed:
      fail(logger, "Failed to write update file", got.error, "failed to write update");
  }
  return got;
}

// The signature vouches for the download's digest, size and version; the
// version must be one the rolling update would take too.
Release verifiedRelease(const ReleaseInstall& r, const SignatureFile& file, const Fetched& got,
                        const logging::Logger& logger) {
  Release rel;
  try {
    VerifyRelease(r.publicKey, file.version, got.sha256, got.size, file.signature);
    rel = {file.signature, file.version, file.size > 0 ? got.size : 0};
  } catch (const std::exception& e) {
    fail(logger, "Update checksum or signature verification failed", e.what(),
         std::string("checksum verification failed: ") + e.what());
  }
  if (!shouldUpdate(r.ownVersion, rel.version, r.allowDowngrade)) {
    const std::string why = "release " + rel.version + " is not newer than the running version " + r.ownVersion;
    fail(logger, "Update refused", why, why);
  }
  return rel;
}

}  // namespace

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string ReleaseBase() {
  if (const char* v = std::getenv("TORVANE_TEST_DOWNLOAD_BASE"); v && *v) return v;
  return TORVANE_DOWNLOAD_BASE_URL;
}

std::string ReleaseCAFile() {
  const char* v = std::getenv("TORVANE_TEST_DOWNLOAD_CA");
  return v ? v : "";
}

void InstallRelease(const ReleaseInstall& r, const logging::Logger& logger) {
  if (r.url.rfind("https://", 0) != 0)
    fail(logger, "Failed to download update", "refusing a download address that is not https: " + r.url,
         "failed to download: the download address must be https");

  http::Client client;
  // The signature first: it states the release's size, so a release above
  // the cap is refused before a byte of it is written, and the download is
  // held to the size signed.
  const SignatureFile file = fetchSignature(client, r, logger);
  const std::unique_ptr<base::ScratchDir> scratch = scratchBeside(r.target, logger);
  const std::string tmp = scratch->path() + "/varnholt-torvane";
  const Fetched got = downloadRelease(client, r, file, tmp, logger);
  const Release rel = verifiedRelease(r, file, got, logger);
  try {
    Installer(r.target, logger).Install(tmp, rel, Installer::Backup::None);
  } catch (const std::exception& e) {
    fail(logger, "Failed to replace binary", e.what(), std::string("failed to replace binary: ") + e.what());
  }
}

}  // namespace torvane::update
