#include "gossip/memberlist.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>

#include "base/error.h"
#include "base/net.h"
#include "gossip/stream.h"
#include "gossip/suspicion.h"

namespace gossip {
namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kMaxPacket = 65536;
constexpr size_t kEncryptHeader = 5;  // type byte and 32-bit length
constexpr size_t kMetaLimit = 512;
constexpr int kMaxNesting = 4;

std::string firstHostAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    found = buf;
    break;
  }
  freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

bool validVsn(const Vsn& v) { return v[0] != 0 && v[1] != 0 && v[0] <= v[1]; }

}  // namespace

Config Config::DefaultLAN() { return Config{}; }

Config Config::DefaultLocal() {
  Config c;
  c.probeInterval = std::chrono::milliseconds(1000);
  c.probeTimeout = std::chrono::milliseconds(200);
  c.indirectChecks = 1;
  c.suspicionMult = 3;
  c.retransmitMult = 2;
  c.gossipInterval = std::chrono::milliseconds(100);
  c.gossipToTheDeadTime = std::chrono::milliseconds(15000);
  c.pushPullInterval = std::chrono::milliseconds(15000);
  c.tcpTimeout = std::chrono::milliseconds(1000);
  return c;
}

struct Memberlist::Impl {
  struct Node {
    NodeInfo info;
    std::string rawAddr;
    Steady::time_point stateChange;
  };

  struct SuspectEntry {
    Suspicion suspicion;
    uint32_t incarnation;  // the one the member is declared dead at
  };

  // One probe of one member, from the ping to the verdict.
  struct Probe {
    std::string target;
    uint32_t seq = 0;
    bool acked = false;
    int nacks = 0;
    int expectedNacks = 0;
  };

  struct AckHandler {
    std::function<void()> onAck;
    std::function<void()> onNack;
    Steady::time_point expires;
  };

  // Callbacks collected under the lock, run after it is released.
  using Pending = std::vector<std::function<void()>>;

  Memberlist* owner;
  Config cfg;
  Keyring keys;
  std::string advertiseRaw;
  uint16_t advertisePort = 0;

  asio::io_context io;
  asio::ip::udp::socket udp{io};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer probeTimer{io}, gossipTimer{io}, pushPullTimer{io};
  // Fires at the earliest suspicion deadline; touched on the I/O thread only.
  asio::steady_timer suspicionTimer{io};
  std::thread ioThread;
  std::array<char, kMaxPacket> rxBuf{};
  asio::ip::udp::endpoint rxFrom;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Node>> nodes;
  std::vector<Node*> probeOrder;
  size_t probeIndex = 0;
  uint32_t incarnation = 0;
  bool leaving = false;
  std::atomic<bool> shutdown{false};
  int awareness = 0;  // local health score
  std::unordered_map<std::string, SuspectEntry> suspicions;
  std::unordered_map<uint32_t, AckHandler> acks;
  std::mt19937_64 rng{std::random_device{}()};
  Steady::time_point lastMemberRefusalLog{};

  std::atomic<uint32_t> seq{0};
  BroadcastQueue queue;

  // TCP exchanges in flight (threads) and their sockets, for shutdown.
  std::mutex streamMu;
  std::condition_variable streamCv;
  int activeStreams = 0;
  int inboundStreams = 0;
  std::unordered_map<std::string, int> inboundByAddr;
  std::set<int> streamFds;
  Steady::time_point lastStreamRefusalLog{};
  ReadBudget inboundBytes{cfg.maxInboundBytesPerAddr, cfg.maxInboundBytes};

  mutable std::mutex statsMu;
  Stats stats;

  explicit Impl(Memberlist* o, Config c)
      : owner(o),
        cfg(std::move(c)),
        keys(cfg.keys),
        queue(cfg.retransmitMult, [this] { return static_cast<int>(knownNodes.load()); }) {}

  std::atomic<int> knownNodes{1};

  // ---- logging and counters ----
  void log(std::string_view level, const std::string& text) const {
    if (cfg.logOutput) cfg.logOutput("[" + std::string(level) + "] memberlist: " + text);
  }
  void count(uint64_t Stats::*field) {
    std::lock_guard lk(statsMu);
    ++(stats.*field);
  }

  void runPending(Pending& p) {
    for (auto& f : p) f();
    p.clear();
  }

  // ---- sending ----
  std::string sealPacket(std::string_view msg) const {
    if (keys.Empty()) return std::string(msg);
    return keys.Encrypt(msg, {});
  }

  void sendRaw(const std::string& rawAddr, uint16_t port, std::string_view msg) {
    std::string packet;
    try {
      packet = sealPacket(msg);
    } catch (const std::exception& e) {
      log("ERR", std::string("Failed to encrypt packet: ") + e.what());
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (rawAddr.size() == 4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      std::memcpy(&sin->sin_addr, rawAddr.data(), 4);
      len = sizeof(sockaddr_in);
    } else if (rawAddr.size() == 16) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      std::memcpy(&sin6->sin6_addr, rawAddr.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      return;
    }
    if (::sendto(udp.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&ss), len) < 0)
      log("ERR", std::string("Failed to send UDP packet: ") + std::strerror(errno));
  }

  size_t packetBudget() const {
    size_t budget = cfg.udpBufferSize - 2;
    if (!keys.Empty()) budget -= Keyring::kOverhead;
    return budget;
  }

  // Own broadcasts first, then the application's (sent as user messages).
  std::vector<std::string> collectBroadcasts(size_t limit) {
    std::vector<std::string> msgs = queue.Get(2, limit);
    size_t used = 0;
    for (auto& m : msgs) used += m.size() + 2;
    if (cfg.delegate && limit > used + 3) {
      for (auto& b : cfg.delegate->GetBroadcasts(3, limit - used)) msgs.push_back(EncodeUserPacket(b));
    }
    return msgs;
  }

  // Sends `primary` with whatever broadcasts still fit. Called without the lock.
  void sendWithPiggyback(const std::string& rawAddr, uint16_t port, std::string primary) {
    size_t budget = packetBudget();
    if (primary.size() + 2 + 3 >= budget) return sendRaw(rawAddr, port, primary);
    auto extra = collectBroadcasts(budget - primary.size() - 2);
    if (extra.empty()) return sendRaw(rawAddr, port, primary);
    std::vector<std::string> parts;
    parts.push_back(std::move(primary));
    for (auto& e : extra) {
      if (parts.size() >= 127) break;
      parts.push_back(std::move(e));
    }
    sendRaw(rawAddr, port, EncodeCompound(parts));
  }

