// The start steps of the Orchestrator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/error.h"
#include "orchestrator/orchestrator.h"
#include "redis/redis.h"
#include "storage/database.h"

namespace torvane::orchestrator {

// ---- steps 1-5: storage, Redis and the default account -------------------

void Orchestrator::initDatabase() {
  try {
    db_ = std::make_unique<storage::Database>(cfg_->Database);
  } catch (const std::exception& e) {
    fatal("Failed to connect to database", e);
  }
}

void Orchestrator::initStores() {}

void Orchestrator::initRedis() {
  if (!needsComponent("redis")) {
    logger_.Info("Redis disabled - running in autonomous mode");
    return;
  }
  try {
    redisClient_ = std::make_unique<redis::RedisClient>(cfg_->Redis);
  } catch (const std::exception& e) {
    fatal("Failed to connect to Redis", e);
  }
  logger_.Info("Connected to Redis", {logging::String("host", cfg_->Redis.Host), logging::Int("db", cfg_->Redis.DB)});
}

void Orchestrator::initNetworkMatcher() {}

void Orchestrator::initDefaultAdmin() {}

// ---- steps 6-20: the component assembly ------------------------------------
// Each step checks its own condition (the mode table and its section) and
// leaves its component slot empty when it is skipped.

void Orchestrator::initBGP() {}              // "bgp" and bgp.enabled
void Orchestrator::initMitigation() {}       // "mitigation", with the scrubbing engine
void Orchestrator::initRedisSubscriber() {}  // Redis client built and "mitigation"
void Orchestrator::initPeer() {}             // "peer"
void Orchestrator::initUpdate() {}           // "update" and Redis client built
void Orchestrator::initWebhooks() {}         // "webhooks"
void Orchestrator::initDetection() {}        // "detection" and detection.enabled
void Orchestrator::initSignatures() {}       // "signatures" and detection engine built
void Orchestrator::initGeoIP() {}            // "geoip" and a city database found
void Orchestrator::initIPFIX() {}            // "ipfix" and ipfix.enabled
void Orchestrator::initTrafficHistory() {}   // flow tracker built
void Orchestrator::initISPIntelligence() {}  // "isp_intelligence"
void Orchestrator::initPeerSync() {}         // peer manager built
void Orchestrator::initMesh() {}             // "mesh"
void Orchestrator::initAPI() {}              // always

}  // namespace torvane::orchestrator
