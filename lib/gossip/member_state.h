// The member table: every known member with its state and incarnation,
// this member's own incarnation and local health, the open suspicions, and
// the rules that merge what others say (alive, suspect, dead messages and
// the tables of push/pull exchanges) into it.
//
// Who calls what: every method may be called from any thread; one lock
// guards all of the table, and nothing outside is called under it but the
// broadcast queue and the reporter (both leaves). What a change means for
// the application (join, leave and update events) is appended to a Pending
// list that the caller runs after the method returns, never under the lock.
// When a suspicion opens or its timeout shrinks, `suspicionsChanged` is
// called (under the lock: it must only post work); the caller then asks for
// EarliestSuspicion and calls SuspicionsDue at that instant.
//
// How it fails: it does not. Messages that contradict the table (an older
// incarnation, a conflicting address, a bad protocol version) are logged
// where the peers' agents log them and ignored; accusations about this
// member are refuted with a higher incarnation.
//
// Bounds: at most maxMembers entries (this member and the dead not yet
// reaped included); an alive message naming a new member past that is
// refused and counted, and the refusal logged at most every 10 seconds.
// Dead and left members are reaped gossipToTheDeadTime after they went.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "gossip/broadcast_queue.h"
#include "gossip/memberlist.h"
#include "gossip/reporter.h"
#include "gossip/suspicion.h"
#include "gossip/wire.h"

namespace gossip {

// Callbacks collected under a part's lock, run after it is released.
using Pending = std::vector<std::function<void()>>;
inline void RunPending(Pending& p) {
  for (auto& f : p) f();
  p.clear();
}

class MemberState {
 public:
  using Steady = std::chrono::steady_clock;

  // What a part needs of one member to reach it.
  struct Peer {
    std::string name;
    std::string rawAddr;
    std::string addr;  // as text
    uint16_t port = 0;
    NodeState state = NodeState::Alive;
    uint32_t incarnation = 0;
    Vsn vsn{};
  };

  // Which members RandomPeers picks from (never this one).
  enum class Pick {
    Alive,   // alive only
    Gossip,  // alive, suspect, or dead / left within gossipToTheDeadTime
  };

  // `numMembers` receives the count of alive and suspect members.
  MemberState(const Config& cfg, Reporter& reporter, BroadcastQueue& queue, std::atomic<int>& numMembers,
              std::function<void()> suspicionsChanged);
  MemberState(const MemberState&) = delete;
  MemberState& operator=(const MemberState&) = delete;

  // Enters this member, alive at incarnation 1, and queues its alive
  // message. Called once, before anything else.
  NodeInfo AddSelf(std::string advertiseRaw, uint16_t advertisePort, std::string meta) ABSL_LOCKS_EXCLUDED(mu_);
  // Fixed by AddSelf.
  const std::string& AdvertiseRaw() const { return advertiseRaw_; }
  uint16_t AdvertisePort() const { return advertisePort_; }
  // Entries in the table, for the broadcast queue's retransmit count.
  int KnownNodes() const { return knownNodes_.load(); }
  size_t Size() const ABSL_LOCKS_EXCLUDED(mu_);

  void OnAlive(const Alive& a, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);
  void OnSuspect(const Accusation& s, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);
  void OnDead(const Accusation& d, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);
  // A push/pull exchange's table, message by message under one lock.
  void Merge(const std::vector<PushNodeState>& remote, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);
  // The table as a push/pull exchange sends it.
  std::vector<PushNodeState> Export() const ABSL_LOCKS_EXCLUDED(mu_);

  // The next member to probe, in a shuffled round over the table; a new
  // round reaps the members dead for long enough. None when alone.
  std::optional<Peer> NextProbeTarget() ABSL_LOCKS_EXCLUDED(mu_);
  // Up to `n` random members of the kind, `exclude` left out.
  std::vector<Peer> RandomPeers(size_t n, Pick which, const std::string& exclude = {}) ABSL_LOCKS_EXCLUDED(mu_);

  // Local health: the multiplier of probe interval and timeout (1 when
  // healthy), an answered probe, and a failed one that costs `penalty` and
  // makes `target` suspect when it is still alive or suspect.
  int HealthMultiplier() const ABSL_LOCKS_EXCLUDED(mu_);
  void ProbeAnswered() ABSL_LOCKS_EXCLUDED(mu_);
  void ProbeFailed(const std::string& target, int penalty, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);

  // None once stopped or without suspicions.
  std::optional<Steady::time_point> EarliestSuspicion() const ABSL_LOCKS_EXCLUDED(mu_);
  // Declares dead every suspect whose deadline has passed.
  void SuspicionsDue(Pending& p) ABSL_LOCKS_EXCLUDED(mu_);

  // Marks this member left and queues its departure; `gossiped` runs when
  // it was sent for the last time. True when there are others to tell
  // (false too when already leaving or stopped).
  bool Leave(std::function<void()> gossiped) ABSL_LOCKS_EXCLUDED(mu_);
  // Sets new metadata at a new incarnation and queues the alive message.
  void UpdateMeta(std::string meta) ABSL_LOCKS_EXCLUDED(mu_);
  // Ends every suspicion; later timers find nothing to do.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  std::vector<NodeInfo> Members() const ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<NodeInfo> AllNodes() const ABSL_LOCKS_EXCLUDED(mu_);
  NodeInfo LocalNode() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Node {
    NodeInfo info;
    std::string rawAddr;
    Steady::time_point stateChange;
  };
  struct SuspectEntry {
    Suspicion suspicion;
    uint32_t incarnation;  // the one the member is declared dead at
  };

  Node* find(const std::string& name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Node* admit(const Alive& a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void aliveSelf(const Alive& a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void alive(const Alive& a, Pending& p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void suspect(const Accusation& s, Pending& p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void dead(const Accusation& d, Pending& p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void refute(uint32_t accused) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void refreshCounts() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void reap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Alive selfAlive() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void broadcastNamed(const std::string& node, std::string msg, std::function<void()> done = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void notify(Pending& p, void (EventDelegate::*fn)(const NodeInfo&), const NodeInfo& info)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static Peer peerOf(const Node& n);

  const Config& cfg_;
  Reporter& reporter_;
  BroadcastQueue& queue_;
  std::atomic<int>& numMembers_;
  const std::function<void()> suspicionsChanged_;
  std::string advertiseRaw_;
  uint16_t advertisePort_ = 0;
  std::atomic<int> knownNodes_{1};

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Node>> nodes_ ABSL_GUARDED_BY(mu_);
  std::vector<Node*> probeOrder_ ABSL_GUARDED_BY(mu_);
  size_t probeIndex_ ABSL_GUARDED_BY(mu_) = 0;
  uint32_t incarnation_ ABSL_GUARDED_BY(mu_) = 0;
  bool leaving_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  int awareness_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, SuspectEntry> suspicions_ ABSL_GUARDED_BY(mu_);
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_){std::random_device{}()};
  Steady::time_point lastRefusalLog_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace gossip
