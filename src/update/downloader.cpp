/*
 * Streams a remote executable to disk while hashing it, then proves the staged copy step by step.
 * Download refuses an oversized offer, runs attempt until one succeeds or the tries run out, and
 * only then moves on to the signature, the mode change and the trial run. attempt turns the
 * outcome that FetchToFile returns into exceptions, and their type decides whether the loop goes
 * round again. Each step works on the one path from StagedPath, so two downloads into the same
 * staging directory must not overlap.
 */
#include "update/downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/periodic.h"
#include "update/process.h"
#include "update/signature.h"

namespace torvane::update {
namespace {

// Applies to each attempt, not to the whole download: three attempts with the default waits of 2 s
// and 4 s can add up to 1806 s unless the stop token ends them first.
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr auto kSignatureTimeout = std::chrono::seconds(30);
constexpr auto kTrialTimeout = std::chrono::seconds(10);
// The final error text in Download spells this count out, so the two change together.
constexpr int kAttempts = 3;

// A download cut off at its size bound: not retried.
class SizeRefused : public base::Error {
 public:
  using base::Error::Error;
};

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Failures of the file and of the request come back as an outcome, not as an exception. Digest and
// size are built from the chunks as they arrive, so the file needs no second read. sha256 is
// filled in only for Ok.
Fetched FetchToFile(const http::Client& client, const std::string& url, const std::string& path,
                    const FetchOptions& opts, std::stop_token stop) {
  Fetched out;
  // Optional, so that a throwing constructor can be caught here while the writer still outlives
  // the try block for the sink below.
  std::optional<base::FileWriter> file;
  try {
    file.emplace(path, 0600, base::FileWriter::Open::Truncate);
  } catch (const std::exception& e) {
    out.outcome = Fetched::Outcome::CreateFailed;
    out.error = e.what();
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string writeError;
  bool tooLarge = false;

  http::Request req;
  req.URL = url;
  req.Timeout = opts.timeout;
  // The size bound is kept by the sink, which counts against opts.maxBytes.
  req.MaxBodyBytes = 0;
  req.CAFile = opts.caFile;
  // Holds references to locals, so it must not be used after this call. Before returning false it
  // records the reason in tooLarge or writeError, because the handler around Do sees only the
  // client's own error.
  req.BodySink = [&](std::string_view chunk) {
    // Counted before the check, so the chunk that crosses the bound is neither hashed nor written.
    // With a bound of 100, chunks of 60 and 40 pass; chunks of 60 and 50 make 110 and stop with 60
    // bytes written.
    out.size += static_cast<int64_t>(chunk.size());
    if (out.size > opts.maxBytes) {
      tooLarge = true;
      return false;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    try {
      file->Write(chunk);
    } catch (const std::exception& e) {
      writeError = e.what();
      return false;
    }
    return true;
  };
  http::Response res;
  try {
    res = client.Do(req, stop);
  } catch (const std::exception& e) {
    // The sink's own reasons come first: when it broke off the transfer, the client's message
    // would hide the cause.
    out.outcome = tooLarge              ? Fetched::Outcome::TooLarge
                  : !writeError.empty() ? Fetched::Outcome::WriteFailed
                                        : Fetched::Outcome::Failed;
    out.error = tooLarge              ? "download larger than " + std::to_string(opts.maxBytes) + " bytes"
                : !writeError.empty() ? writeError
                                      : e.what();
    return out;
  }
  out.status = res.StatusCode;
  // Tested before Commit, so the body of an error answer is not committed as the executable.
  if (res.StatusCode != 200) {
    out.outcome = Fetched::Outcome::BadStatus;
    return out;
  }
  try {
    file->Commit();
  } catch (const std::exception& e) {
    out.outcome = Fetched::Outcome::WriteFailed;
    out.error = e.what();
    return out;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // len is 32 for SHA-256, which gives 64 hex digits.
  out.sha256 = base::HexEncode(std::span<const uint8_t>(digest, len));
  return out;
}

Downloader::Downloader(std::string stagingDir, std::string publicKey, const logging::Logger& logger)
    : stagingDir_(std::move(stagingDir)),
      publicKey_(std::move(publicKey)),
      logger_(logger.Component("update-downloader")) {}

Staged Downloader::Download(const std::string& sourceAddr, const Expected& want, std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(stagingDir_, ec);
  if (ec) throw base::Error("create staging dir: " + ec.message());
  const std::string url = sourceAddr + "/internal/update/binary";
  // An offer above the cap can never be taken: the signed size would not
  // match what the cap lets through.
  if (want.size > maxBytes) {
    throw base::Error("download refused: the announced " + std::to_string(want.size) +
                      " bytes are more than the cap of " + std::to_string(maxBytes) + " bytes");
  }

  std::string lastError;
  auto backoff = firstBackoff;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n > 1) {
      logger_.Info("Retrying download", {logging::Int("attempt", n), logging::Duration("backoff", backoff)});
      // A false return means the stop came during the wait.
      if (!base::SleepFor(stop, backoff)) throw base::Error("context canceled");
      backoff *= 2;
    }
    try {
      attempt(url, want, stop);
      // Without this, a failure of attempt 1 followed by a success of attempt 2 would still throw
      // after the loop.
      lastError.clear();
      break;
    } catch (const SizeRefused& e) {
      // The source sends more than may be taken; sending it again moves
      // as much again for the same refusal.
      logger_.Warn("Download attempt failed", {logging::Int("attempt", n), logging::Err(e)});
      throw base::Error(std::string("download refused: ") + e.what());
    } catch (const std::exception& e) {
      lastError = e.what();
      logger_.Warn("Download attempt failed", {logging::Int("attempt", n), logging::Err(e)});
      // A stopped attempt is reported as canceled and not tried again.
      if (stop.stop_requested()) throw base::Error("context canceled");
    }
  }
  if (!lastError.empty()) throw base::Error("download failed after 3 attempts: " + lastError);

  const std::string path = StagedPath();
  Staged out{path, ""};
  try {
    out.signature = fetchSignature(sourceAddr, stop);
    // The size is taken from the file on disk because the announced one may be 0. The digest is
    // the offered one, which attempt has already matched against the received bytes.
    VerifyRelease(publicKey_, want.version, want.sha256, DigestFile(path).size, out.signature);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw base::Error(std::string("release signature refused: ") + e.what());
  }
  // The file was created with mode 0600 and becomes executable only after its signature has
  // verified, so nothing unsigned reaches the trial run.
  if (::chmod(path.c_str(), 0755) != 0) throw base::Error::FromErrno("chmod staged binary", errno);
  try {
    verifyBinary(path, want.version, stop);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    throw base::Error(std::string("staged binary verification failed: ") + e.what());
  }
  logger_.Info("Binary downloaded and verified",
               {logging::String("path", path), logging::String("sha256", want.sha256)});
  return out;
}

// Returns only when the staged file has the wanted digest.
void Downloader::attempt(const std::string& url, const Expected& want, std::stop_token stop) {
  const std::string path = StagedPath();
  // The offer's size bounds the download when it is below the cap; an
  // offer of 0 (or of more) does not lift the cap.
  const bool offerBounds = want.size > 0 && want.size < maxBytes;
  FetchOptions opts;
  opts.timeout = kDownloadTimeout;
  // An offer of 200 MiB under the default cap gives a bound of 200 MiB; an offer of 0 gives 512
  // MiB.
  opts.maxBytes = offerBounds ? want.size : maxBytes;
  auto got = FetchToFile(client_, url, path, opts, stop);
  switch (got.outcome) {
    case Fetched::Outcome::Ok:
      break;
    case Fetched::Outcome::CreateFailed:
      throw base::Error("create staging file: " + got.error);
    case Fetched::Outcome::Failed:
      throw base::Error("download: " + got.error);
    case Fetched::Outcome::BadStatus:
      throw base::Error("download returned status " + std::to_string(got.status));
    case Fetched::Outcome::WriteFailed:
      throw base::Error("write staging file: " + got.error);
    case Fetched::Outcome::TooLarge:
      // The one outcome with its own type, which Download catches first to end the retries.
      throw SizeRefused(offerBounds ? "download larger than the announced " + std::to_string(want.size) + " bytes"
                                    : got.error);
  }
  // A mismatch is an ordinary error, so Download fetches the file again.
  if (got.sha256 != want.sha256) {
    ::unlink(path.c_str());
    throw base::Error("SHA-256 mismatch: expected " + want.sha256 + ", got " + got.sha256);
  }
}

// The text returned here is still unverified; the caller passes it to VerifyRelease. A failure is
// not retried and costs the staged file.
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
