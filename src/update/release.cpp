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

  const std::string dir = std::filesystem::path(r.target).parent_path().string();
  std::unique_ptr<base::ScratchDir> scratch;
  try {
    scratch = std::make_unique<base::ScratchDir>(dir.empty() ? "." : dir, "edge-update-");
  } catch (const std::exception& e) {
    fail(logger, "Failed to create temp file", e.what(), "failed to create temp file");
  }
  const std::string tmp = scratch->path() + "/varnholt-torvane";

  http::Client client;
  FetchOptions opts;
  opts.timeout = kDownloadTimeout;
  opts.caFile = r.caFile;
  auto got = FetchToFile(client, r.url, tmp, opts);
  switch (got.outcome) {
    case Fetched::Outcome::Ok:
      break;
    case Fetched::Outcome::CreateFailed:
      fail(logger, "Failed to create temp file", got.error, "failed to create temp file");
    case Fetched::Outcome::Failed:
      fail(logger, "Failed to download update", got.error, "failed to download: " + got.error);
    case Fetched::Outcome::BadStatus:
      throw ReleaseError("download returned HTTP " + std::to_string(got.status));
    case Fetched::Outcome::WriteFailed:
    case Fetched::Outcome::TooLarge:
      fail(logger, "Failed to write update file", got.error, "failed to write update");
  }

  // The signature beside the download vouches for its digest, size and
  // version.
  Release rel;
  try {
    http::Request req;
    req.URL = r.url + ".sig";
    req.Timeout = kSignatureTimeout;
    req.MaxBodyBytes = kMaxSignatureBytes;
    req.CAFile = r.caFile;
    auto res = client.Do(req);
    if (res.StatusCode != 200) throw base::Error("signature download returned HTTP " + std::to_string(res.StatusCode));
    auto file = ParseSignatureText(res.Body);
    if (file.version.empty()) throw base::Error("the signature names no version");
    VerifyRelease(r.publicKey, file.version, got.sha256, got.size, file.signature);
    rel = {file.signature, file.version};
  } catch (const std::exception& e) {
    fail(logger, "Update checksum or signature verification failed", e.what(),
         std::string("checksum verification failed: ") + e.what());
  }
  if (!shouldUpdate(r.ownVersion, rel.version, r.allowDowngrade)) {
    const std::string why = "release " + rel.version + " is not newer than the running version " + r.ownVersion;
    fail(logger, "Update refused", why, why);
  }
  try {
    Installer(r.target, logger).Install(tmp, rel, Installer::Backup::None);
  } catch (const std::exception& e) {
    fail(logger, "Failed to replace binary", e.what(), std::string("failed to replace binary: ") + e.what());
  }
}

}  // namespace torvane::update
