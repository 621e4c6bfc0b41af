// The executable server: lets other edges fetch this node's executable,
// its metadata and its release signature under the API's "/internal" group.
//
// Only edges of the Redis registry are served, matched by the IP literal
// of their registry "host" against the connection's peer address; a
// forwarded-for header is never read, and loopback gets nothing by being
// loopback. A failed registry read refuses. The file served is the path
// fixed at start; its metadata is computed once, on first use, and kept
// for the life of the process (a later install does not change what this
// process announces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::redis {
class RedisClient;
}

namespace torvane::update {

struct BinaryMetadata {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
};

class Server {
 public:
  Server(std::string binaryPath, std::string version, redis::RedisClient* redis, const logging::Logger& logger);

  // GET update/binary, update/metadata and update/signature on the group.
  void RegisterRoutes(http::RouterGroup& group);

  // Throws "open binary: ...", "hash binary: ..." when the file cannot be read.
  BinaryMetadata GetMetadata() ABSL_LOCKS_EXCLUDED(mu_);

  const std::string& BinaryPath() const { return binaryPath_; }

  // Whether the peer address belongs to a registered edge.
  bool isKnownPeer(const std::string& clientIP);

 private:
  void serveBinary(http::Context& c);
  void serveMetadata(http::Context& c);
  void serveSignature(http::Context& c);
  bool admit(http::Context& c);

  std::string binaryPath_;
  std::string version_;
  redis::RedisClient* redis_;
  logging::Logger logger_;
  base::Mutex mu_;  // held while the metadata is computed, so it is computed once
  std::optional<BinaryMetadata> cachedMeta_ ABSL_GUARDED_BY(mu_);
};

base::Json ToJson(const BinaryMetadata& m);

}  // namespace torvane::update
