// The start steps of the peer manager and of the peer state sync, the stop
// of the peer links, the base of the peer handler chain and the peer links'
// side of the attack callbacks.
//
// The chain a received message travels is sync forwarding, then update
// forwarding, then peerCommandHandler; each later step wraps what the
// manager holds (Handler) with ChainPeerHandler and installs the result.
#include <algorithm>

#include "base/time.h"
#include "detection/engine.h"
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "peer/sync.h"
#include "redis/records.h"
#include "storage/ip_labels_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"

namespace torvane::orchestrator {
namespace {

// The peer links' side of the attack callbacks: detected and ended attacks
// go to every linked peer; updates are not sent. The callbacks run with the
// detection engine's lock held, so the messages go through the manager's
// send queue rather than waiting on the links here.
class PeerAnnouncer final : public AttackAnnouncer {
 public:
  PeerAnnouncer(peer::Manager& mgr, base::Clock& clock) : mgr_(mgr), clock_(clock) {}
  void AttackDetected(const models::Attack& a) override { send(peer::kTypeAttackDetected, a); }
  void AttackUpdated(const models::Attack&) override {}
  void AttackEnded(const models::Attack& a) override { send(peer::kTypeAttackEnded, a); }

 private:
  void send(std::string_view type, const models::Attack& a) {
    peer::Message m;
    m.Type = std::string(type);
    m.TargetIP = a.TargetIP;
    m.Mode = a.Direction;
    m.Timestamp = base::UnixSeconds(clock_.Now());
    mgr_.QueueBroadcast(std::move(m));
  }
  peer::Manager& mgr_;
  base::Clock& clock_;
};

}  // namespace

PeerHandler ChainPeerHandler(std::vector<std::string> types, PeerHandler consumer, PeerHandler next) {
  return [types = std::move(types), consumer = std::move(consumer), next = std::move(next)](const peer::Message& m) {
    if (std::find(types.begin(), types.end(), m.Type) != types.end()) {
      if (consumer) consumer(m);
    } else if (next) {
      next(m);
    }
  };
}

// "peer": peer links enabled and the mesh off
void Orchestrator::initPeer() {
  if (!needsComponent("peer")) {
    if (cfg_->Peer.Enabled && cfg_->Mesh.Enabled) {
      logger_.Warn(
          "Peer system disabled: mesh is enabled and takes precedence over legacy peer. Consider removing peer "
          "configuration.");
    }
    return;
  }
  peer::ManagerOptions options;
  options.sharedKey = cfg_->Peer.SharedKey;
  cluster_.peers.peerManager =
      std::make_unique<peer::Manager>(cfg_->Edge.Name, cfg_->Peer.ListenPort, cfg_->Peer.Peers,
                                      cluster_.redis.redisClient.get(), logger_, clock_, options);
  cluster_.peers.peerManager->SetCommandHandler([this](const peer::Message& m) { peerCommandHandler(m); });
  // A global block is offered again to an edge that missed it while the
  // target's mitigation is in force here.
  cluster_.peers.peerManager->SetBlockInForce([this](const peer::Message& m) {
    if (!mitigation_.mitigator) return false;
    const auto active = mitigation_.mitigator->GetActiveMitigations();
    return std::any_of(active.begin(), active.end(), [&](const auto& a) { return a.TargetIP == m.TargetIP; });
  });
  // The global blocks restored with their mitigations stand again: an edge
  // that had not taken one before this node restarted gets it once its
  // link is up, one that had takes it as a target already blocked.
  if (mitigation_.mitigator) {
    for (const auto& m : mitigation_.mitigator->RestoredMitigations([](const auto& m) { return m.Global; })) {
      cluster_.peers.peerManager->StandBlock(
          m.TargetIP, m.Type, m.SourceIPs,
          "webui:" + m.TargetIP + ":" + std::to_string(base::UnixSeconds(m.CreatedAt)));
    }
  }
  try {
    cluster_.peers.peerManager->Start();
  } catch (const std::exception& e) {
    // Kept without listener or tasks: its sends find no links.
    logger_.Warn("Failed to start peer manager", {logging::Err(e)});
  }
  cluster_.peers.announcer.store(std::make_shared<PeerAnnouncer>(*cluster_.peers.peerManager, clock_));
}

// The peer manager exists
void Orchestrator::initPeerSync() {
  if (!cluster_.peers.peerManager) return;
  peer::SyncSources src;
  if (detection_.detectionEngine) {
    src.Baselines = &detection_.detectionEngine->Baselines();
    src.Reputation = detection_.reputationTracker.get();
    src.Patterns = detection_.patternMatcher.get();
  }
  src.Rules = storage_.ruleStore.get();
  src.Protected = storage_.protectedStore.get();
  src.Labels = storage_.ipLabelStore.get();
  // A synced protected prefix must lie inside these: the configured ones
  // (also when seeding them into the store failed) and the stored ones.
  src.OwnNetwork = [this] {
    std::vector<netutil::Prefix> own;
    for (const auto& text : store_->Current()->Network.Prefixes) {
      if (auto p = netutil::Prefix::Parse(text)) own.push_back(*p);
    }
    for (const auto& n : storage_.networkPrefixStore->List()) {
      if (auto p = netutil::Prefix::Parse(n.Prefix)) own.push_back(*p);
    }
    return own;
  };
  peer::Manager* mgr = cluster_.peers.peerManager.get();
  // Sync runs while the running configuration has the peer links on.
  cluster_.peers.sync = std::make_unique<peer::SyncCoordinator>(
      [mgr](const std::string& edge, peer::Message m) { return mgr->SendToPeerByName(edge, std::move(m)); }, src,
      logger_, clock_,
      [store = store_] {
        const auto cfg = store->Current();
        return cfg->Peer.Enabled && !cfg->Mesh.Enabled;
      });
  cluster_.peers.peerManager->SetCommandHandler(cluster_.peers.sync->Wrap(cluster_.peers.peerManager->Handler()));
  cluster_.peers.peerManager->SetStatusProvider(
      [this] { return std::optional<peer::EdgeStatusData>(statusFigures()); });
  logger_.Info("P2P sync coordinator initialized");
}

void Orchestrator::stopPeer() {
  // Detection may still call back until it stops: it finds no announcer.
  cluster_.peers.announcer.store(nullptr);
  if (cluster_.peers.peerManager) cluster_.peers.peerManager->Stop();
}

void Orchestrator::peerCommandHandler(const peer::Message& m) {
  const bool block = m.Type == peer::kTypeBlock;
  const bool unblock = m.Type == peer::kTypeUnblock;
  if (block || unblock) {
    if (!mitigation_.mitigator) return;
    // The same checks as every other channel's orders (unicast target,
    // bounded sources, another party's mitigation left in place). The
    // engine logs its own failures; the sending edge is not told.
    const MitigationOrder order{"peer", m.Type, m.TargetIP, m.Mode, m.SourceIPs, "peer:" + m.Origin};
    try {
      if (block) {
        executeBlockOrder(order);
      } else {
        executeUnblockOrder(order, "unblock:peer:" + m.Origin);
      }
    } catch (const std::exception& e) {
      logger_.Debug("Peer mitigation order failed",
                    {logging::String("action", m.Type), logging::String("peer", redis::LogText(m.Origin)),
                     logging::String("ip", redis::LogText(m.TargetIP)), logging::Err(e)});
    }
  } else if (m.Type == peer::kTypeAttackDetected) {
    logger_.Info("Peer reported attack", {logging::String("peer", redis::LogText(m.Origin)),
                                          logging::String("ip", redis::LogText(m.TargetIP))});
  } else if (m.Type == peer::kTypeAttackEnded) {
    logger_.Info("Peer reported attack ended", {logging::String("peer", redis::LogText(m.Origin)),
                                                logging::String("ip", redis::LogText(m.TargetIP))});
  }
}

}  // namespace torvane::orchestrator
