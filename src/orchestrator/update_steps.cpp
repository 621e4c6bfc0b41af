// The start step of self-update: the executable server for peers and the
// update manager.
#include <filesystem>

#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "peer/message.h"
#include "update/manager.h"
#include "update/restart.h"
#include "update/server.h"
#include "update/signature.h"

namespace torvane::orchestrator {

// "update" and the Redis client built. Without a release public key the
// node could verify nothing it is offered, so self-update stays off.
void Orchestrator::initUpdate() {
  if (!needsComponent("update") || !cluster_.redis.redisClient) return;
  if (cfg_->Update.PublicKey.empty() || !update::ValidPublicKey(cfg_->Update.PublicKey)) {
    logger_.Warn("Self-update stays off: update.public_key is not set to a valid Ed25519 public key");
    return;
  }
  // The running executable's path, fixed now: after an install renames a
  // new file over it, /proc/self/exe would name the replaced one.
  std::string binary = cfg_->Update.BinaryPath;
  if (binary.empty()) binary = update::ExecutablePath();
  if (binary.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    binary = ec ? "/opt/varnholt-edge/varnholt-torvane" : self.string();
  }
  update_.updateServer = std::make_unique<update::Server>(binary, version_, cluster_.redis.redisClient.get(), logger_);
  update::ManagerOptions opts;
  opts.edgeName = cfg_->Edge.Name;
  opts.version = version_;
  opts.apiPort = cfg_->API.Port;
  opts.publicAddr = cfg_->Edge.PublicAddr;
  opts.settings = [store = store_] { return store->Current()->Update; };
  update_.updateManager =
      std::make_unique<update::Manager>(std::move(opts), cluster_.redis.redisClient.get(),
                                        cluster_.peers.peerManager.get(), update_.updateServer.get(), logger_);
  if (cluster_.peers.peerManager) {
    auto previous = cluster_.peers.peerManager->Handler();
    cluster_.peers.peerManager->SetCommandHandler(
        [mgr = update_.updateManager.get(), previous](const peer::Message& m) {
          if (m.Type == peer::kTypeUpdateAvailable) {
            mgr->HandleUpdateAvailable(m);
          } else if (previous) {
            previous(m);
          }
        });
  }
}

}  // namespace torvane::orchestrator
