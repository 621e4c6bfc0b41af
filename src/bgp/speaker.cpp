#include "bgp/speaker.h"

#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "bgp/blackhole.h"
#include "bgp/flowspec.h"
#include "bgp4/message.h"
#include "models/json_fields.h"

namespace torvane::bgp {

using models::detail::PutInt;
using models::detail::PutString;
using models::detail::PutTime;

namespace {

constexpr int64_t kDefaultHoldTime = 90;

std::string familyName(bgp4::Family f) {
  if (f == bgp4::kIPv4Unicast) return "unicast";
  if (f == bgp4::kIPv4FlowSpec) return "flow_spec_unicast";
  return "unknown";
}

}  // namespace

base::Json ActivePath::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "rule_name", RuleName);
  PutString(j, "path_type", PathType);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "action", Action, true);
  PutString(j, "protocol", Protocol, true);
  PutInt(j, "source_port", SourcePort, true);
  PutString(j, "source_ip", SourceIP, true);
  PutTime(j, "created_at", CreatedAt);
  return j;
}

base::Json AfiSafiStatus::ToJson() const {
  base::Json j = base::Json::object();
  j["family"] = Family;
  j["advertised"] = Advertised;
  j["received"] = Received;
  j["accepted"] = Accepted;
  return j;
}

base::Json PeerStatus::ToJson() const {
  base::Json j = base::Json::object();
  j["neighbor_address"] = NeighborAddress;
  j["peer_asn"] = PeerASN;
  j["session_state"] = SessionState;
  j["uptime"] = Uptime;
  j["messages_sent"] = MessagesSent;
  j["messages_received"] = MessagesReceived;
  j["prefixes_sent"] = PrefixesSent;
  j["prefixes_received"] = PrefixesReceived;
  if (!AfiSafis.empty()) {
    base::Json list = base::Json::array();
    for (const auto& a : AfiSafis) list.push_back(a.ToJson());
    j["afi_safis"] = std::move(list);
  }
  j["admin_down"] = AdminDown;
  j["keepalives_sent"] = KeepalivesSent;
  j["keepalives_recv"] = KeepalivesRecv;
  j["updates_sent"] = UpdatesSent;
  j["updates_recv"] = UpdatesRecv;
  j["notifications_sent"] = NotificationsSent;
  j["notifications_recv"] = NotificationsRecv;
  return j;
}

Speaker::Speaker(const config::BGPConfig& cfg, logging::Logger logger, SpeakerOptions options, base::Clock& clock)
    : cfg_(cfg), logger_(std::move(logger)), options_(std::move(options)), clock_(clock) {}

Speaker::~Speaker() {
  if (server_) server_->Stop();
}

bgp4::Server* Speaker::running() const {
  if (stopped_) throw base::Error("BGP speaker is stopped");
  if (!started_) throw base::Error("BGP speaker is not started");
  return server_.get();
}

void Speaker::Start() {
  if (started_ || stopped_ || server_) throw base::Error("failed to start BGP: speaker already started");
  // RFC 4271 allows a hold time of 0 or at least 3 seconds.
  const int64_t hold = cfg_.HoldTime == 0 ? kDefaultHoldTime : cfg_.HoldTime;
  if (hold < 3 || hold > 65535)
    throw base::Error(fmt::format("failed to start BGP: invalid hold time {}: must be 0 or between 3 and 65535 seconds",
                                  cfg_.HoldTime));
  if (cfg_.ListenPort < -1 || cfg_.ListenPort > 65535)
    throw base::Error(fmt::format("failed to start BGP: invalid listen port {}", cfg_.ListenPort));
  const int listenPort = cfg_.ListenPort == 0 ? -1 : int(cfg_.ListenPort);
  server_ = std::make_unique<bgp4::Server>(logger_, clock_);
  try {
    server_->Start(bgp4::GlobalConfig{cfg_.LocalASN, cfg_.RouterID, listenPort, options_.ListenAddress});
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to start BGP", e);
  }
  started_ = true;
  logger_.Info("BGP speaker started", {logging::Uint("asn", cfg_.LocalASN), logging::String("router_id", cfg_.RouterID),
                                       logging::Int("listen_port", listenPort)});
  for (const auto& neighbor : cfg_.Neighbors) {
    bgp4::PeerConfig p;
    p.neighborAddress = neighbor;
    p.peerAs = cfg_.LocalASN;  // every session is internal BGP
    p.holdTime = uint16_t(hold);
    p.keepaliveInterval = uint16_t(hold / 3);
    p.connectRetry = options_.ConnectRetry;
    p.families = {bgp4::kIPv4Unicast, bgp4::kIPv4FlowSpec};
    p.remotePort = options_.RemotePort;
    p.localAddress = options_.LocalAddress;
    try {
      server_->AddPeer(p);
      logger_.Info("BGP peer added", {logging::String("neighbor", neighbor)});
    } catch (const std::exception& e) {
      logger_.Error("Failed to add BGP peer", {logging::String("neighbor", neighbor), logging::Err(e)});
    }
  }
}

