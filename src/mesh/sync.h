// Carries node status over the mesh: every 30 s a "status_update" broadcast
// when a status provider is set, and debug lines for the status and sync
// envelopes other members send.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "log/logger.h"
#include "mesh/message.h"

namespace torvane::mesh {

class Node;

using StatusProvider = std::function<std::optional<StatusUpdatePayload>()>;

class SyncManager {
 public:
  static constexpr auto kInterval = std::chrono::seconds(30);

  SyncManager(Node& node, logging::Logger logger);
  ~SyncManager();

  void SetStatusProvider(StatusProvider provider);
  void Start();
  void Stop();
  // One round of the sync task (tests call it directly).
  void BroadcastStatus();

 private:
  Node& node_;
  logging::Logger logger_;
  std::mutex mu_;
  StatusProvider provider_;
  std::jthread task_;
};

}  // namespace torvane::mesh
