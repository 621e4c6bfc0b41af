#include "update/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "netutil/cidr.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "update/signature.h"

namespace torvane::update {
namespace {

constexpr auto kRegistryTimeout = std::chrono::seconds(5);

// The whole file, read through one descriptor so size and bytes agree.
std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Json ToJson(const BinaryMetadata& m) {
  base::Json j;
  j["version"] = m.Version;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  return j;
}

Server::Server(std::string binaryPath, std::string version, redis::RedisClient* redis, const logging::Logger& logger)
    : binaryPath_(std::move(binaryPath)),
      version_(std::move(version)),
      redis_(redis),
      logger_(logger.Component("update-server")) {}

void Server::RegisterRoutes(http::RouterGroup& group) {
  group.Get("/update/binary", [this](http::Context& c) { serveBinary(c); });
  group.Get("/update/metadata", [this](http::Context& c) { serveMetadata(c); });
  group.Get("/update/signature", [this](http::Context& c) { serveSignature(c); });
}

BinaryMetadata Server::GetMetadata() {
  base::MutexLock lock(&mu_);
  if (cachedMeta_) return *cachedMeta_;
  FileDigest d;
  try {
    d = DigestFile(binaryPath_);
  } catch (const base::Error& e) {
    throw base::Error::Wrap("hash binary", e);
  }
  cachedMeta_ = BinaryMetadata{version_, d.sha256, d.size};
  return *cachedMeta_;
}

bool Server::isKnownPeer(const std::string& clientIP) {
  auto client = netutil::Addr::Parse(clientIP);
  if (!client) return false;
  std::map<std::string, std::string> peers;
  try {
    peers = redis_->HGetAll(kRegistryTimeout, "peers");
  } catch (const std::exception& e) {
    logger_.Warn("Failed to fetch peers from Redis for verification", {logging::Err(e)});
    return false;
  }
  for (const auto& [name, value] : peers) {
    auto info = redis::PeerInfoFromJson(value);
    if (!info) continue;
    auto host = netutil::Addr::Parse(info->Host);
    if (host && *host == *client) return true;
  }
  logger_.Warn("Rejected update request from unknown peer", {logging::String("ip", clientIP)});
  return false;
}

bool Server::admit(http::Context& c) {
  if (isKnownPeer(c.ClientIP())) return true;
  c.AbortWithError(403, "unknown peer");
  return false;
}

void Server::serveBinary(http::Context& c) {
  if (!admit(c)) return;
  auto body = readWhole(binaryPath_);
  if (!body) {
    c.String(404, "404 page not found");
    return;
  }
  c.Data(200, "application/octet-stream", std::move(*body));
}

void Server::serveMetadata(http::Context& c) {
  if (!admit(c)) return;
  try {
    c.JSON(200, ToJson(GetMetadata()));
  } catch (const std::exception& e) {
    logger_.Error("Failed to compute metadata", {logging::Err(e)});
    c.AbortWithError(500, "failed to compute metadata");
  }
}

void Server::serveSignature(http::Context& c) {
  if (!admit(c)) return;
  try {
    base::Json j;
    j["signature"] = ReadSignatureFile(binaryPath_);
    c.JSON(200, j);
  } catch (const std::exception& e) {
    logger_.Warn("No release signature beside the served binary", {logging::Err(e)});
    c.AbortWithError(404, "no signature");
  }
}

}  // namespace torvane::update
