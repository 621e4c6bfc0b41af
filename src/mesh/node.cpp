#include "mesh/node.h"

#include <fmt/format.h>

#include <mutex>

#include "base/error.h"

namespace torvane::mesh {
namespace {

constexpr auto kLeaveTimeout = std::chrono::seconds(5);
constexpr int kRetransmitMult = 3;

}  // namespace

std::string GossipKey(const std::string& configured) {
  std::string key = configured.substr(0, 32);
  key.resize(32, '\0');
  return key;
}

// Answers the gossip layer's callbacks for the node.
class Node::Delegate final : public gossip::Delegate, public gossip::EventDelegate {
 public:
  explicit Delegate(Node& node) : node_(node) {}

  std::string NodeMeta(size_t limit) override {
    base::ReaderMutexLock lk(&node_.metaMu_);
    return node_.meta_.substr(0, limit);
  }
  void NotifyMsg(std::string_view payload) override { node_.HandleRawMessage(payload); }
  std::vector<std::string> GetBroadcasts(size_t overhead, size_t limit) override {
    return node_.queue_->Get(overhead, limit);
  }
  std::string LocalState(bool join) override { return node_.localState(join); }
  void MergeRemoteState(std::string_view state, bool join) override { node_.mergeRemoteState(state, join); }
  void NotifyJoin(const gossip::NodeInfo& n) override { node_.onJoin(n); }
  void NotifyLeave(const gossip::NodeInfo& n) override { node_.onLeave(n); }
  void NotifyUpdate(const gossip::NodeInfo& n) override { node_.onUpdate(n); }