  // ---- node table (all under mu) ----
  Node* find(const std::string& name) {
    auto it = nodes.find(name);
    return it == nodes.end() ? nullptr : it->second.get();
  }

  void refreshCounts() {
    int alive = 0;
    for (auto& [_, n] : nodes)
      if (n->info.state == NodeState::Alive || n->info.state == NodeState::Suspect) ++alive;
    owner->numMembers_.store(alive);
    knownNodes.store(static_cast<int>(nodes.size()));
  }

  Alive selfAlive() const {
    Alive a;
    a.addr = advertiseRaw;
    a.incarnation = incarnation;
    a.meta = nodes.at(cfg.name)->info.meta;
    a.node = cfg.name;
    a.port = advertisePort;
    a.vsn = cfg.vsn;
    return a;
  }

  void broadcastNamed(const std::string& node, std::string msg, std::function<void()> done = nullptr) {
    queue.Queue(std::make_shared<SimpleBroadcast>(node, std::move(msg), std::move(done)));
  }

  void refute(uint32_t accused) {
    incarnation = std::max(incarnation + 1, accused + 1);
    Node* self = find(cfg.name);
    if (self) self->info.incarnation = incarnation;
    awareness = std::min(awareness + 1, cfg.awarenessMaxMultiplier - 1);
    broadcastNamed(cfg.name, Encode(selfAlive()));
    log("WARN", "Refuting an accusation, incarnation now " + std::to_string(incarnation));
  }

  void notify(Pending& p, void (EventDelegate::*fn)(const NodeInfo&), const NodeInfo& info) {
    if (!cfg.events) return;
    EventDelegate* ev = cfg.events;
    p.push_back([ev, fn, info] { (ev->*fn)(info); });
  }

  void aliveNode(const Alive& a, bool bootstrap, Pending& p) {
    if (!validVsn(a.vsn)) {
      log("WARN", "Ignoring an alive message for '" + a.node + "' with a bad protocol version");
      return;
    }
    if (a.node == cfg.name) {
      if (bootstrap) return;
      if (leaving) return;
      Node* self = find(cfg.name);
      bool differs = a.meta != self->info.meta || a.vsn != cfg.vsn;
      if (a.incarnation > incarnation || (a.incarnation == incarnation && differs)) refute(a.incarnation);
      return;
    }
    Node* n = find(a.node);
    bool isNew = false;
    if (!n && nodes.size() >= cfg.maxMembers) {
      count(&Stats::membersRefused);
      auto now = Steady::now();
      if (now - lastMemberRefusalLog >= std::chrono::seconds(10)) {
        lastMemberRefusalLog = now;
        log("WARN", "Member table is full (" + std::to_string(cfg.maxMembers) + " members): refusing new member '" +
                        a.node + "'");
      }
      return;
    }
    if (!n) {
      auto node = std::make_unique<Node>();
      node->info.name = a.node;
      node->info.state = NodeState::Dead;
      node->rawAddr = a.addr;
      node->info.addr = IpToText(a.addr);
      node->info.port = a.port;
      node->stateChange = Steady::now();
      n = node.get();
      nodes.emplace(a.node, std::move(node));
      std::uniform_int_distribution<size_t> pos(0, probeOrder.size());
      probeOrder.insert(probeOrder.begin() + static_cast<long>(pos(rng)), n);
      isNew = true;
    } else if (n->rawAddr != a.addr || n->info.port != a.port) {
      if (n->info.state != NodeState::Left) {
        log("ERR", "Conflicting address for " + a.node + ". Mine: " + n->info.addr + ":" +
                       std::to_string(n->info.port) + " Theirs: " + IpToText(a.addr) + ":" + std::to_string(a.port));
        return;
      }
    }
    if (!isNew && a.incarnation <= n->info.incarnation &&
        !(n->info.state == NodeState::Left && (n->rawAddr != a.addr || n->info.port != a.port)))
      return;
    suspicions.erase(a.node);
    broadcastNamed(a.node, Encode(a));
    NodeState old = n->info.state;
    bool metaChanged = n->info.meta != a.meta;
    n->info.incarnation = a.incarnation;
    n->info.meta = a.meta;
    n->info.vsn = a.vsn;
    n->rawAddr = a.addr;
    n->info.addr = IpToText(a.addr);
    n->info.port = a.port;
    if (old != NodeState::Alive) {
      n->info.state = NodeState::Alive;
      n->stateChange = Steady::now();
    }
    refreshCounts();
    if (old == NodeState::Dead || old == NodeState::Left)
      notify(p, &EventDelegate::NotifyJoin, n->info);
    else if (metaChanged)
      notify(p, &EventDelegate::NotifyUpdate, n->info);
  }

  // Asks the I/O thread to aim the suspicion timer at the earliest deadline.
  void rescheduleSuspicions() {
    asio::post(io, [this] { armSuspicionTimer(); });
  }

