// The start step of the gossip mesh, its stop, and the sensor's handler of
// mitigation orders that arrive over the mesh.
#include "mesh/adapter.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mesh/status_sync.h"
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "storage/global_attacks_db.h"

namespace torvane::orchestrator {
namespace {

// The mesh's side of the attack callbacks.
class MeshAnnouncer final : public AttackAnnouncer {
 public:
  explicit MeshAnnouncer(std::unique_ptr<mesh::DetectionAdapter> adapter) : adapter_(std::move(adapter)) {}
  void AttackDetected(const models::Attack& a) override { adapter_->BroadcastAttackDetected(a); }
  void AttackUpdated(const models::Attack& a) override { adapter_->BroadcastAttackUpdated(a); }
  void AttackEnded(const models::Attack& a) override { adapter_->BroadcastAttackEnded(a); }

 private:
  std::unique_ptr<mesh::DetectionAdapter> adapter_;
};

}  // namespace

// Runs late in Start, because it reads what earlier steps built: the detection engine decides
// whether attacks are announced, and the mitigator whether orders are accepted. A mesh that cannot
// start is logged and the node carries on without it, whereas a controller that cannot create its
// global attacks table ends the process.
void Orchestrator::initMesh() {
  if (!needsComponent("mesh")) return;
  // Any mode other than sensor or controller takes the standalone role.
  const std::string role = mode_ == "sensor"       ? mesh::RoleSensor
                           : mode_ == "controller" ? mesh::RoleController
                                                   : mesh::RoleStandalone;
  cluster_.mesh.meshNode = std::make_unique<mesh::Node>(cfg_->Edge.Name, role, cfg_->Mesh, logger_, clock_);
  try {
    cluster_.mesh.meshNode->Start();
  } catch (const std::exception& e) {
    logger_.Error("Failed to start mesh node", {logging::Err(e)});
    cluster_.mesh.started = false;
    // The announcer, correlator and status sync stay null, which stopMesh and the attack callbacks
    // must allow for.
    return;
  }
  // Set before the steps below, since fatal() runs the stop sequence and stopMesh stops the node
  // only when this is true.
  cluster_.mesh.started = true;

  if (detection_.detectionEngine) {
    auto adapter = std::make_unique<mesh::DetectionAdapter>(*cluster_.mesh.meshNode, cfg_->Edge.Name, cfg_->Edge.Region,
                                                            logger_, clock_);
    // Detection may already be calling back from its own tasks, so the finished announcer is
    // published in one atomic store.
    cluster_.mesh.announcer.store(std::make_shared<MeshAnnouncer>(std::move(adapter)));
  }
  if (mode_ == "controller") {
    storage_.globalAttackStore = std::make_unique<storage::GlobalAttackDBStore>(*storage_.db);
    try {
      storage_.globalAttackStore->EnsureTable();
    } catch (const std::exception& e) {
      fatal("Failed to create global attacks table", e);
    }
    // The correlator gets a bare pointer to the store; storage_ is declared before cluster_, so
    // the store is destroyed after it.
    cluster_.mesh.attackCorrelator = std::make_unique<mesh::AttackCorrelator>(
        *cluster_.mesh.meshNode, storage_.globalAttackStore.get(), logger_, clock_);
  }
  cluster_.mesh.statusSync = std::make_unique<mesh::StatusSyncManager>(*cluster_.mesh.meshNode, logger_);
  cluster_.mesh.statusSync->Start();
  if (mode_ == "sensor" && mitigation_.mitigator) {
    cluster_.mesh.meshNode->RegisterHandler(mesh::MessageTypeMitigationCommand,
                                            [this](const mesh::MeshMessage& m) { mitigationCommandHandler(m); });
  }
}

void Orchestrator::stopMesh() {
  // Status sync works through the node, so it ends first.
  if (cluster_.mesh.statusSync) cluster_.mesh.statusSync->Stop();
  // Detection may still call back until it stops: it finds no announcer.
  cluster_.mesh.announcer.store(nullptr);
  if (cluster_.mesh.meshNode && cluster_.mesh.started) cluster_.mesh.meshNode->Stop();
}

void Orchestrator::mitigationCommandHandler(const mesh::MeshMessage& msg) {
  auto cmd = mesh::MitigationCommandPayload::FromJson(msg.Payload);
  if (!cmd) {
    logger_.Error("Failed to decode mitigation command", {logging::Err("payload is not a mitigation command")});
    return;
  }
  // The same checks as every other channel's orders (unicast target,
  // bounded sources, another party's mitigation left in place). The engine
  // logs its own failures; the order's sender is not told.
  MitigationOrder order{"mesh", cmd->Action, cmd->TargetIP, cmd->Mode, cmd->SourceIPs, "mesh:" + cmd->RequestID};
  // Any other action falls through without effect or log line. Exceptions end here instead of
  // reaching the mesh node that called the handler.
  try {
    if (cmd->Action == "block") {
      executeBlockOrder(order);
    } else if (cmd->Action == "unblock") {
      // With request id "r7" the order carries "mesh:r7" and the removal reason reads
      // "unblock:mesh:r7".
      executeUnblockOrder(order, "unblock:mesh:" + cmd->RequestID);
    }
  } catch (const std::exception& e) {
    logger_.Debug("Mesh mitigation command failed",
                  {logging::String("action", cmd->Action), logging::String("ip", cmd->TargetIP), logging::Err(e)});
  }
}

}  // namespace torvane::orchestrator
