/*
 * Applies alive, suspect and dead claims to a table of cluster members and settles which claim
 * wins by comparing incarnations. Public methods take mu_ and then use the lowercase helpers,
 * which expect it held; Merge feeds a whole remote table through the same alive, suspect and dead
 * rules that single messages use. An accepted claim is queued for rebroadcast, changes the entry,
 * and may leave an event in the caller's Pending list. The probe side shares the table:
 * NextProbeTarget walks probeOrder_, ProbeFailed opens a suspicion, and SuspicionsDue turns an
 * expired one into a death. AddSelf has to come first, because several paths look up this member's
 * own entry without checking for null.
 */
#include "gossip/member_state.h"

#include <algorithm>

namespace gossip {

MemberState::MemberState(const Config& cfg, Reporter& reporter, BroadcastQueue& queue, std::atomic<int>& numMembers,
                         std::function<void()> suspicionsChanged)
    : cfg_(cfg),
      reporter_(reporter),
      queue_(queue),
      numMembers_(numMembers),
      suspicionsChanged_(std::move(suspicionsChanged)) {}

NodeInfo MemberState::AddSelf(std::string advertiseRaw, uint16_t advertisePort, std::string meta) {
  advertiseRaw_ = std::move(advertiseRaw);
  advertisePort_ = advertisePort;
  // advertiseRaw_ and advertisePort_ are written before the lock is taken, and their accessors
  // read them without it, so no other thread may use the object until AddSelf has returned.
  base::MutexLock lk(&mu_);
  incarnation_ = 1;
  auto self = std::make_unique<Node>();
  self->info.name = cfg_.name;
  self->info.addr = IpToText(advertiseRaw_);
  self->info.port = advertisePort_;
  self->info.meta = std::move(meta);
  self->info.vsn = cfg_.vsn;
  self->info.incarnation = 1;
  self->info.state = NodeState::Alive;
  self->rawAddr = advertiseRaw_;
  self->stateChange = Steady::now();
  // Copied before the unique_ptr is moved into the table, since the caller gets the entry by
  // value.
  NodeInfo info = self->info;
  // probeOrder_ holds raw pointers to nodes that nodes_ owns. Both containers must list the same
  // members: AddSelf and admit add to both, reap removes from both.
  probeOrder_.push_back(self.get());
  nodes_.emplace(cfg_.name, std::move(self));
  refreshCounts();
  // selfAlive reads the metadata back through nodes_.at, which throws if the entry is absent, so
  // the broadcast comes after the emplace.
  broadcastNamed(cfg_.name, Encode(selfAlive()));
  return info;
}

size_t MemberState::Size() const {
  base::MutexLock lk(&mu_);
  return nodes_.size();
}

// ---- under mu_ ----

MemberState::Node* MemberState::find(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Recounts the whole table and publishes the results as atomics that can be read without mu_. A
// suspect counts like an alive member, so suspect() need not call this; a change to or from Dead
// or Left, or to the table's size, does need it.
void MemberState::refreshCounts() {
  int alive = 0;
  for (auto& [_, n] : nodes_)
    if (n->info.state == NodeState::Alive || n->info.state == NodeState::Suspect) ++alive;
  numMembers_.store(alive);
  knownNodes_.store(static_cast<int>(nodes_.size()));
}

Alive MemberState::selfAlive() const {
  Alive a;
  a.addr = advertiseRaw_;
  a.incarnation = incarnation_;
  a.meta = nodes_.at(cfg_.name)->info.meta;
  a.node = cfg_.name;
  a.port = advertisePort_;
  a.vsn = cfg_.vsn;
  return a;
}

// The broadcast carries the name of the member it is about, along with the encoded message and an
// optional callback for the queue.
void MemberState::broadcastNamed(const std::string& node, std::string msg, std::function<void()> done) {
  queue_.Queue(std::make_shared<SimpleBroadcast>(node, std::move(msg), std::move(done)));
}

// Takes an incarnation above both our own and the accused one, so that peers, who ignore an alive
// message that is not newer, accept it. At incarnation 3, an accusation at 3 gives 4, and one at 7
// gives 8. The entry's copy is kept equal to incarnation_. Being accused also costs one point of
// local health, capped at awarenessMaxMultiplier - 1.
void MemberState::refute(uint32_t accused) {
  incarnation_ = std::max(incarnation_ + 1, accused + 1);
  if (Node* self = find(cfg_.name)) self->info.incarnation = incarnation_;
  awareness_ = std::min(awareness_ + 1, cfg_.awarenessMaxMultiplier - 1);
  broadcastNamed(cfg_.name, Encode(selfAlive()));
  reporter_.Log("WARN", "Refuting an accusation, incarnation now " + std::to_string(incarnation_));
}

void MemberState::notify(Pending& p, void (EventDelegate::*fn)(const NodeInfo&), const NodeInfo& info) {
  if (!cfg_.events) return;
  EventDelegate* ev = cfg_.events;
  // The callback holds its own copy of info, because it runs after mu_ is released, when the entry
  // may have changed or been reaped.
  p.push_back([ev, fn, info] { (ev->*fn)(info); });
}

MemberState::Peer MemberState::peerOf(const Node& n) {
  return Peer{n.info.name, n.rawAddr, n.info.addr, n.info.port, n.info.state, n.info.incarnation, n.info.vsn};
}

// Someone says this member is alive: news only when it claims a newer
// incarnation or other metadata, and then an accusation to refute.
void MemberState::aliveSelf(const Alive& a) {
  // Once leaving, this member must not announce itself alive again, or it would undo its own
  // departure.
  if (leaving_) return;
  Node* self = find(cfg_.name);
  bool differs = a.meta != self->info.meta || a.vsn != cfg_.vsn;
  if (a.incarnation > incarnation_ || (a.incarnation == incarnation_ && differs)) refute(a.incarnation);
}

// A new member's entry (dead until the alive message is applied), placed at
// a random point of the probe round; null when the table is full.
MemberState::Node* MemberState::admit(const Alive& a) {
  // Only new names reach this check, so a full table still takes updates about members it already
  // holds.
  if (nodes_.size() >= cfg_.maxMembers) {
    reporter_.Count(&Stats::membersRefused);
    auto now = Steady::now();
    if (now - lastRefusalLog_ >= std::chrono::seconds(10)) {
      lastRefusalLog_ = now;
      reporter_.Log("WARN", "Member table is full (" + std::to_string(cfg_.maxMembers) +
                                " members): refusing new member '" + a.node + "'");
    }
    return nullptr;
  }
  auto node = std::make_unique<Node>();
  node->info.name = a.node;
  node->info.state = NodeState::Dead;
  node->rawAddr = a.addr;
  node->info.addr = IpToText(a.addr);
  node->info.port = a.port;
  node->stateChange = Steady::now();
  Node* n = node.get();
  nodes_.emplace(a.node, std::move(node));
  // The range includes size(), so the new entry can also land at the very end. The random place
  // keeps members that learn of a newcomer together from probing it in the same order.
  std::uniform_int_distribution<size_t> pos(0, probeOrder_.size());
  probeOrder_.insert(probeOrder_.begin() + static_cast<long>(pos(rng_)), n);
  return n;
}

void MemberState::alive(const Alive& a, Pending& p) {
  if (!ValidVsn(a.vsn)) {
    reporter_.Log("WARN", "Ignoring an alive message for '" + a.node + "' with a bad protocol version");
    return;
  }
  // Claims about this member never touch its entry directly; they are either ignored or refuted.
  if (a.node == cfg_.name) return aliveSelf(a);
  Node* n = find(a.node);
  bool isNew = !n;
  if (isNew && !(n = admit(a))) return;
  bool moved = n->rawAddr != a.addr || n->info.port != a.port;
  // A member that left may come back from elsewhere; any other must not.
  if (!isNew && moved && n->info.state != NodeState::Left) {
    reporter_.Log("ERR", "Conflicting address for " + a.node + ". Mine: " + n->info.addr + ":" +
                             std::to_string(n->info.port) + " Theirs: " + IpToText(a.addr) + ":" +
                             std::to_string(a.port));
    return;
  }
  // A known member's claim must carry a higher incarnation: at 5, another 5 is dropped and 6 is
  // applied. The exception is a member that left and now appears at another address; it may have
  // restarted at incarnation 1, so any number is accepted.
  if (!isNew && a.incarnation <= n->info.incarnation && !(n->info.state == NodeState::Left && moved)) return;
  // A newer alive message clears the suspicion. The timer is not told; if it fires for the old
  // deadline, SuspicionsDue finds nothing due here and the timer is armed again for what remains.
  suspicions_.erase(a.node);
  broadcastNamed(a.node, Encode(a));
  // The old state and the metadata comparison are taken before the entry is overwritten, as they
  // decide below between a join event, an update event and none.
  NodeState old = n->info.state;
  bool metaChanged = n->info.meta != a.meta;
  n->info.incarnation = a.incarnation;
  n->info.meta = a.meta;
  n->info.vsn = a.vsn;
  n->rawAddr = a.addr;
  n->info.addr = IpToText(a.addr);
  n->info.port = a.port;
  // stateChange moves only on a real change of state, since reaping and gossip to the dead measure
  // from it.
  if (old != NodeState::Alive) {
    n->info.state = NodeState::Alive;
    n->stateChange = Steady::now();
  }
  refreshCounts();
  // A new member was admitted as Dead, so it reports a join here like one that returns. A suspect
  // that proves alive was never reported gone, so it yields at most an update.
  if (old == NodeState::Dead || old == NodeState::Left)
    notify(p, &EventDelegate::NotifyJoin, n->info);
  else if (metaChanged)
    notify(p, &EventDelegate::NotifyUpdate, n->info);
}

void MemberState::suspect(const Accusation& s, Pending& p) {
  Node* n = find(s.node);
  if (!n) return;
  // An equal incarnation is enough to accuse, while an alive message needs a higher one. So at
  // incarnation 4 a suspect message at 4 beats alive at 4, and only the member itself, by moving
  // to 5, can clear it.
  if (s.incarnation < n->info.incarnation) return;
  if (auto it = suspicions_.find(s.node); it != suspicions_.end()) {
    // Another member (or our own probe) came to the same verdict on its
    // own: the timeout shrinks, and the others hear of it too.
    if (it->second.suspicion.Confirm(s.from)) {
      broadcastNamed(s.node, EncodeSuspect(s));
      if (suspicionsChanged_) suspicionsChanged_();
    }
    return;
  }
  // A suspicion opens only from Alive: Dead and Left entries stay as they are until an accepted
  // alive message.
  if (n->info.state != NodeState::Alive) return;
  if (s.node == cfg_.name) {
    if (!leaving_) refute(s.incarnation);
    return;
  }
  reporter_.Log("INFO", "Suspect " + s.node + " has failed, no acks received");
  broadcastNamed(s.node, EncodeSuspect(s));
  n->info.incarnation = s.incarnation;
  n->info.state = NodeState::Suspect;
  n->stateChange = Steady::now();
  // The timeout bounds depend on the table's size, which counts dead and left entries not yet
  // reaped.
  auto bounds = ComputeSuspicionBounds(static_cast<int>(nodes_.size()), cfg_.suspicionMult,
                                       cfg_.suspicionMaxTimeoutMult, cfg_.probeInterval);
  suspicions_.insert_or_assign(s.node, SuspectEntry{Suspicion(s.from, bounds, Steady::now()), s.incarnation});
  if (suspicionsChanged_) suspicionsChanged_();
}

void MemberState::dead(const Accusation& d, Pending& p) {
  Node* n = find(d.node);
  if (!n) return;
  if (d.incarnation < n->info.incarnation) return;
  // Erased before the state checks, so a current death notice ends the suspicion even when the
  // entry is already Dead or Left.
  suspicions_.erase(d.node);
  if (n->info.state == NodeState::Dead || n->info.state == NodeState::Left) return;
  // While leaving, this member does not contest its death. Otherwise it refutes and its entry
  // stays alive.
  if (d.node == cfg_.name && !leaving_) {
    refute(d.incarnation);
    return;
  }
  broadcastNamed(d.node, EncodeDead(d));
  n->info.incarnation = d.incarnation;
  // A member that reports its own death has left on purpose. Only Left lets it return from another
  // address in alive().
  n->info.state = d.from == d.node ? NodeState::Left : NodeState::Dead;
  n->stateChange = Steady::now();
  refreshCounts();
  if (d.node != cfg_.name) notify(p, &EventDelegate::NotifyLeave, n->info);
}

void MemberState::reap() {
  auto now = Steady::now();
  // Names are collected first because erasing inside the loop would invalidate its iterator.
  std::vector<std::string> gone;
  for (auto& [name, n] : nodes_) {
    if (name == cfg_.name) continue;
    if ((n->info.state == NodeState::Dead || n->info.state == NodeState::Left) &&
        now - n->stateChange > cfg_.gossipToTheDeadTime)
      gone.push_back(name);
  }
  for (auto& name : gone) {
    Node* n = find(name);
    // The raw pointer has to leave probeOrder_ before nodes_.erase destroys the node, or the next
    // probe round would follow a dangling pointer.
    probeOrder_.erase(std::remove(probeOrder_.begin(), probeOrder_.end(), n), probeOrder_.end());
    suspicions_.erase(name);
    nodes_.erase(name);
  }
}

// ---- public, each under mu_ ----

void MemberState::OnAlive(const Alive& a, Pending& p) {
  base::MutexLock lk(&mu_);
  alive(a, p);
}

void MemberState::OnSuspect(const Accusation& s, Pending& p) {
  base::MutexLock lk(&mu_);
  suspect(s, p);
}

void MemberState::OnDead(const Accusation& d, Pending& p) {
  base::MutexLock lk(&mu_);
  dead(d, p);
}

void MemberState::Merge(const std::vector<PushNodeState>& remote, Pending& p) {
  base::MutexLock lk(&mu_);
  for (const auto& r : remote) {
    // Names unknown here enter the table only through an Alive row; suspect() and dead() ignore
    // them, so members long gone elsewhere are not brought back. A Left row is passed on with the
    // member as its own accuser, which makes dead() record Left and not Dead.
    switch (r.state) {
      case NodeState::Alive:
        alive(Alive{r.addr, r.incarnation, r.meta, r.name, r.port, r.vsn}, p);
        break;
      case NodeState::Left:
        dead(Accusation{r.name, r.incarnation, r.name}, p);
        break;
      case NodeState::Dead:
      case NodeState::Suspect:
        // Dead in their table is only suspect in ours: it may still refute.
        suspect(Accusation{cfg_.name, r.incarnation, r.name}, p);
        break;
    }
  }
}

std::vector<PushNodeState> MemberState::Export() const {
  base::MutexLock lk(&mu_);
  std::vector<PushNodeState> out;
  out.reserve(nodes_.size());
  for (auto& [name, n] : nodes_) {
    PushNodeState s;
    s.addr = n->rawAddr;
    s.incarnation = n->info.incarnation;
    s.meta = n->info.meta;
    s.name = name;
    s.port = n->info.port;
    s.state = n->info.state;
    s.vsn = n->info.vsn;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<MemberState::Peer> MemberState::NextProbeTarget() {
  base::MutexLock lk(&mu_);
  // The bound of size plus one lets the search finish the current round and start another, yet
  // ends when there is no live peer to find, for example when the table holds only this member and
  // dead ones.
  for (size_t tries = 0; tries <= probeOrder_.size(); ++tries) {
    if (probeIndex_ >= probeOrder_.size()) {
      // Reaping waits for the end of a round, when the order is shuffled and the index reset
      // anyway, so removals cannot shift entries under a round in progress. The counts are
      // refreshed afterwards because the table may have shrunk.
      reap();
      std::shuffle(probeOrder_.begin(), probeOrder_.end(), rng_);
      probeIndex_ = 0;
      refreshCounts();
    }
    if (probeOrder_.empty()) return std::nullopt;
    Node* n = probeOrder_[probeIndex_++];
    if (n->info.name == cfg_.name) continue;
    if (n->info.state == NodeState::Dead || n->info.state == NodeState::Left) continue;
    // Callers get a copy, which stays valid after the lock is released and the node reaped.
    return peerOf(*n);
  }
  return std::nullopt;
}

std::vector<MemberState::Peer> MemberState::RandomPeers(size_t n, Pick which, const std::string& exclude) {
  base::MutexLock lk(&mu_);
  auto now = Steady::now();
  std::vector<Node*> candidates;
  for (auto* node : probeOrder_) {
    const NodeInfo& i = node->info;
    if (i.name == cfg_.name || (!exclude.empty() && i.name == exclude)) continue;
    bool wanted = i.state == NodeState::Alive;
    if (which == Pick::Gossip) {
      // The limit mirrors the one in reap(): up to gossipToTheDeadTime a dead member is still
      // gossiped to, so that it can learn of its death and refute it; past it, it may be removed.
      bool recentDead = (i.state == NodeState::Dead || i.state == NodeState::Left) &&
                        now - node->stateChange <= cfg_.gossipToTheDeadTime;
      wanted = wanted || i.state == NodeState::Suspect || recentDead;
    }
    if (wanted) candidates.push_back(node);
  }
  // Shuffling all candidates and then cutting gives distinct members; with fewer than n, all of
  // them are returned.
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  if (candidates.size() > n) candidates.resize(n);
  std::vector<Peer> out;
  out.reserve(candidates.size());
  for (auto* node : candidates) out.push_back(peerOf(*node));
  return out;
}

int MemberState::HealthMultiplier() const {
  base::MutexLock lk(&mu_);
  // awareness_ runs from 0 to awarenessMaxMultiplier - 1, so with a maximum of 8 the result lies
  // between 1 and 8.
  return awareness_ + 1;
}

void MemberState::ProbeAnswered() {
  base::MutexLock lk(&mu_);
  awareness_ = std::clamp(awareness_ - 1, 0, cfg_.awarenessMaxMultiplier - 1);
}

void MemberState::ProbeFailed(const std::string& target, int penalty, Pending& p) {
  base::MutexLock lk(&mu_);
  // The penalty is charged before the target is looked up, so it counts even if the target has
  // since died or been reaped.
  awareness_ = std::clamp(awareness_ + penalty, 0, cfg_.awarenessMaxMultiplier - 1);
  Node* n = find(target);
  if (!n || (n->info.state != NodeState::Alive && n->info.state != NodeState::Suspect)) return;
  // Using the entry's current incarnation keeps the accusation from being dropped as stale. If the
  // target is already suspect, suspect() treats this as a confirmation from us.
  suspect(Accusation{cfg_.name, n->info.incarnation, target}, p);
}

std::optional<MemberState::Steady::time_point> MemberState::EarliestSuspicion() const {
  base::MutexLock lk(&mu_);
  std::optional<Steady::time_point> earliest;
  if (stopped_) return earliest;
  for (auto& [_, e] : suspicions_) {
    auto d = e.suspicion.Deadline();
    if (!earliest || d < *earliest) earliest = d;
  }
  return earliest;
}

void MemberState::SuspicionsDue(Pending& p) {
  base::MutexLock lk(&mu_);
  if (stopped_) return;
  auto now = Steady::now();
  // Collected first because dead() erases from suspicions_. The pointers survive the erasing of
  // other entries, as unordered_map does not move its elements.
  std::vector<std::pair<std::string, SuspectEntry*>> due;
  for (auto& [name, e] : suspicions_)
    if (e.suspicion.Deadline() <= now) due.emplace_back(name, &e);
  for (auto& [name, e] : due) {
    Node* n = find(name);
    // Copied out now, since dead() erases the entry that e points to.
    uint32_t inc = e->incarnation;
    int confirmations = e->suspicion.Confirmations();
    if (!n || n->info.state != NodeState::Suspect) {
      suspicions_.erase(name);
      continue;
    }
    reporter_.Log("INFO", "Marking " + name + " as failed, suspect timeout reached (" + std::to_string(confirmations) +
                              " peer confirmations)");
    // This member is the accuser, so the entry becomes Dead and not Left.
    dead(Accusation{cfg_.name, inc, name}, p);
    suspicions_.erase(name);
  }
}

bool MemberState::Leave(std::function<void()> gossiped) {
  base::MutexLock lk(&mu_);
  if (leaving_ || stopped_) return false;
  // Set before anything is queued, so that echoes of the departure are not refuted.
  leaving_ = true;
  bool others = false;
  for (auto& [name, n] : nodes_)
    if (name != cfg_.name && n->info.state == NodeState::Alive) others = true;
  // Accuser and accused are the same, which peers read as a departure. The state is set directly
  // below and not through dead(), so no leave event is raised for this member.
  broadcastNamed(cfg_.name, EncodeDead(Accusation{cfg_.name, incarnation_, cfg_.name}), std::move(gossiped));
  Node* self = find(cfg_.name);
  self->info.state = NodeState::Left;
  self->stateChange = Steady::now();
  refreshCounts();
  return others;
}

void MemberState::UpdateMeta(std::string meta) {
  base::MutexLock lk(&mu_);
  // Raised before selfAlive reads it; at the old incarnation peers would ignore the new metadata.
  ++incarnation_;
  Node* self = find(cfg_.name);
  self->info.meta = std::move(meta);
  self->info.incarnation = incarnation_;
  broadcastNamed(cfg_.name, Encode(selfAlive()));
}

void MemberState::Stop() {
  base::MutexLock lk(&mu_);
  // Later calls of Leave, EarliestSuspicion and SuspicionsDue return early, while the table itself
  // stays readable.
  stopped_ = true;
  suspicions_.clear();
}

std::vector<NodeInfo> MemberState::Members() const {
  base::MutexLock lk(&mu_);
  std::vector<NodeInfo> out;
  for (auto* n : probeOrder_)
    if (n->info.state == NodeState::Alive || n->info.state == NodeState::Suspect) out.push_back(n->info);
  // Sorted by name because probeOrder_ is reshuffled each round and would give callers a changing
  // order.
  std::sort(out.begin(), out.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.name < b.name; });
  return out;
}

std::vector<NodeInfo> MemberState::AllNodes() const {
  base::MutexLock lk(&mu_);
  std::vector<NodeInfo> out;
  for (auto& [_, n] : nodes_) out.push_back(n->info);
  std::sort(out.begin(), out.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.name < b.name; });
  return out;
}

NodeInfo MemberState::LocalNode() const {
  base::MutexLock lk(&mu_);
  return nodes_.at(cfg_.name)->info;
}

}  // namespace gossip