  void armSuspicionTimer() {
    std::optional<Steady::time_point> earliest;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      for (auto& [_, e] : suspicions) {
        auto d = e.suspicion.Deadline();
        if (!earliest || d < *earliest) earliest = d;
      }
    }
    if (!earliest) return;
    suspicionTimer.expires_at(*earliest);
    suspicionTimer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      suspicionsDue();
    });
  }

  // Declares dead every suspect whose deadline has passed.
  void suspicionsDue() {
    Pending p;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      auto now = Steady::now();
      std::vector<std::pair<std::string, SuspectEntry*>> due;
      for (auto& [name, e] : suspicions)
        if (e.suspicion.Deadline() <= now) due.emplace_back(name, &e);
      for (auto& [name, e] : due) {
        Node* n = find(name);
        uint32_t inc = e->incarnation;
        int confirmations = e->suspicion.Confirmations();
        if (!n || n->info.state != NodeState::Suspect) {
          suspicions.erase(name);
          continue;
        }
        log("INFO", "Marking " + name + " as failed, suspect timeout reached (" + std::to_string(confirmations) +
                        " peer confirmations)");
        deadNode(Accusation{cfg.name, inc, name}, p);
        suspicions.erase(name);
      }
    }
    runPending(p);
    armSuspicionTimer();
  }

  void suspectNode(const Accusation& s, Pending& p) {
    Node* n = find(s.node);
    if (!n) return;
    if (s.incarnation < n->info.incarnation) return;
    if (auto it = suspicions.find(s.node); it != suspicions.end()) {
      // Another member (or our own probe) came to the same verdict on its
      // own: the timeout shrinks, and the others hear of it too.
      if (it->second.suspicion.Confirm(s.from)) {
        broadcastNamed(s.node, EncodeSuspect(s));
        rescheduleSuspicions();
      }
      return;
    }
    if (n->info.state != NodeState::Alive) return;
    if (s.node == cfg.name) {
      if (!leaving) refute(s.incarnation);
      return;
    }
    log("INFO", "Suspect " + s.node + " has failed, no acks received");
    broadcastNamed(s.node, EncodeSuspect(s));
    n->info.incarnation = s.incarnation;
    n->info.state = NodeState::Suspect;
    n->stateChange = Steady::now();
    auto bounds = ComputeSuspicionBounds(static_cast<int>(nodes.size()), cfg.suspicionMult,
                                         cfg.suspicionMaxTimeoutMult, cfg.probeInterval);
    suspicions.insert_or_assign(s.node, SuspectEntry{Suspicion(s.from, bounds, Steady::now()), s.incarnation});
    rescheduleSuspicions();
  }

  void deadNode(const Accusation& d, Pending& p) {
    Node* n = find(d.node);
    if (!n) return;
    if (d.incarnation < n->info.incarnation) return;
    suspicions.erase(d.node);
    if (n->info.state == NodeState::Dead || n->info.state == NodeState::Left) return;
    if (d.node == cfg.name && !leaving) {
      refute(d.incarnation);
      return;
    }
    broadcastNamed(d.node, EncodeDead(d));
    n->info.incarnation = d.incarnation;
    n->info.state = d.from == d.node ? NodeState::Left : NodeState::Dead;
    n->stateChange = Steady::now();
    refreshCounts();
    if (d.node != cfg.name) notify(p, &EventDelegate::NotifyLeave, n->info);
  }

  // ---- receiving ----
  void startReceive() {
    udp.async_receive_from(asio::buffer(rxBuf), rxFrom, [this](const asio::error_code& ec, size_t n) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        log("ERR", "UDP receive failed: " + ec.message());
      } else {
        handlePacket(std::string_view(rxBuf.data(), n), rxFrom);
      }
      if (udp.is_open()) startReceive();
    });
  }

  void handlePacket(std::string_view packet, const asio::ip::udp::endpoint& from) {
    count(&Stats::packetsReceived);
    if (packet.empty()) return count(&Stats::malformed);
    std::string plain;
    if (!keys.Empty()) {
      auto opened = keys.Decrypt(packet, {});
      if (!opened) {
        log("ERR", "Decrypt packet failed: No installed keys could decrypt the message from=" +
                       from.address().to_string() + ":" + std::to_string(from.port()));
        return count(&Stats::decryptFailed);
      }
      plain = std::move(*opened);
      packet = plain;
    }
    if (!packet.empty() && static_cast<uint8_t>(packet[0]) == static_cast<uint8_t>(MsgType::HasCrc)) {
      auto inner = UnwrapCrc(packet);
      if (!inner) {
        log("WARN", "Got invalid checksum for UDP packet");
        return count(&Stats::badChecksum);
      }
      packet = *inner;
    }
    std::string fromRaw;
    auto addr = from.address();
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      fromRaw.assign(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      auto v6 = addr.to_v6();
      if (v6.is_v4_mapped()) {
        auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
        fromRaw.assign(reinterpret_cast<const char*>(b.data()), 4);
      } else {
        auto b = v6.to_bytes();
        fromRaw.assign(reinterpret_cast<const char*>(b.data()), 16);
      }
    }
    Pending p;
    handleCommand(packet, fromRaw, from.port(), 0, p);
    runPending(p);
  }

  void handleCommand(std::string_view msg, const std::string& fromRaw, uint16_t fromPort, int depth, Pending& p) {
    if (msg.empty() || depth > kMaxNesting) return count(&Stats::malformed);
    auto type = static_cast<MsgType>(static_cast<uint8_t>(msg[0]));
    std::string_view body = msg.substr(1);
    switch (type) {
      case MsgType::Compound: {
        std::vector<std::string_view> parts;
        bool truncated = false;
        if (!SplitCompound(body, parts, truncated)) return count(&Stats::malformed);
        if (truncated) {
          log("WARN", "Compound request had truncated messages");
          count(&Stats::malformed);
        }
        for (auto part : parts) handleCommand(part, fromRaw, fromPort, depth + 1, p);
        return;
      }
      case MsgType::Compress: {
        auto inner = DecodeCompress(body, kMaxPacket * 4);
        if (!inner) return count(&Stats::malformed);
        return handleCommand(*inner, fromRaw, fromPort, depth + 1, p);
      }
      case MsgType::Ping: return handlePing(body, fromRaw, fromPort, p);
      case MsgType::IndirectPing: return handleIndirectPing(body, fromRaw, fromPort);
      case MsgType::Ack: {
        Ack a;
        if (!Decode(body, a)) return count(&Stats::malformed);
        return handleAck(a.seqNo, p);
      }
      case MsgType::Nack: {
        Nack n;
        if (!Decode(body, n)) return count(&Stats::malformed);
        return handleNack(n.seqNo, p);
      }
      case MsgType::Suspect: {
        Accusation a;
        if (!Decode(body, a)) return count(&Stats::malformed);
        std::lock_guard lk(mu);
        return suspectNode(a, p);
      }
      case MsgType::Alive: {
        Alive a;
        if (!Decode(body, a)) return count(&Stats::malformed);
        std::lock_guard lk(mu);
        return aliveNode(a, false, p);
      }
      case MsgType::Dead: {
        Accusation a;
        if (!Decode(body, a)) return count(&Stats::malformed);
        std::lock_guard lk(mu);
        return deadNode(a, p);
      }
      case MsgType::User: {
        if (!cfg.delegate || body.empty()) return;
        Delegate* d = cfg.delegate;
        p.push_back([d, payload = std::string(body)] { d->NotifyMsg(payload); });
        return;
      }
      default:
        log("ERR", "msg type (" + std::to_string(static_cast<int>(type)) + ") not supported");
        return count(&Stats::malformed);
    }
  }

  void handlePing(std::string_view body, const std::string& fromRaw, uint16_t fromPort, Pending& p) {
    Ping ping;
    if (!Decode(body, ping)) return count(&Stats::malformed);
    if (!ping.node.empty() && ping.node != cfg.name) {
      log("WARN", "Got ping for unexpected node '" + ping.node + "'");
      return;
    }
    std::string addr = fromRaw;
    uint16_t port = fromPort;
    if (!ping.sourceAddr.empty() && ping.sourcePort != 0) {
      addr = ping.sourceAddr;
      port = ping.sourcePort;
    }
    Ack ack{{}, ping.seqNo};
    p.push_back([this, addr, port, msg = Encode(ack)]() mutable { sendWithPiggyback(addr, port, std::move(msg)); });
  }

  void handleIndirectPing(std::string_view body, const std::string& fromRaw, uint16_t fromPort) {
    IndirectPing ind;
    if (!Decode(body, ind)) return count(&Stats::malformed);
    std::string replyAddr = fromRaw;
    uint16_t replyPort = fromPort;
    if (!ind.sourceAddr.empty() && ind.sourcePort != 0) {
      replyAddr = ind.sourceAddr;
      replyPort = ind.sourcePort;
    }
    uint16_t targetPort = ind.port ? ind.port : owner->port_;
    uint32_t localSeq = ++seq;
    uint32_t theirSeq = ind.seqNo;
    auto acked = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lk(mu);
      AckHandler h;
      h.onAck = [this, replyAddr, replyPort, theirSeq, acked] {
        if (acked->exchange(true)) return;
        sendRaw(replyAddr, replyPort, Encode(Ack{{}, theirSeq}));
      };
      h.expires = Steady::now() + cfg.probeInterval * 2;
      acks[localSeq] = std::move(h);
    }
    Ping ping{ind.node, localSeq, advertiseRaw, cfg.name, advertisePort};
    sendRaw(ind.target, targetPort, Encode(ping));
    if (ind.nack) {
      auto timer = std::make_shared<asio::steady_timer>(io, cfg.probeTimeout);
      timer->async_wait([this, timer, acked, replyAddr, replyPort, theirSeq](const asio::error_code& ec) {
        if (ec || acked->load()) return;
        sendRaw(replyAddr, replyPort, Encode(Nack{theirSeq}));
      });
    }
  }

  void handleAck(uint32_t seqNo, Pending& p) {
    std::lock_guard lk(mu);
    auto it = acks.find(seqNo);
    if (it == acks.end()) return;
    if (it->second.onAck) p.push_back(it->second.onAck);
  }

  void handleNack(uint32_t seqNo, Pending& p) {
    std::lock_guard lk(mu);
    auto it = acks.find(seqNo);
    if (it == acks.end()) return;
    if (it->second.onNack) p.push_back(it->second.onNack);
  }

  // ---- periodic tasks ----
  template <class Fn>
  void schedule(asio::steady_timer& t, Steady::duration d, Fn fn) {
    t.expires_after(d);
    t.async_wait([this, &t, fn](const asio::error_code& ec) {
      if (ec) return;
      fn();
    });
  }

  Steady::duration stagger(Steady::duration d) {
    std::uniform_int_distribution<int64_t> dist(0, std::max<int64_t>(1, d.count()) - 1);
    return Steady::duration(dist(rng));
  }

  // The probe interval and timeout, stretched by the local health score.
  Steady::duration scaled(std::chrono::milliseconds d) const {
    return std::chrono::duration_cast<Steady::duration>(d) * (awareness + 1);
  }

  void probeTick() {
    Steady::duration next;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      startProbe();
      pruneAcks();
      next = scaled(cfg.probeInterval);
    }
    schedule(probeTimer, next, [this] { probeTick(); });
  }

  void pruneAcks() {
    auto now = Steady::now();
    for (auto it = acks.begin(); it != acks.end();) {
      if (it->second.expires < now)
        it = acks.erase(it);
      else
        ++it;
    }
  }

  void addHealth(int delta) { awareness = std::clamp(awareness + delta, 0, cfg.awarenessMaxMultiplier - 1); }

  // The verdict on one probe: no ack makes the target suspect. A failed
  // probe whose helpers all sent their negative acknowledgements says the
  // target is at fault, not this member; each one missing counts against
  // our own health.
  void finishProbe(const std::shared_ptr<Probe>& probe) {
    Pending p;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      acks.erase(probe->seq);
      if (probe->acked) {
        addHealth(-1);
        return;
      }
      addHealth(probe->expectedNacks > 0 ? probe->expectedNacks - probe->nacks : 1);
      Node* n = find(probe->target);
      if (!n || (n->info.state != NodeState::Alive && n->info.state != NodeState::Suspect)) return;
      suspectNode(Accusation{cfg.name, n->info.incarnation, probe->target}, p);
    }
    runPending(p);
  }

  void resetProbeOrder() {
    auto now = Steady::now();
    std::vector<std::string> reap;
    for (auto& [name, n] : nodes) {
      if (name == cfg.name) continue;
      if ((n->info.state == NodeState::Dead || n->info.state == NodeState::Left) &&
          now - n->stateChange > cfg.gossipToTheDeadTime)
        reap.push_back(name);
    }
    for (auto& name : reap) {
      Node* n = find(name);
      probeOrder.erase(std::remove(probeOrder.begin(), probeOrder.end(), n), probeOrder.end());
      suspicions.erase(name);
      nodes.erase(name);
    }
    std::shuffle(probeOrder.begin(), probeOrder.end(), rng);
    probeIndex = 0;
    refreshCounts();
  }

  void startProbe() {
    Node* target = nullptr;
    for (size_t tries = 0; tries <= probeOrder.size(); ++tries) {
      if (probeIndex >= probeOrder.size()) resetProbeOrder();
      if (probeOrder.empty()) return;
      Node* n = probeOrder[probeIndex++];
      if (n->info.name == cfg.name) continue;
      if (n->info.state == NodeState::Dead || n->info.state == NodeState::Left) continue;
      target = n;
      break;
    }
    if (!target) return;
    auto probe = std::make_shared<Probe>();
    probe->target = target->info.name;
    probe->seq = ++seq;
    auto interval = scaled(cfg.probeInterval);
    auto timeout = scaled(cfg.probeTimeout);
    AckHandler h;
    h.onAck = [this, probe] {
      std::lock_guard lk(mu);
      probe->acked = true;
    };
    h.onNack = [this, probe] {
      std::lock_guard lk(mu);
      ++probe->nacks;
    };
    h.expires = Steady::now() + interval * 2 + timeout;
    acks[probe->seq] = std::move(h);
    Ping ping{target->info.name, probe->seq, advertiseRaw, cfg.name, advertisePort};
    std::string addr = target->rawAddr;
    uint16_t port = target->info.port;
    std::string msg = Encode(ping);
    if (target->info.state == NodeState::Suspect) {
      // A suspect gets the accusation along with the probe so it can refute.
      msg = EncodeCompound({msg, EncodeSuspect(Accusation{cfg.name, target->info.incarnation, target->info.name})});
    }
    asio::post(io, [this, addr, port, msg = std::move(msg)]() mutable { sendWithPiggyback(addr, port, std::move(msg)); });
    auto direct = std::make_shared<asio::steady_timer>(io, timeout);
    direct->async_wait([this, direct, probe, addr, port](const asio::error_code& ec) {
      if (ec) return;
      indirectProbe(probe, addr, port);
    });
    // Acks count until the probe interval is over; the verdict waits a little
    // longer so that helpers' negative acknowledgements, sent a probe timeout
    // after our request, are in.
    auto verdict = std::make_shared<asio::steady_timer>(io, interval + timeout / 4);
    verdict->async_wait([this, verdict, probe](const asio::error_code& ec) {
      if (ec) return;
      finishProbe(probe);
    });
  }

  void indirectProbe(const std::shared_ptr<Probe>& probe, const std::string& addr, uint16_t port) {
    struct Helper {
      std::string addr;
      uint16_t port;
      bool nack;
    };
    std::vector<Helper> helpers;
    {
      std::lock_guard lk(mu);
      if (shutdown || probe->acked) return;
      std::vector<Node*> candidates;
      for (auto* n : probeOrder)
        if (n->info.name != cfg.name && n->info.name != probe->target && n->info.state == NodeState::Alive)
          candidates.push_back(n);
      std::shuffle(candidates.begin(), candidates.end(), rng);
      for (size_t k = 0; k < candidates.size() && static_cast<int>(k) < cfg.indirectChecks; ++k) {
        // Members that understand protocol 4 or later answer a request they
        // could not complete with a negative acknowledgement.
        bool nack = candidates[k]->info.vsn[1] >= 4;
        if (nack) ++probe->expectedNacks;
        helpers.push_back(Helper{candidates[k]->rawAddr, candidates[k]->info.port, nack});
      }
    }
    for (auto& hlp : helpers) {
      IndirectPing ind;
      ind.nack = hlp.nack;
      ind.node = probe->target;
      ind.port = port;
      ind.seqNo = probe->seq;
      ind.sourceAddr = advertiseRaw;
      ind.sourceNode = cfg.name;
      ind.sourcePort = advertisePort;
      ind.target = addr;
      sendRaw(hlp.addr, hlp.port, Encode(ind));
    }
  }

  void gossipTick() {
    std::vector<std::pair<std::string, uint16_t>> targets;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      auto now = Steady::now();
      std::vector<Node*> candidates;
      for (auto* n : probeOrder) {
        if (n->info.name == cfg.name) continue;
        bool recentDead = (n->info.state == NodeState::Dead || n->info.state == NodeState::Left) &&
                          now - n->stateChange <= cfg.gossipToTheDeadTime;
        if (n->info.state == NodeState::Alive || n->info.state == NodeState::Suspect || recentDead)
          candidates.push_back(n);
      }
      std::shuffle(candidates.begin(), candidates.end(), rng);
      for (size_t k = 0; k < candidates.size() && static_cast<int>(k) < cfg.gossipNodes; ++k)
        targets.emplace_back(candidates[k]->rawAddr, candidates[k]->info.port);
    }
    for (auto& [addr, port] : targets) {
      auto msgs = collectBroadcasts(packetBudget());
      if (msgs.empty()) break;
      if (msgs.size() == 1) {
        sendRaw(addr, port, msgs[0]);
      } else {
        if (msgs.size() > 127) msgs.resize(127);
        sendRaw(addr, port, EncodeCompound(msgs));
      }
    }
    schedule(gossipTimer, cfg.gossipInterval, [this] { gossipTick(); });
  }

  void pushPullTick() {
    std::optional<std::pair<std::string, uint16_t>> target;
    Steady::duration interval = cfg.pushPullInterval;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      std::vector<Node*> candidates;
      for (auto* n : probeOrder)
        if (n->info.name != cfg.name && n->info.state == NodeState::Alive) candidates.push_back(n);
      if (!candidates.empty()) {
        std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
        Node* n = candidates[pick(rng)];
        target.emplace(n->info.addr, n->info.port);
      }
      size_t total = nodes.size();
      if (total > 32) interval *= static_cast<int>(std::ceil(std::log2(static_cast<double>(total)) - 5.0)) + 1;
    }
    if (target) {
      spawnStream([this, t = *target] {
        try {
          pushPull(t.first, t.second, false);
        } catch (const std::exception& e) {
          log("ERR", "Push/Pull with " + t.first + ":" + std::to_string(t.second) + " failed: " + e.what());
        }
      });
    }
    schedule(pushPullTimer, interval, [this] { pushPullTick(); });
  }

  // ---- streams ----
  // Runs `fn` on a thread of its own; Shutdown waits for it. An inbound
  // exchange (`remote` is the peer's address) is refused past the total or
  // the per-address limit, so one address cannot hold every slot.
  bool spawnStream(std::function<void()> fn, const std::string* remote = nullptr) {
    {
      std::lock_guard lk(streamMu);
      if (shutdown) return false;
      if (remote) {
        int& fromAddr = inboundByAddr[*remote];
        if (inboundStreams >= cfg.maxInboundStreams || fromAddr >= cfg.maxInboundStreamsPerAddr) {
          if (fromAddr == 0) inboundByAddr.erase(*remote);
          return false;
        }
        ++fromAddr;
        ++inboundStreams;
      }
      ++activeStreams;
    }
    std::optional<std::string> addr;
    if (remote) addr = *remote;
    std::thread([this, fn = std::move(fn), addr = std::move(addr)] {
      fn();
      std::lock_guard lk(streamMu);
      --activeStreams;
      if (addr) {
        --inboundStreams;
        if (auto it = inboundByAddr.find(*addr); it != inboundByAddr.end() && --it->second <= 0) inboundByAddr.erase(it);
      }
      streamCv.notify_all();
    }).detach();
    return true;
  }

  void trackFd(int fd, bool add) {
    std::lock_guard lk(streamMu);
    if (add)
      streamFds.insert(fd);
    else
      streamFds.erase(fd);
  }

  std::vector<PushNodeState> localState() {
    std::lock_guard lk(mu);
    std::vector<PushNodeState> out;
    out.reserve(nodes.size());
    for (auto& [name, n] : nodes) {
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

  void writeMessage(StreamConn& c, const std::string& msg) {
    if (keys.Empty()) return c.WriteAll(msg);
    std::string header(5, '\0');
    header[0] = static_cast<char>(MsgType::Encrypt);
    uint32_t len = static_cast<uint32_t>(msg.size() + Keyring::kOverhead);
    for (int k = 0; k < 4; ++k) header[1 + k] = static_cast<char>((len >> (8 * (3 - k))) & 0xff);
    c.WriteAll(header + keys.Encrypt(msg, header));
  }

  // Reads one stream message (type byte first), undoing encryption and
  // compression. With a hold, every copy it makes is taken from the hold
  // first. Throws base::Error with the text the peers use.
  std::string readMessage(StreamConn& c, ReadBudget::Hold* hold = nullptr) {
    c.LimitReads(cfg.maxStreamBytes + kEncryptHeader, hold);
    c.Fill(1);
    std::string msg;
    if (static_cast<uint8_t>(c.Buffer()[0]) == static_cast<uint8_t>(MsgType::Encrypt)) {
      c.Fill(kEncryptHeader);
      std::string_view b = c.Buffer();
      uint32_t len = 0;
      for (size_t k = 1; k < kEncryptHeader; ++k) len = (len << 8) | static_cast<uint8_t>(b[k]);
      if (len > cfg.maxStreamBytes) {
        count(&Stats::streamsTooLarge);
        throw base::Error("Remote node state is larger than limit (" + std::to_string(len) + ")");
      }
      if (keys.Empty()) throw base::Error("Remote state is encrypted and encryption is not configured");
      c.Fill(kEncryptHeader + len);
      if (hold) hold->Take(len);  // the plaintext is never longer
      std::string header(c.Buffer().substr(0, kEncryptHeader));
      auto plain = keys.Decrypt(c.Buffer().substr(kEncryptHeader, len), header);
      c.Consume(kEncryptHeader + len);
      if (!plain) {
        count(&Stats::decryptFailed);
        throw base::Error("No installed keys could decrypt the message");
      }
      msg = std::move(*plain);
    } else {
      if (!keys.Empty()) {
        count(&Stats::decryptFailed);
        throw base::Error("Encryption is configured but remote state is not encrypted");
      }
      size_t len = 0;
      while (true) {
        auto st = StreamMessageLength(c.Buffer(), len);
        if (st == msgpack::Status::Ok) break;
        if (st == msgpack::Status::Malformed) {
          count(&Stats::malformed);
          throw base::Error("malformed stream message");
        }
        if (c.Buffer().size() >= cfg.maxStreamBytes) {
          count(&Stats::streamsTooLarge);
          throw base::Error("stream message larger than limit");
        }
        c.FillMore();
      }
      if (len > cfg.maxStreamBytes) {
        count(&Stats::streamsTooLarge);
        throw base::Error("stream message larger than limit");
      }
      if (hold) hold->Take(len);
      msg.assign(c.Buffer().substr(0, len));
      c.Consume(len);
    }
    if (msg.empty()) throw base::Error("empty stream message");
    if (static_cast<uint8_t>(msg[0]) == static_cast<uint8_t>(MsgType::Compress)) {
      // The output's size is known only once it is made: room for the
      // largest is taken first and what it did not need given back.
      if (hold) hold->Take(cfg.maxStreamBytes);
      auto inner = DecodeCompress(std::string_view(msg).substr(1), cfg.maxStreamBytes);
      if (hold) hold->Give(cfg.maxStreamBytes - (inner ? inner->size() : 0));
      if (!inner || inner->empty()) {
        count(&Stats::malformed);
        throw base::Error("failed to decompress stream message");
      }
      msg = std::move(*inner);
    }
    return msg;
  }

  void mergeRemote(const std::vector<PushNodeState>& remote, std::string_view userState, bool join) {
    Pending p;
    {
      std::lock_guard lk(mu);
      for (const auto& r : remote) {
        switch (r.state) {
          case NodeState::Alive: {
            Alive a{r.addr, r.incarnation, r.meta, r.name, r.port, r.vsn};
            aliveNode(a, false, p);
            break;
          }
          case NodeState::Left:
            deadNode(Accusation{r.name, r.incarnation, r.name}, p);
            break;
          case NodeState::Dead:
          case NodeState::Suspect:
            suspectNode(Accusation{cfg.name, r.incarnation, r.name}, p);
            break;
        }
      }
    }
    runPending(p);
    if (cfg.delegate && !userState.empty()) cfg.delegate->MergeRemoteState(userState, join);
  }

  std::string localPushPull(bool join) {
    std::string user = cfg.delegate ? cfg.delegate->LocalState(join) : std::string();
    return EncodePushPull(join, localState(), user);
  }

  void pushPull(const std::string& host, uint16_t port, bool join) {
    StreamConn c = StreamConn::Dial(host, port, cfg.tcpTimeout);
    trackFd(c.Fd(), true);
    struct Untrack {
      Impl* i;
      int fd;
      ~Untrack() { i->trackFd(fd, false); }
    } untrack{this, c.Fd()};
    writeMessage(c, localPushPull(join));
    std::string reply = readMessage(c);
    auto type = static_cast<MsgType>(static_cast<uint8_t>(reply[0]));
    if (type == MsgType::Err) {
      std::string err;
      DecodeErr(std::string_view(reply).substr(1), err);
      throw base::Error("remote error: " + err);
    }
    if (type != MsgType::PushPull) throw base::Error("unexpected reply type " + std::to_string(int(type)));
    PushPullHeader h;
    std::vector<PushNodeState> remote;
    std::string user;
    if (!DecodePushPull(reply, h, remote, user)) {
      count(&Stats::malformed);
      throw base::Error("malformed push/pull reply");
    }
    mergeRemote(remote, user, join);
  }

  // Serves one inbound exchange from `remote`. What it buffers is taken
  // from the inbound budget and given back when the exchange ends.
  void serveStream(int fd, const std::string& remote) {
    ReadBudget::Hold hold(inboundBytes, remote);
    StreamConn c(fd, cfg.tcpTimeout);
    trackFd(fd, true);
    try {
      std::string msg;
      try {
        msg = readMessage(c, &hold);
      } catch (const std::exception& e) {
        log("ERR", std::string("failed to receive: ") + e.what());
        try {
          writeMessage(c, EncodeErr(e.what()));
        } catch (const std::exception& e2) {
          // The peer is gone; nothing more to tell it.
          log("DEBUG", std::string("failed to send error reply: ") + e2.what());
        }
        trackFd(fd, false);
        return;
      }
      auto type = static_cast<MsgType>(static_cast<uint8_t>(msg[0]));
      switch (type) {
        case MsgType::PushPull: {
          PushPullHeader h;
          std::vector<PushNodeState> remote;
          std::string user;
          if (!DecodePushPull(msg, h, remote, user)) {
            count(&Stats::malformed);
            log("ERR", "Failed to decode push/pull");
            break;
          }
          writeMessage(c, localPushPull(h.join));
          mergeRemote(remote, user, h.join);
          break;
        }
        case MsgType::Ping: {
          Ping ping;
          if (!Decode(std::string_view(msg).substr(1), ping)) {
            count(&Stats::malformed);
            break;
          }
          if (!ping.node.empty() && ping.node != cfg.name) break;
          writeMessage(c, Encode(Ack{{}, ping.seqNo}));
          break;
        }
        case MsgType::User: {
          std::string payload;
          if (!DecodeUserStream(msg, payload)) {
            count(&Stats::malformed);
            break;
          }
          if (cfg.delegate && !payload.empty()) cfg.delegate->NotifyMsg(payload);
          break;
        }
        default:
          count(&Stats::malformed);
          log("ERR", "Received invalid msgType (" + std::to_string(int(type)) + ")");
      }
    } catch (const std::exception& e) {
      log("ERR", std::string("Failed to serve stream: ") + e.what());
    }
    trackFd(fd, false);
  }

  void startAccept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        log("ERR", "Error accepting TCP connection: " + ec.message());
      } else {
        asio::error_code rec;
        auto remote = sock.remote_endpoint(rec).address();
        if (remote.is_v6() && remote.to_v6().is_v4_mapped())
          remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
        std::string remoteText = rec ? std::string("unknown") : remote.to_string();
        int fd = sock.release();
        if (!spawnStream([this, fd, remoteText] { serveStream(fd, remoteText); }, &remoteText)) {
          count(&Stats::streamsRefused);
          ::close(fd);
          auto now = Steady::now();
          if (now - lastStreamRefusalLog >= std::chrono::seconds(10)) {
            lastStreamRefusalLog = now;
            log("WARN", "Refusing TCP connection from " + remoteText + ": too many open connections");
          }
        }
      }
      if (acceptor.is_open()) startAccept();
    });
  }
};

