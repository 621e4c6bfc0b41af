// Fetching a newer executable from another edge's executable server into
// the staging directory and proving it before anything is installed: the
// SHA-256 must match the offer, the size must not pass it, the release
// signature (fetched beside the executable) must verify with the node's
// public key, and the file must run with "--version".
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "http/client.h"
#include "log/logger.h"

namespace torvane::update {

struct Expected {
  std::string version;
  std::string sha256;  // lowercase hex, compared exactly
  int64_t size = 0;    // 0: not bounded beyond the client's own limit
};

struct Staged {
  std::string path;
  std::string signature;  // base64, verified
};

class Downloader {
 public:
  Downloader(std::string stagingDir, std::string publicKey, const logging::Logger& logger);

  // sourceAddr is the base address "http://host:port" of the source's API
  // listener. Throws base::Error naming the step that failed; a refused
  // file is removed from the staging directory.
  Staged Download(const std::string& sourceAddr, const Expected& want, std::stop_token stop = {});

  std::string StagedPath() const { return stagingDir_ + "/varnholt-torvane.staged"; }

  // The waits before the second and third attempt (tests shorten them).
  std::chrono::milliseconds firstBackoff{2000};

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