void Speaker::Stop() {
  if (stopped_.exchange(true)) return;
  if (!server_) return;
  std::vector<std::string> names;
  {
    base::ReaderMutexLock l(&activePathsMu_);
    for (const auto& [name, entry] : activePaths_) names.push_back(name);
  }
  if (started_) {
    for (const auto& name : names) {
      try {
        withdraw(name);
      } catch (const std::exception&) {
        // already logged by withdraw
      }
    }
  }
  server_->Stop();
  logger_.Info("BGP speaker stopped");
}

void Speaker::deleteFromServer(bgp4::PathId id, const std::string& ruleName) {
  try {
    server_->DeletePath(id);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to withdraw BGP path", {logging::String("rule_name", ruleName), logging::Err(e)});
    throw;
  }
}

void Speaker::announce(const std::string& name, const Path& path, activePathEntry entry) {
  bgp4::Server* server = running();
  std::string key(1, char(path.Family.safi));
  key += bgp4::EncodeNlri(path.Family, path.NLRI);
  base::MutexLock change(&changeMu_);
  // The server supersedes a stored path of the same NLRI, so the new id
  // stands for every name sharing it.
  const bgp4::PathId id = server->AddPath(path.Family, path.NLRI, path.Attributes);
  std::optional<bgp4::PathId> orphaned;
  {
    base::MutexLock l(&activePathsMu_);
    announcedPath& p = paths_[key];
    p.ID = id;
    auto it = activePaths_.find(name);
    const bool sameKey = it != activePaths_.end() && it->second.PathKey == key;
    if (!sameKey) ++p.Owners;
    if (it != activePaths_.end() && !sameKey) {
      // The name moves to another path: give up its share of the old one.
      auto old = paths_.find(it->second.PathKey);
      if (old != paths_.end() && --old->second.Owners == 0) {
        orphaned = old->second.ID;
        paths_.erase(old);
      }
    }
    entry.PathKey = key;
    activePaths_[name] = std::move(entry);
  }
  if (orphaned) {
    try {
      deleteFromServer(*orphaned, name);
    } catch (const std::exception&) {
      // Logged; the name is booked to its new path.
    }
  }
}

std::string Speaker::AddBlackhole(const std::string& ip) { return AddBlackholeNamed(ip, "NR-" + ip); }

std::string Speaker::AddBlackholeNamed(const std::string& ip, const std::string& name) {
  running();
  Path path = BuildBlackholeRoute(ip, cfg_.LocalASN, cfg_.RouterID);
  activePathEntry entry;
  entry.TargetIP = ip;
  entry.PathType = "blackhole";
  entry.CreatedAt = clock_.Now();
  try {
    announce(name, path, std::move(entry));
  } catch (const std::exception& e) {
    throw base::Error::Wrap(fmt::format("failed to add blackhole route for {}", ip), e);
  }
  logger_.Info("BGP blackhole route advertised",
               {logging::String("target_ip", ip), logging::String("rule_name", name)});
  return name;
}

