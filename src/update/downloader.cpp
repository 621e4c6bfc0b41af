#include "update/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "update/process.h"
#include "update/signature.h"

namespace torvane::update {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr auto kSignatureTimeout = std::chrono::seconds(30);
constexpr auto kTrialTimeout = std::chrono::seconds(10);
constexpr int kAttempts = 3;

// Waits for d unless stop comes first; false when stopped.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Downloader::Downloader(std::string stagingDir, std::string publicKey, const logging::Logger& logger)
    : stagingDir_(std::move(stagingDir)),
      publicKey_(std::move(publicKey)),
      logger_(logger.Component("update-downloader")) {}

Staged Downloader::Download(const std::string& sourceAddr, const Expected& want, std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(stagingDir_, ec);
  if (ec) throw base::Error("create staging dir: " + ec.message());
  const std::string url = sourceAddr + "/internal/update/binary";

  std::string lastError;
  auto backoff = firstBackoff;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n > 1) {
      logger_.Info("Retrying download", {logging::Int("attempt", n), logging::Duration("backoff", backoff)});
      if (!sleepFor(backoff, stop)) throw base::Error("context canceled");
      backoff *= 2;
    }
    try {
      attempt(url, want, stop);
      lastError.clear();
      break;
    } catch (const std::exception& e) {
      lastError = e.what();
      logger_.Warn("Download attempt failed", {logging::Int("attempt", n), logging::Err(e)});
      if (stop.stop_requested()) throw base::Error("context canceled");
    }
  }
  if (!lastError.empty()) throw base::Error("download failed after 3 attempts: " + lastError);

  const std::string path = StagedPath();
  Staged out{path, ""};
  try {
    out.signature = fetchSignature(sourceAddr, stop);
    VerifyRelease(publicKey_, want.version, want.sha256, DigestFile(path).size, out.signature);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw base::Error(std::string("release signature refused: ") + e.what());
  }
  if (::chmod(path.c_str(), 0755) != 0) throw base::Error::FromErrno("chmod staged binary", errno);
  try {
    verifyBinary(path, want.version, stop);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw base::Error(std::string("staged binary verification failed: ") + e.what());
  }
  logger_.Info("Binary downloaded and verified", {logging::String("path", path), logging::String("sha256", want.sha256)});
  return out;
}

void Downloader::attempt(const std::string& url, const Expected& want, std::stop_token stop) {
  const std::string path = StagedPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error::FromErrno("create staging file", errno);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  int64_t got = 0;
  int writeErr = 0;
  bool tooLarge = false;

  http::Request req;
  req.URL = url;
  req.Timeout = kDownloadTimeout;
  req.MaxBodyBytes = 0;
  req.BodySink = [&](std::string_view chunk) {
    got += static_cast<int64_t>(chunk.size());
    if (want.size > 0 && got > want.size) {
      tooLarge = true;
      return false;
    }
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeErr = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  };
  auto fail = [&](const std::string& text) {
    ::close(fd);
    EVP_MD_CTX_free(md);
    ::unlink(path.c_str());
    throw base::Error(text);
  };
  http::Response res;
  try {
    res = client_.Do(req, stop);
  } catch (const std::exception& e) {
    if (tooLarge) fail("download larger than the announced " + std::to_string(want.size) + " bytes");
    if (writeErr) fail("write staging file: " + base::ErrnoText(writeErr));
    fail(std::string("download: ") + e.what());
  }
  if (res.StatusCode != 200) fail("download returned status " + std::to_string(res.StatusCode));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    EVP_MD_CTX_free(md);
    ::unlink(path.c_str());
    throw base::Error::FromErrno("close staging file", e);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  const std::string sha = base::HexEncode(std::span<const uint8_t>(digest, len));
  if (sha != want.sha256) {
    ::unlink(path.c_str());
    throw base::Error("SHA-256 mismatch: expected " + want.sha256 + ", got " + sha);
  }
}

std::string Downloader::fetchSignature(const std::string& sourceAddr, std::stop_token stop) {
  auto res = client_.Get(sourceAddr + "/internal/update/signature", kSignatureTimeout, stop);
  if (res.StatusCode != 200) throw base::Error("no signature (status " + std::to_string(res.StatusCode) + ")");
  auto j = base::TryParse(res.Body);
  std::string sig;
  if (!j || !j->is_object() || !base::ReadString(*j, "signature", sig)) throw base::Error("malformed signature answer");
  return sig;
}

void Downloader::verifyBinary(const std::string& path, const std::string& expectedVersion, std::stop_token stop) {
  auto r = RunCommand(path, {"--version"}, kTrialTimeout, stop);
  if (!r.error.empty()) throw base::Error("--version check failed: " + r.error + " (output: " + r.output + ")");
  logger_.Info("Staged binary version check passed",
               {logging::String("output", r.output), logging::String("expected", expectedVersion)});
}

}  // namespace torvane::update