Memberlist::Memberlist(Config config) : impl_(std::make_unique<Impl>(this, std::move(config))) {}

std::unique_ptr<Memberlist> Memberlist::Create(Config config) {
  if (config.name.empty()) throw base::Error("node name is empty");
  if (!validVsn(config.vsn)) throw base::Error("invalid protocol version");
  if (config.maxMembers < 1 || config.maxInboundStreams < 1 || config.maxInboundStreamsPerAddr < 1 ||
      config.maxStreamBytes < 1 || config.maxInboundBytesPerAddr < 1 || config.maxInboundBytes < 1)
    throw base::Error("member, connection and buffer limits must be at least 1");
  std::unique_ptr<Memberlist> m(new Memberlist(std::move(config)));
  Impl& i = *m->impl_;
  asio::error_code ec;
  auto bindAddr = asio::ip::make_address(i.cfg.bindAddr, ec);
  if (ec) throw base::Error("invalid bind address " + i.cfg.bindAddr);
  // TCP first (a free port when 0), then UDP on the same port.
  for (int attempt = 0;; ++attempt) {
    asio::ip::tcp::endpoint tep(bindAddr, static_cast<uint16_t>(i.cfg.bindPort));
    i.acceptor.open(tep.protocol());
    i.acceptor.set_option(asio::socket_base::reuse_address(true));
    i.acceptor.bind(tep, ec);
    if (ec) {
      i.acceptor.close();
      throw base::Error("failed to start TCP listener on " + i.cfg.bindAddr + ":" + std::to_string(i.cfg.bindPort) +
                        ": " + ec.message());
    }
    i.acceptor.listen(asio::socket_base::max_listen_connections);
    uint16_t port = i.acceptor.local_endpoint().port();
    asio::ip::udp::endpoint uep(bindAddr, port);
    i.udp.open(uep.protocol());
    i.udp.bind(uep, ec);
    if (!ec) {
      m->port_ = port;
      break;
    }
    i.udp.close();
    i.acceptor.close();
    if (i.cfg.bindPort != 0 || attempt >= 10)
      throw base::Error("failed to start UDP listener on " + i.cfg.bindAddr + ":" + std::to_string(port) + ": " +
                        ec.message());
  }
  i.udp.set_option(asio::socket_base::receive_buffer_size(2 * 1024 * 1024), ec);
  std::string adv = i.cfg.advertiseAddr;
  if (adv.empty()) adv = bindAddr.is_unspecified() ? firstHostAddress() : i.cfg.bindAddr;
  i.advertiseRaw = IpFromText(adv);
  if (i.advertiseRaw.empty()) throw base::Error("invalid advertise address " + adv);
  i.advertisePort = i.cfg.advertisePort ? static_cast<uint16_t>(i.cfg.advertisePort) : m->port_;

  // This member, alive at incarnation 1.
  i.incarnation = 1;
  auto self = std::make_unique<Impl::Node>();
  self->info.name = i.cfg.name;
  self->info.addr = IpToText(i.advertiseRaw);
  self->info.port = i.advertisePort;
  self->info.meta = i.cfg.delegate ? i.cfg.delegate->NodeMeta(kMetaLimit) : std::string();
  if (self->info.meta.size() > kMetaLimit) throw base::Error("node metadata is larger than 512 bytes");
  self->info.vsn = i.cfg.vsn;
  self->info.incarnation = 1;
  self->info.state = NodeState::Alive;
  self->rawAddr = i.advertiseRaw;
  self->stateChange = Steady::now();
  NodeInfo selfInfo = self->info;
  i.probeOrder.push_back(self.get());
  i.nodes.emplace(i.cfg.name, std::move(self));
  i.refreshCounts();
  i.broadcastNamed(i.cfg.name, Encode(i.selfAlive()));

  i.startReceive();
  i.startAccept();
  i.schedule(i.probeTimer, i.stagger(i.cfg.probeInterval), [&i] { i.probeTick(); });
  i.schedule(i.gossipTimer, i.stagger(i.cfg.gossipInterval), [&i] { i.gossipTick(); });
  i.schedule(i.pushPullTimer, i.stagger(i.cfg.pushPullInterval), [&i] { i.pushPullTick(); });
  i.ioThread = std::thread([&i] {
    while (true) {
      try {
        i.io.run();
        return;
      } catch (const std::exception& e) {
        i.log("ERR", std::string("I/O task failed: ") + e.what());
      }
    }
  });
  if (i.cfg.events) i.cfg.events->NotifyJoin(selfInfo);
  return m;
}