std::string Speaker::AddFlowSpec(const models::ScrubRule& rule) {
  running();
  Path path = BuildFlowSpecPath(rule, cfg_.RouterID);
  activePathEntry entry;
  entry.TargetIP = rule.TargetIP;
  entry.PathType = "flowspec";
  entry.Action = rule.Action;
  entry.Protocol = rule.Protocol;
  entry.SourcePort = rule.SourcePort;
  entry.SourceIP = rule.SourceIP;
  entry.CreatedAt = clock_.Now();
  try {
    announce(rule.RuleName, path, std::move(entry));
  } catch (const std::exception& e) {
    throw base::Error::Wrap(fmt::format("failed to add FlowSpec for {}", rule.RuleName), e);
  }
  logger_.Info("BGP FlowSpec route advertised",
               {logging::String("rule_name", rule.RuleName), logging::String("target_ip", rule.TargetIP),
                logging::String("vector", rule.VectorType), logging::String("action", rule.Action)});
  return rule.RuleName;
}

void Speaker::removePath(const std::string& ruleName) {
  running();
  withdraw(ruleName);
}

void Speaker::withdraw(const std::string& ruleName) {
  base::MutexLock change(&changeMu_);
  std::optional<bgp4::PathId> id;
  {
    base::MutexLock l(&activePathsMu_);
    auto it = activePaths_.find(ruleName);
    if (it == activePaths_.end()) return;
    auto p = paths_.find(it->second.PathKey);
    if (p != paths_.end() && --p->second.Owners == 0) {
      id = p->second.ID;
      paths_.erase(p);
    }
    activePaths_.erase(it);
  }
  // Another name still announces the same NLRI: the path stays.
  if (id) deleteFromServer(*id, ruleName);
  logger_.Info("BGP path withdrawn", {logging::String("rule_name", ruleName)});
}

bool Speaker::IsEstablished() const {
  if (!started_) return false;
  for (const auto& p : server_->ListPeers())
    if (p.state == bgp4::SessionState::Established) return true;
  return false;
}

int64_t Speaker::ActivePathCount() const {
  base::ReaderMutexLock l(&activePathsMu_);
  return int64_t(activePaths_.size());
}

bool Speaker::HasPath(const std::string& ruleName) const {
  base::ReaderMutexLock l(&activePathsMu_);
  return activePaths_.contains(ruleName);
}

std::vector<ActivePath> Speaker::ListActivePaths() const {
  base::ReaderMutexLock l(&activePathsMu_);
  std::vector<ActivePath> out;
  out.reserve(activePaths_.size());
  for (const auto& [name, e] : activePaths_)
    out.push_back(
        ActivePath{name, e.PathType, e.TargetIP, e.Action, e.Protocol, e.SourcePort, e.SourceIP, e.CreatedAt});
  return out;
}

base::Json Speaker::GetStatus() const {
  base::Json j = base::Json::object();
  j["enabled"] = cfg_.Enabled;
  j["established"] = IsEstablished();
  j["local_asn"] = cfg_.LocalASN;
  j["router_id"] = cfg_.RouterID;
  j["active_paths"] = ActivePathCount();
  j["peer_count"] = started_ ? int64_t(server_->ListPeers().size()) : int64_t(0);
  return j;
}

std::vector<PeerStatus> Speaker::ListPeers() const {
  std::vector<PeerStatus> out;
  if (!started_) return out;
  for (const auto& p : server_->ListPeers()) {
    PeerStatus s;
    s.NeighborAddress = p.config.neighborAddress;
    s.PeerASN = p.config.peerAs;
    s.AdminDown = p.adminDown;
    s.SessionState = std::string(bgp4::SessionStateName(p.state));
    s.MessagesSent = p.sent.total;
    s.KeepalivesSent = p.sent.keepalive;
    s.UpdatesSent = p.sent.update;
    s.NotificationsSent = p.sent.notification;
    s.MessagesReceived = p.received.total;
    s.KeepalivesRecv = p.received.keepalive;
    s.UpdatesRecv = p.received.update;
    s.NotificationsRecv = p.received.notification;
    s.Uptime = base::IsZero(p.upSince) ? 0 : base::UnixSeconds(p.upSince);
    s.LastError = p.lastError;
    for (const auto& f : p.families) {
      AfiSafiStatus a{familyName(f.family), uint32_t(f.advertised), uint32_t(f.received), uint32_t(f.accepted)};
      s.PrefixesSent += a.Advertised;
      s.PrefixesReceived += a.Received;
      s.AfiSafis.push_back(std::move(a));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace torvane::bgp
