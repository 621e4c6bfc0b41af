// Fetching a newer executable from another edge's executable server into
// the staging directory and proving it before anything is installed: the
// SHA-256 must match the offer, the size must pass neither the offer nor a
// fixed cap, the release signature (fetched beside the executable) must
// verify with the node's public key, and the file must run with "--version".
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "http/client.h"
#include "log/logger.h"

namespace torvane::update {

// No executable of this node comes near it (a sanitizer build is about
// 330 MB), whatever an offer announces.
inline constexpr int64_t kMaxExecutableBytes = int64_t{512} << 20;

struct Expected {
  std::string version;
  std::string sha256;  // lowercase hex, compared exactly
  int64_t size = 0;    // the announced size; 0 or more than the cap: the cap
};

// One GET streamed into a new file at path, digested on the way. Anything
// but Ok leaves no file behind.
struct Fetched {
  enum class Outcome { Ok, CreateFailed, Failed, BadStatus, WriteFailed, TooLarge };
  Outcome outcome = Outcome::Ok;
  long status = 0;
  std::string error;   // the cause, for every outcome but Ok and BadStatus
  std::string sha256;  // lowercase hex of what was written
  int64_t size = 0;
};
struct FetchOptions {
  std::chrono::milliseconds timeout{0};
  int64_t maxBytes = kMaxExecutableBytes;
  std::string caFile;  // see http::Request::CAFile
};
Fetched FetchToFile(const http::Client& client, const std::string& url, const std::string& path,
                    const FetchOptions& opts, std::stop_token stop = {});

struct Staged {
  std::string path;
  std::string signature;  // base64, verified
};

class Downloader {
 public:
  Downloader(std::string stagingDir, std::string publicKey, const logging::Logger& logger);

  // sourceAddr is the base address "http://host:port" of the source's API
  // listener. Throws base::Error naming the step that failed; a refused
  // file is removed from the staging directory. A failed attempt is tried
  // again, but not one refused for its size: an offer above the cap is
  // refused before any download, and a download cut off at its bound ends
  // the update.
  Staged Download(const std::string& sourceAddr, const Expected& want, std::stop_token stop = {});

  std::string StagedPath() const { return stagingDir_ + "/varnholt-torvane.staged"; }

  // The waits before the second and third attempt (tests shorten them).
  std::chrono::milliseconds firstBackoff{2000};
  // The most any download may bring (tests lower it).
  int64_t maxBytes = kMaxExecutableBytes;

 private:
  void attempt(const std::string& url, const Expected& want, std::stop_token stop);
  std::string fetchSignature(const std::string& sourceAddr, std::stop_token stop);
  void verifyBinary(const std::string& path, const std::string& expectedVersion, std::stop_token stop);

  std::string stagingDir_;
  std::string publicKey_;
  logging::Logger logger_;
  http::Client client_;
};

}  // namespace torvane::update