 private:
  Node& node_;
};

Node::Node(std::string name, NodeRole role, config::MeshConfig mesh, logging::Logger logger, base::Clock& clock)
    : name_(std::move(name)),
      role_(std::move(role)),
      mesh_(std::move(mesh)),
      logger_(logger.Component("mesh")),
      clock_(clock),
      delegate_(std::make_unique<Delegate>(*this)),
      queue_(std::make_unique<gossip::BroadcastQueue>(
          kRetransmitMult, [this] { return started_.load() && list_ ? list_->NumMembers() : 1; })) {}

Node::~Node() {
  if (list_) list_->Shutdown();
}

void Node::Start() {
  gossip::Config cfg = gossip::Config::DefaultLAN();
  cfg.name = name_;
  cfg.bindAddr = mesh_.BindAddr;
  cfg.bindPort = static_cast<int>(mesh_.BindPort);
  cfg.advertisePort = static_cast<int>(mesh_.BindPort);
  cfg.delegate = delegate_.get();
  cfg.events = delegate_.get();
  logging::Logger lg = logger_;
  cfg.logOutput = [lg](std::string_view line) { lg.Debug(line); };

  NodeMeta meta;
  meta.Name = name_;
  meta.Role = role_;
  {
    base::MutexLock lk(&metaMu_);
    meta_ = meta.Encode();
  }

  if (!mesh_.EncryptionKey.empty()) {
    if (mesh_.EncryptionKey.size() < 32)
      logger_.Warn("Mesh encryption key is shorter than 32 bytes; it is padded with zero bytes",
                   {logging::Int("key_length", static_cast<int64_t>(mesh_.EncryptionKey.size()))});
    cfg.keys.push_back(GossipKey(mesh_.EncryptionKey));
  }

  try {
    list_ = gossip::Memberlist::Create(std::move(cfg));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to create memberlist", e);
  }
  started_.store(true);

  if (!mesh_.SeedNodes.empty()) {
    int contacted = 0;
    try {
      contacted = list_->Join(mesh_.SeedNodes);
      logger_.Info("Joined mesh cluster", {logging::Int("nodes_contacted", contacted)});
    } catch (const std::exception& e) {
      logger_.Warn("Failed to join some seed nodes", {logging::Err(e), logging::Int("joined", contacted)});
    }
  }
  logger_.Info("Mesh node started", {logging::String("name", name_), logging::String("role", role_),
                                     logging::String("bind", fmt::format("{}:{}", mesh_.BindAddr, mesh_.BindPort)),
                                     logging::Int("members", list_->NumMembers())});
}

void Node::Stop() {
  if (!list_) return;
  try {
    list_->Leave(kLeaveTimeout);
  } catch (const std::exception& e) {
    logger_.Warn("Error leaving mesh", {logging::Err(e)});
  }
  list_->Shutdown();
}

void Node::Broadcast(const MeshMessage& msg) {
  std::string data;
  try {
    data = msg.Encode();
  } catch (const std::exception& e) {
    throw base::Error::Wrap("encode message", e);
  }
  queue_->Queue(std::make_shared<gossip::SimpleBroadcast>("", std::move(data)));
}

void Node::SendTo(const std::string& name, const MeshMessage& msg) {
  gossip::NodeInfo target;
  {
    base::ReaderMutexLock lk(&mu_);
    auto it = members_.find(name);
    if (it == members_.end() || name == name_) throw base::Error(fmt::format("node {} not found in mesh", name));
    target = it->second;
  }
  std::string data;
  try {
    data = msg.Encode();
  } catch (const std::exception& e) {
    throw base::Error::Wrap("encode message", e);
  }
  list_->SendBestEffort(target.addr, target.port, data);
}

std::vector<gossip::NodeInfo> Node::Members() const {
  if (!started_.load()) return {};
  return list_->Members();
}

int Node::NumMembers() const { return started_.load() ? list_->NumMembers() : 0; }

uint16_t Node::Port() const { return started_.load() ? list_->Port() : 0; }

std::vector<gossip::NodeInfo> Node::MembersByRole(const NodeRole& role) const {
  std::vector<gossip::NodeInfo> out;
  for (auto& m : Members()) {
    auto meta = NodeMeta::Decode(m.meta);
    if (meta && meta->Role == role) out.push_back(std::move(m));
  }
  return out;
}

void Node::RegisterHandler(const MessageType& type, MessageHandler handler) {
  base::MutexLock lk(&mu_);
  handlers_[type].push_back(std::move(handler));
}

void Node::RegisterStateHandler(const std::string& name, std::shared_ptr<StateHandler> handler) {
  base::MutexLock lk(&mu_);
  stateHandlers_[name] = std::move(handler);
}

void Node::UpdateMeta(const NodeMeta& meta) {
  {
    base::MutexLock lk(&metaMu_);
    meta_ = meta.Encode();
  }
  if (started_.load()) {
    try {
      list_->UpdateNode();
    } catch (const std::exception& e) {
      logger_.Warn("Failed to update node metadata", {logging::Err(e)});
    }
  }
}

void Node::HandleRawMessage(std::string_view data) {
  if (data.empty()) return;
  if (data.size() > kMaxEnvelopeSize) {
    dropped_.fetch_add(1);
    logger_.Debug("Dropped oversized mesh message", {logging::Int("size", static_cast<int64_t>(data.size()))});
    return;
  }
  auto msg = DecodeMeshMessage(data);
  if (!msg) {
    dropped_.fetch_add(1);
    logger_.Debug("Failed to decode mesh message", {logging::Err("not a mesh envelope")});
    return;
  }
  if (msg->Origin == name_) return;
  if (seenBefore(data)) return;
  handleMessage(*msg);
}

bool Node::seenBefore(std::string_view data) {
  uint64_t digest = std::hash<std::string_view>{}(data);
  base::MutexLock lk(&seenMu_);
  if (!seen_.insert(digest).second) return true;
  seenOrder_.push_back(digest);
  if (seenOrder_.size() > kSeenWindow) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return false;
}

std::optional<std::string> Node::commandRefusal(const MeshMessage& msg) {
  const int64_t now = base::UnixMillis(clock_.Now());
  const int64_t maxAge = kCommandMaxAge.count();
  if (msg.Timestamp < now - maxAge) return "too old";
  if (msg.Timestamp > now + maxAge) return "timestamp in the future";
  // The envelope as sent: its origin, time and payload.
  const uint64_t digest =
      std::hash<std::string>{}(msg.Origin + '\n' + std::to_string(msg.Timestamp) + '\n' + base::Dump(msg.Payload));
  base::MutexLock lk(&commandsMu_);
  // Commands older than the window could not be obeyed again anyway.
  for (auto it = recentCommands_.begin(); it != recentCommands_.end() && it->first < now - maxAge;) {
    recentDigests_.erase(it->second);
    it = recentCommands_.erase(it);
  }
  if (recentDigests_.contains(digest)) return "already obeyed";
  if (recentDigests_.size() >= kMaxRecentCommands) return "too many recent commands";
  recentDigests_.insert(digest);
  recentCommands_.emplace(msg.Timestamp, digest);
  return std::nullopt;
}

bool Node::fromController(const std::string& origin) const {
  base::ReaderMutexLock lk(&mu_);
  auto it = members_.find(origin);
  if (it == members_.end()) return false;
  auto meta = NodeMeta::Decode(it->second.meta);
  return meta && meta->Role == RoleController;
}

void Node::handleMessage(const MeshMessage& msg) {
  if (msg.Type == MessageTypeMitigationCommand) {
    if (!Encrypted()) {
      dropped_.fetch_add(1);
      logger_.Warn("Refused mitigation command: the mesh is not encrypted", {logging::String("origin", msg.Origin)});
      return;
    }
    if (!fromController(msg.Origin)) {
      dropped_.fetch_add(1);
      logger_.Warn("Refused mitigation command: origin is not a controller member",
                   {logging::String("origin", msg.Origin)});
      return;
    }
    if (auto why = commandRefusal(msg)) {
      dropped_.fetch_add(1);
      logger_.Warn("Refused mitigation command: " + *why,
                   {logging::String("origin", msg.Origin), logging::Int("ts", msg.Timestamp)});
      return;
    }
  }
  std::vector<MessageHandler> list;
  {
    base::ReaderMutexLock lk(&mu_);
    auto it = handlers_.find(msg.Type);
    if (it == handlers_.end()) return;
    list = it->second;
  }
  for (auto& h : list) {
    try {
      h(msg);
    } catch (const std::exception& e) {
      logger_.Error("Mesh message handler failed", {logging::String("type", msg.Type), logging::Err(e)});
    }
  }
}

std::string Node::localState(bool /*join*/) {
  std::map<std::string, std::shared_ptr<StateHandler>> handlers;
  {
    base::ReaderMutexLock lk(&mu_);
    handlers = stateHandlers_;
  }
  if (handlers.empty()) return {};
  base::Json state = base::Json::object();
  try {
    for (auto& [name, h] : handlers)
      if (auto v = h->ExportState()) state[name] = std::move(*v);
    return base::Dump(state);
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal local state", {logging::Err(e)});
    return {};
  }
}

void Node::mergeRemoteState(std::string_view data, bool join) {
  if (data.empty()) return;
  auto state = base::TryParse(data);
  if (!state || !state->is_object()) {
    logger_.Debug("Failed to unmarshal remote state", {logging::Err("not a JSON object")});
    return;
  }
  std::map<std::string, std::shared_ptr<StateHandler>> handlers;
  {
    base::ReaderMutexLock lk(&mu_);
    handlers = stateHandlers_;
  }
  for (auto& [name, value] : state->items()) {
    auto it = handlers.find(name);
    if (it == handlers.end()) continue;
    try {
      it->second->MergeState(value, join);
    } catch (const std::exception& e) {
      logger_.Error("Failed to merge remote state", {logging::String("name", name), logging::Err(e)});
    }
  }
}

void Node::onJoin(const gossip::NodeInfo& n) {
  if (n.name == name_) return;
  if (auto meta = NodeMeta::Decode(n.meta))
    logger_.Info("Node joined mesh", {logging::String("node", n.name), logging::String("role", meta->Role),
                                      logging::String("region", meta->Region), logging::String("addr", n.addr)});
  else
    logger_.Info("Node joined mesh", {logging::String("node", n.name), logging::String("addr", n.addr)});
  base::MutexLock lk(&mu_);
  members_[n.name] = n;
}

void Node::onLeave(const gossip::NodeInfo& n) {
  if (n.name == name_) return;
  logger_.Info("Node left mesh", {logging::String("node", n.name), logging::String("addr", n.addr)});
  base::MutexLock lk(&mu_);
  members_.erase(n.name);
}

void Node::onUpdate(const gossip::NodeInfo& n) {
  if (n.name == name_) return;
  base::MutexLock lk(&mu_);
  members_[n.name] = n;
}

}  // namespace torvane::mesh
