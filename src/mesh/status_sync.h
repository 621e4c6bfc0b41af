// The mesh's status sync: every 30 s a "status_update" broadcast of this
// node's status when a provider is set, and debug lines for the status and
// sync envelopes other members send. (The peer links' state sync, which
// hands baselines, rules and the like to other edges, is peer::SyncCoordinator.)
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "log/logger.h"
#include "mesh/message.h"

namespace torvane::mesh {

class Node;

using StatusUpdateProvider = std::function<std::optional<StatusUpdatePayload>()>;

class StatusSyncManager {
 public:
  static constexpr auto kInterval = std::chrono::seconds(30);

  StatusSyncManager(Node& node, logging::Logger logger);
  ~StatusSyncManager();

  void SetStatusProvider(StatusUpdateProvider provider) ABSL_LOCKS_EXCLUDED(mu_);
  void Start();
  void Stop();
  // One round of the status task (tests call it directly).
  void BroadcastStatus() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  Node& node_;
  logging::Logger logger_;
  base::Mutex mu_;
  StatusUpdateProvider provider_ ABSL_GUARDED_BY(mu_);
  std::jthread task_;
};

}  // namespace torvane::mesh
