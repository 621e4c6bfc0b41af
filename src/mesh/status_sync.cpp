#include "mesh/status_sync.h"

#include "base/periodic.h"
#include "mesh/node.h"

namespace torvane::mesh {

StatusSyncManager::StatusSyncManager(Node& node, logging::Logger logger)
    : node_(node), logger_(logger.Component("mesh-sync")) {
  auto debugLine = [this](const char* text) {
    return [this, text](const MeshMessage& m) { logger_.Debug(text, {logging::String("origin", m.Origin)}); };
  };
  node_.RegisterHandler(MessageTypeBaselineSync, debugLine("Received baseline sync from peer"));
  node_.RegisterHandler(MessageTypeReputationSync, debugLine("Received reputation sync from peer"));
  node_.RegisterHandler(MessageTypeStatusUpdate, debugLine("Received status update from peer"));
}

StatusSyncManager::~StatusSyncManager() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void StatusSyncManager::SetStatusProvider(StatusUpdateProvider provider) {
  base::MutexLock lk(&mu_);
  provider_ = std::move(provider);
}

void StatusSyncManager::Start() {
  task_ = std::jthread(
      [this](std::stop_token st) { base::RunEvery(std::move(st), kInterval, [this] { BroadcastStatus(); }); });
  logger_.Info("Mesh sync manager started");
}

void StatusSyncManager::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  logger_.Info("Mesh sync manager stopped");
}

void StatusSyncManager::BroadcastStatus() {
  StatusUpdateProvider provider;
  {
    base::MutexLock lk(&mu_);
    provider = provider_;
  }
  if (!provider) return;
  std::optional<StatusUpdatePayload> status;
  try {
    status = provider();
  } catch (const std::exception& e) {
    logger_.Error("Status provider failed", {logging::Err(e)});
    return;
  }
  if (!status) return;
  MeshMessage msg;
  try {
    msg = NewMeshMessage(MessageTypeStatusUpdate, node_.Name(), StatusUpdateToJson(*status));
  } catch (const std::exception& e) {
    logger_.Error("Failed to create status message", {logging::Err(e)});
    return;
  }
  try {
    node_.Broadcast(msg);
  } catch (const std::exception& e) {
    logger_.Debug("Failed to broadcast status", {logging::Err(e)});
  }
}

}  // namespace torvane::mesh
