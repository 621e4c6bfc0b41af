// Makes this edge known to the others through Redis.
//
// Start writes the edge's registry entry (field <edge name> of the hash
// "peers") once and then, every period (10 s, the first one period after
// Start), writes the status record "status:<edge name>" with an expiry of
// 30 s and refreshes the registry entry. The entry outlives the node; the
// status record disappears 30 s after the last write. Redis failures are
// logged (the registry refresh stays quiet) and the next period tries again.
//
// The status probes run on the publish task; they must be safe to call from
// it and must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "log/logger.h"
#include "redis/records.h"

namespace torvane::redis {

class RedisClient;

struct PublisherTiming {
  std::chrono::milliseconds Period = std::chrono::seconds(10);
  std::chrono::milliseconds StatusExpiry = std::chrono::seconds(30);
};

class Publisher {
 public:
  // Records the start time; starts nothing. publicAddr is edge.public_addr,
  // whose host part goes into the registry entry.
  Publisher(RedisClient& client, logging::Logger logger, std::string edgeName, std::string region, std::string version,
            int64_t peerPort, std::string_view publicAddr, base::Clock& clock = base::SystemClock::Instance(),
            PublisherTiming timing = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Set before Start. A missing probe reports 0 or false.
  void SetStatusProviders(std::function<int64_t()> activeBlocks, std::function<bool()> routerConnected);

  // Writes the registry entry, then starts the publish task.
  void Start();
  // Ends the publish task and waits for it. The registry entry stays.
  void Stop();

  // The work of one period, and the start's registration; the task calls
  // them, tests may call them directly.
  void registerPeer();
  void publishStatus();
  void refreshPeer();

  PeerInfo peerInfo() const;
  EdgeStatus status() const;
  const std::string& publicHost() const { return publicHost_; }

 private:
  void run(std::stop_token stop);

  RedisClient& client_;
  logging::Logger logger_;
  const std::string edgeName_;
  const std::string region_;
  const std::string version_;
  const int64_t peerPort_;
  const std::string publicHost_;
  base::Clock& clock_;
  const PublisherTiming timing_;
  const base::SteadyTime started_;
  std::function<int64_t()> activeBlocks_;
  std::function<bool()> routerConnected_;
  std::jthread task_;
};

}  // namespace torvane::redis