Memberlist::~Memberlist() { Shutdown(); }

int Memberlist::Join(const std::vector<std::string>& seeds) {
  int ok = 0;
  std::string errors;
  for (const auto& seed : seeds) {
    // "host:port" or "[v6]:port"; a bare host or "[v6]" takes our port.
    std::string host = seed;
    uint16_t port = static_cast<uint16_t>(impl_->cfg.bindPort ? impl_->cfg.bindPort : port_);
    if (auto hp = base::SplitHostPort(seed)) {
      int p = 0;
      const char* end = hp->port.data() + hp->port.size();
      if (auto [ptr, ec] = std::from_chars(hp->port.data(), end, p); ec != std::errc() || ptr != end || p <= 0 || p > 65535) {
        errors += (errors.empty() ? "" : "; ") + std::string("invalid address ") + seed;
        continue;
      }
      host = hp->host;
      port = static_cast<uint16_t>(p);
    } else if (seed.size() > 2 && seed.front() == '[' && seed.back() == ']') {
      host = seed.substr(1, seed.size() - 2);
    }
    try {
      impl_->pushPull(host, port, true);
      ++ok;
    } catch (const std::exception& e) {
      impl_->log("WARN", "Failed to join " + seed + ": " + e.what());
      errors += (errors.empty() ? "" : "; ") + std::string("failed to join ") + seed + ": " + e.what();
    }
  }
  if (ok == 0 && !seeds.empty()) throw base::Error(errors);
  return ok;
}

