// This node's membership of the gossip mesh.
//
// The Node configures a gossip member (lib/gossip) under the edge name with
// metadata {"n": name, "r": role}, keeps a table of the other members from
// the join / leave / update events, queues envelopes for gossip, sends
// envelopes to one member as datagrams, and dispatches received envelopes to
// the handlers registered per message type, in registration order, on the
// gossip task that delivered them.
//
// The gossip layer sends a broadcast several times, often to the same
// member: an envelope whose bytes were seen among the last kSeenWindow is
// dropped, so a retransmitted "attack_detected" cannot revive a global
// attack that has ended in between.
//
// Received bytes are size-checked and decoded without throwing; malformed
// envelopes are counted (DroppedMessages) and dropped. A handler's exception
// is logged and does not reach the gossip layer. A "mitigation_command" is
// dispatched only when the mesh is encrypted, its origin is a member whose
// metadata says "controller", its envelope time is within kCommandMaxAge of
// this node's clock, and the same envelope was not dispatched before (the
// envelopes of the last kCommandMaxAge are remembered by their time, however
// many other messages came between); any other is refused and logged.
//
// Locks: mu_ guards the member, handler and state-handler tables and is
// never held while a handler runs; the broadcast queue's lock is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/config.h"
#include "gossip/broadcast_queue.h"
#include "gossip/memberlist.h"
#include "log/logger.h"
#include "mesh/message.h"

namespace torvane::mesh {

using MessageHandler = std::function<void(const MeshMessage&)>;

class StateHandler {
 public:
  virtual ~StateHandler() = default;
  virtual std::optional<base::Json> ExportState() = 0;
  virtual void MergeState(const base::Json& state, bool join) = 0;
};

// The gossip key: the configured text's bytes, zero-padded or cut to 32.
std::string GossipKey(const std::string& configured);

class Node {
 public:
  Node(std::string name, NodeRole role, config::MeshConfig mesh, logging::Logger logger,
       base::Clock& clock = base::SystemClock::Instance());
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Creates the member list and joins the seeds. Throws base::Error
  // ("failed to create memberlist: ...") when the member cannot be created;
  // a failed join is only logged.
  void Start() ABSL_LOCKS_EXCLUDED(metaMu_);
  // Leaves (5 s at most) and shuts the member down; nothing before Start.
  void Stop();

  // Queues the envelope for gossip; throws base::Error ("encode message: ...").
  void Broadcast(const MeshMessage& msg);
  // One datagram to a member; throws base::Error ("node %s not found in mesh").
  void SendTo(const std::string& name, const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(mu_);

  // Members alive or suspect, this node included; empty before Start.
  std::vector<gossip::NodeInfo> Members() const;
  int NumMembers() const;
  std::vector<gossip::NodeInfo> MembersByRole(const NodeRole& role) const;
  const std::string& Name() const { return name_; }
  const NodeRole& Role() const { return role_; }
  bool Encrypted() const { return !mesh_.EncryptionKey.empty(); }
  // The bound gossip port (0 before Start).
  uint16_t Port() const;

  void RegisterHandler(const MessageType& type, MessageHandler handler) ABSL_LOCKS_EXCLUDED(mu_);
  void RegisterStateHandler(const std::string& name, std::shared_ptr<StateHandler> handler) ABSL_LOCKS_EXCLUDED(mu_);
  void UpdateMeta(const NodeMeta& meta) ABSL_LOCKS_EXCLUDED(metaMu_);

  // Envelopes dropped as malformed, oversized or refused.
  uint64_t DroppedMessages() const { return dropped_.load(); }

  // The gossip callbacks (also driven by tests).
  void HandleRawMessage(std::string_view data);

 private:
  class Delegate;
  friend class Delegate;

  void handleMessage(const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(mu_);
  bool fromController(const std::string& origin) const ABSL_LOCKS_EXCLUDED(mu_);
  std::string localState(bool join) ABSL_LOCKS_EXCLUDED(mu_);
  void mergeRemoteState(std::string_view data, bool join) ABSL_LOCKS_EXCLUDED(mu_);
  void onJoin(const gossip::NodeInfo& n) ABSL_LOCKS_EXCLUDED(mu_);
  void onLeave(const gossip::NodeInfo& n) ABSL_LOCKS_EXCLUDED(mu_);
  void onUpdate(const gossip::NodeInfo& n) ABSL_LOCKS_EXCLUDED(mu_);

  std::string name_;
  NodeRole role_;
  config::MeshConfig mesh_;
  logging::Logger logger_;
  base::Clock& clock_;

  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<gossip::BroadcastQueue> queue_;
  std::unique_ptr<gossip::Memberlist> list_;
  std::atomic<bool> started_{false};

  mutable base::Mutex mu_;
  std::map<std::string, gossip::NodeInfo> members_ ABSL_GUARDED_BY(mu_);
  std::map<MessageType, std::vector<MessageHandler>> handlers_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<StateHandler>> stateHandlers_ ABSL_GUARDED_BY(mu_);

  mutable base::Mutex metaMu_;
  std::string meta_ ABSL_GUARDED_BY(metaMu_);

  std::atomic<uint64_t> dropped_{0};

  // Digests of recently dispatched envelopes, oldest first.
  static constexpr size_t kSeenWindow = 8192;
  bool seenBefore(std::string_view data) ABSL_LOCKS_EXCLUDED(seenMu_);
  base::Mutex seenMu_;
  std::deque<uint64_t> seenOrder_ ABSL_GUARDED_BY(seenMu_);
  std::unordered_set<uint64_t> seen_ ABSL_GUARDED_BY(seenMu_);

 public:
  static constexpr std::chrono::milliseconds kCommandMaxAge{60000};
  // Mitigation commands remembered at most; a further one is refused until
  // older ones age out.
  static constexpr size_t kMaxRecentCommands = 65536;

 private:
  // Why a mitigation command must not be obeyed (stale, from the future,
  // or a replay), else nullopt; an admitted command is remembered.
  std::optional<std::string> commandRefusal(const MeshMessage& msg) ABSL_LOCKS_EXCLUDED(commandsMu_);
  base::Mutex commandsMu_;
  // Envelope time (Unix ms) and digest of the commands obeyed lately.
  std::multimap<int64_t, uint64_t> recentCommands_ ABSL_GUARDED_BY(commandsMu_);
  std::unordered_set<uint64_t> recentDigests_ ABSL_GUARDED_BY(commandsMu_);
};

}  // namespace torvane::mesh
