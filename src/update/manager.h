// The update manager: drives the rolling update on this edge.
//
// Every check_interval seconds it reads the registered edges' versions. On
// the edge with the newest version it publishes the update state and
// offers the update to its peer links; on an older edge it claims its turn
// and, when granted, downloads, verifies (digest, size, release signature,
// trial run) and installs the source's executable, then restarts. The
// restarted node reports the success itself: it finds itself listed and
// unreported in a live state for its own version.
//
// A peer's "update_available" offer only starts a check at once; nothing
// is installed without a claimed slot. One node-wide lock (NodeUpdateLock)
// serialises every update of the executable, whoever asks for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "config/config.h"
#include "log/logger.h"
#include "update/applier.h"
#include "update/coordinator.h"
#include "update/downloader.h"

namespace torvane::redis {
class RedisClient;
}
namespace torvane::peer {
class Manager;
struct Message;
}  // namespace torvane::peer

namespace torvane::update {

class Server;

// Held (try_lock) by whatever replaces the executable.
std::mutex& NodeUpdateLock();  // serialises whole updates; guards no member

struct ManagerOptions {
  std::string edgeName;
  std::string version;
  int64_t apiPort = 0;
  std::string publicAddr;  // edge.public_addr, the offered address without a registry host
  // The live update section, read at each use.
  std::function<config::UpdateConfig()> settings;
  // How long one update may take, download to restart; past it the update
  // is abandoned, reported as failed and its slot released.
  std::chrono::milliseconds updateTimeout = std::chrono::minutes(10);
};

class Manager {
 public:
  Manager(ManagerOptions opts, redis::RedisClient* redis, peer::Manager* peerMgr, Server* server,
          const logging::Logger& logger);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start();
  void Stop();
  void HandleUpdateAvailable(const peer::Message& m);

  // One check, as the loop runs it.
  void checkForUpdates(std::stop_token stop);
  std::map<std::string, std::string> getPeerVersions();

 private:
  void monitorLoop(std::stop_token stop);
  void confirmRestart();
  void reportStaleClaim(const UpdateState& st);
  void maybeInitiateUpdate(const std::map<std::string, std::string>& versions);
  std::string offeredAddr();
  void performUpdate(const UpdateState& st, std::stop_token stop);
  std::string registryHost(const std::string& edge);

  ManagerOptions opts_;
  redis::RedisClient* redis_;
  peer::Manager* peerMgr_;
  Server* server_;
  logging::Logger logger_;
  Downloader downloader_;
  Applier applier_;
  Coordinator coord_;
  base::Mutex wakeMu_;
  std::condition_variable_any wake_;  // the monitor's wake-up, waited on with wakeMu_ (base::CondVarLock)
  bool checkNow_ ABSL_GUARDED_BY(wakeMu_) = false;
  bool confirmed_ = false;
  bool firstCheck_ = true;
  std::jthread loop_;
};

}  // namespace torvane::update