void Memberlist::Leave(std::chrono::milliseconds timeout) {
  Impl& i = *impl_;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  bool others = false;
  {
    std::lock_guard lk(i.mu);
    if (i.leaving || i.shutdown) return;
    i.leaving = true;
    Impl::Node* self = i.find(i.cfg.name);
    Accusation d{i.cfg.name, i.incarnation, i.cfg.name};
    for (auto& [name, n] : i.nodes)
      if (name != i.cfg.name && n->info.state == NodeState::Alive) others = true;
    i.queue.Queue(std::make_shared<SimpleBroadcast>(i.cfg.name, EncodeDead(d), [done] {
      try {
        done->set_value();
      } catch (const std::future_error&) {
        // Finished twice: already told.
      }
    }));
    self->info.state = NodeState::Left;
    self->stateChange = Steady::now();
    i.refreshCounts();
  }
  if (!others) return;
  if (fut.wait_for(timeout) != std::future_status::ready) throw base::Error("timeout waiting for leave broadcast");
}

void Memberlist::Shutdown() {
  Impl& i = *impl_;
  {
    std::lock_guard lk(i.streamMu);
    if (i.shutdown) return;
    i.shutdown = true;
    for (int fd : i.streamFds) ::shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard lk(i.mu);
    i.suspicions.clear();
  }
  asio::post(i.io, [&i] {
    asio::error_code ec;
    i.probeTimer.cancel();
    i.gossipTimer.cancel();
    i.pushPullTimer.cancel();
    i.suspicionTimer.cancel();
    i.udp.close(ec);
    i.acceptor.close(ec);
    i.io.stop();
  });
  if (i.ioThread.joinable()) i.ioThread.join();
  std::unique_lock lk(i.streamMu);
  i.streamCv.wait(lk, [&i] {
    for (int fd : i.streamFds) ::shutdown(fd, SHUT_RDWR);
    return i.activeStreams == 0;
  });
  lk.unlock();
  i.queue.Reset();
}

