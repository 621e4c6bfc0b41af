#include "redis/publisher.h"

#include "base/periodic.h"
#include "base/time.h"
#include "redis/redis.h"

namespace torvane::redis {

Publisher::Publisher(RedisClient& client, logging::Logger logger, std::string edgeName, std::string region,
                     std::string version, int64_t peerPort, std::string_view publicAddr, base::Clock& clock,
                     PublisherTiming timing)
    : client_(client),
      logger_(std::move(logger)),
      edgeName_(std::move(edgeName)),
      region_(std::move(region)),
      version_(std::move(version)),
      peerPort_(peerPort),
      publicHost_(PublicHost(publicAddr)),
      clock_(clock),
      timing_(timing),
      started_(clock.SteadyNow()) {}

Publisher::~Publisher() { Stop(); }

void Publisher::SetStatusProviders(std::function<int64_t()> activeBlocks, std::function<bool()> routerConnected) {
  activeBlocks_ = std::move(activeBlocks);
  routerConnected_ = std::move(routerConnected);
}

void Publisher::Start() {
  registerPeer();
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Publisher::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

PeerInfo Publisher::peerInfo() const {
  return PeerInfo{publicHost_, peerPort_, region_, base::UnixSeconds(clock_.Now())};
}

EdgeStatus Publisher::status() const {
  EdgeStatus s;
  s.Name = edgeName_;
  s.Region = region_;
  s.Online = true;
  s.ActiveBlocks = activeBlocks_ ? activeBlocks_() : 0;
  s.RouterConnected = routerConnected_ ? routerConnected_() : false;
  s.Uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - started_).count();
  s.Version = version_;
  s.LastSeen = base::UnixSeconds(clock_.Now());
  return s;
}

void Publisher::registerPeer() {
  std::string value;
  try {
    value = base::Dump(ToJson(peerInfo()));
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal peer info", {logging::Err(e)});
    return;
  }
  try {
    client_.HSet(kDefaultTimeout, kPeersHash, edgeName_, value);
  } catch (const std::exception& e) {
    logger_.Error("Failed to register peer in Redis", {logging::Err(e)});
  }
}

void Publisher::publishStatus() {
  std::string value;
  try {
    value = base::Dump(ToJson(status()));
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal status", {logging::Err(e)});
    return;
  }
  try {
    client_.Set(kDefaultTimeout, std::string(kStatusKeyPrefix) + edgeName_, value, timing_.StatusExpiry);
  } catch (const std::exception& e) {
    logger_.Error("Failed to publish status to Redis", {logging::Err(e)});
  }
}

void Publisher::refreshPeer() {
  try {
    client_.HSet(kDefaultTimeout, kPeersHash, edgeName_, base::Dump(ToJson(peerInfo())));
  } catch (const std::exception&) {
    // Deliberately without a line: the status write just before logs
    // "Failed to publish status to Redis" when Redis is in trouble, so one
    // line per period says it once; and the next period writes the entry
    // whole again, so nothing is left to recover.
  }
}

void Publisher::run(std::stop_token stop) {
  base::RunEvery(std::move(stop), timing_.Period, [this] {
    publishStatus();
    refreshPeer();
  });
}

}  // namespace torvane::redis