std::vector<NodeInfo> Memberlist::Members() const {
  std::lock_guard lk(impl_->mu);
  std::vector<NodeInfo> out;
  for (auto* n : impl_->probeOrder)
    if (n->info.state == NodeState::Alive || n->info.state == NodeState::Suspect) out.push_back(n->info);
  std::sort(out.begin(), out.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.name < b.name; });
  return out;
}

std::vector<NodeInfo> Memberlist::AllNodes() const {
  std::lock_guard lk(impl_->mu);
  std::vector<NodeInfo> out;
  for (auto& [_, n] : impl_->nodes) out.push_back(n->info);
  std::sort(out.begin(), out.end(), [](const NodeInfo& a, const NodeInfo& b) { return a.name < b.name; });
  return out;
}

NodeInfo Memberlist::LocalNode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->nodes.at(impl_->cfg.name)->info;
}

void Memberlist::UpdateNode() {
  Impl& i = *impl_;
  std::string meta = i.cfg.delegate ? i.cfg.delegate->NodeMeta(kMetaLimit) : std::string();
  if (meta.size() > kMetaLimit) throw base::Error("node metadata is larger than 512 bytes");
  std::lock_guard lk(i.mu);
  ++i.incarnation;
  Impl::Node* self = i.find(i.cfg.name);
  self->info.meta = meta;
  self->info.incarnation = i.incarnation;
  i.broadcastNamed(i.cfg.name, Encode(i.selfAlive()));
}

void Memberlist::SendBestEffort(const std::string& addr, uint16_t port, std::string_view payload) {
  std::string raw = IpFromText(addr);
  if (raw.empty()) throw base::Error("invalid address " + addr);
  if (payload.size() + 1 + Keyring::kOverhead > 65507) throw base::Error("message too large for a datagram");
  impl_->sendRaw(raw, port, EncodeUserPacket(payload));
}

void Memberlist::SendReliable(const std::string& addr, uint16_t port, std::string_view payload) {
  StreamConn c = StreamConn::Dial(addr, port, impl_->cfg.tcpTimeout);
  impl_->writeMessage(c, EncodeUserStream(payload));
}

Stats Memberlist::GetStats() const {
  Stats s;
  {
    std::lock_guard lk(impl_->statsMu);
    s = impl_->stats;
  }
  s.streamBytesRefused = impl_->inboundBytes.Refused();
  s.inboundBytesHeld = impl_->inboundBytes.InUse();
  s.inboundBytesPeak = impl_->inboundBytes.Peak();
  return s;
}

}  // namespace gossip
