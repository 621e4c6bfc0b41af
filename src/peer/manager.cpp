/*
 * Runs a node's side of the edge-to-edge links: it dials the configured and registry-listed peers,
 * accepts their connections, and passes messages both ways. Outgoing messages go over the dialled
 * links in connections_, while frames from accepted connections pass through serveFrames,
 * attribute and deliver to the command handler. Four long-lived tasks (accept, discovery, status,
 * queued sends) share tables split over several mutexes, and the callbacks and user handlers run
 * with those mutexes released. Global blocks are kept as standing offers and sent again until the
 * dialled links have taken them. Start works once, and Stop ends the tasks first, then the links,
 * then the accepted connections.
 */
#include "peer/manager.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/periodic.h"
#include "base/text.h"
#include "base/time.h"
#include "redis/records.h"
#include "redis/redis.h"

namespace torvane::peer {

// One accepted connection with the thread that serves it. inbound_ holds a reference until
// reapInbound or Stop has joined the task, and the task holds another, so the record outlives its
// reader. The id serves as age when room is made and as the key under which learned names remember
// who carried them; attribute reads an id of 0 as no connection.
struct Manager::Inbound {
  std::shared_ptr<TcpStream> conn;
  std::string remote;
  std::string host;
  uint64_t id = 0;
  // Set as the last step of handleIncoming. It is atomic because countLocked, reapInbound and
  // InboundCount read it from other threads, and once it is true a join has almost nothing left to
  // wait for.
  std::atomic<bool> done{false};
  // Under inboundMu_. Keyed: whether a frame of it showed the key; and
  // whether it was closed to make room (it then counts against no bound).
  bool proven = false;
  bool evicted = false;
  // Declared last so that it is destroyed first: a jthread joins in its destructor, while conn and
  // the other members its task uses still exist.
  std::jthread task;
};

namespace {

// Every address a host name or address text stands for, canonical.
std::vector<std::string> resolveHost(const std::string& host) {
  // Address text needs no lookup, so a configured literal address works without DNS and never
  // blocks here.
  if (auto ip = CanonicalIP(host)) return {*ip};
  std::vector<std::string> out;
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // A failed lookup gives an empty list, not an error: one unresolvable peer must not stop the
  // pass over the others.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST] = {};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      if (auto ip = CanonicalIP(buf)) out.push_back(*ip);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// The address a registry entry names: its host and port joined (an IPv6 host
// in brackets); empty when either is missing. The entry is read as text, so
// a port written as a number or as a quoted text both serve.
std::string extractPeerAddr(std::string_view value) {
  std::string host, port;
  size_t start = 0;
  // Cuts the entry at its commas and takes the host and port pieces. With
  // {"host":"edge-b","port":7000} the pieces become "host":"edge-b" and "port":7000 once the
  // braces are trimmed, and the result is edge-b:7000. The <= lets the last piece through: there
  // comma becomes the size, start the size plus 1, and the loop ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = base::TrimChars(base::TrimSpace(value.substr(start, comma - start)), "{}");
    // Splits at the first colon, the one after the key, so the colons inside an IPv6 host stay
    // part of the value. Quotes are trimmed if present, which is why a bare number also works.
    auto take = [&](std::string& out) {
      const size_t colon = piece.find(':');
      if (colon == std::string_view::npos) return;
      out = std::string(base::TrimChars(base::TrimSpace(piece.substr(colon + 1)), "\""));
    };
    if (piece.find("\"host\"") != std::string_view::npos) {
      take(host);
    } else if (piece.find("\"port\"") != std::string_view::npos) {
      take(port);
    }
    start = comma + 1;
  }
  if (host.empty() || port.empty()) return "";
  return base::JoinHostPort(host, port);
}

// Nothing is opened or started here; that waits for Start. Members are initialised in declaration
// order, so opts_ has to be declared ahead of dialPool_, whose size is read from it.
Manager::Manager(std::string edgeName, int64_t listenPort, std::vector<std::string> configPeers,
                 redis::RedisClient* redis, logging::Logger logger, base::Clock& clock, ManagerOptions options)
    : edgeName_(std::move(edgeName)),
      listenPort_(listenPort),
      configPeers_(std::move(configPeers)),
      redis_(redis),
      logger_(logger.Component("peer")),
      clock_(clock),
      opts_(std::move(options)),
      dialPool_(std::make_unique<DialPool>(opts_.maxDialWorkers)) {}

// Stop returns at once when it has already run, so an explicit Stop before destruction is fine.
Manager::~Manager() { Stop(); }

// The handler is kept behind a shared pointer to const, so deliver can copy the pointer under
// handlerMu_ and call it with the lock released. A handler replaced during a call lives until that
// call returns. An empty function is stored as null, meaning no handler. The status provider and
// the block check are held the same way.
void Manager::SetCommandHandler(PeerMessageHandler handler) {
  base::MutexLock lock(&handlerMu_);
  handler_ = handler ? std::make_shared<const PeerMessageHandler>(std::move(handler)) : nullptr;
}

PeerMessageHandler Manager::Handler() const {
  base::MutexLock lock(&handlerMu_);
  return handler_ ? *handler_ : PeerMessageHandler{};
}

void Manager::SetStatusProvider(StatusProvider provider) {
  base::MutexLock lock(&handlerMu_);
  statusProvider_ = provider ? std::make_shared<const StatusProvider>(std::move(provider)) : nullptr;
}

// Sets the test that decides whether a standing block is still wanted. With none set, inForce
// answers yes and the blocks stand until they are replaced or pushed out by the limit.
void Manager::SetBlockInForce(std::function<bool(const Message&)> inForce) {
  base::MutexLock lock(&handlerMu_);
  blockInForce_ = inForce ? std::make_shared<const std::function<bool(const Message&)>>(std::move(inForce)) : nullptr;
}

// Opens the listener, then starts the four tasks. If the listener throws, started_ is still false
// and Start may be called again; after a Stop it does nothing.
void Manager::Start() {
  base::MutexLock life(&lifeMu_);
  if (started_ || stopped_) return;
  listener_ = std::make_unique<TcpListener>(opts_.listenHost, listenPort_.load());  // throws "failed to listen on"
  // Takes the port really bound, which differs from the requested one when that was 0. isLocalAddr
  // compares against it, so it has to be in place before the discovery task runs.
  listenPort_.store(listener_->Port());
  started_ = true;
  // The configured hosts are known before the first connection is accepted;
  // the discovery task's first pass adds the registry's.
  refreshKnownHosts(configPeers_);
  logger_.Info("Peer listener started",
               {logging::String("addr", base::JoinHostPort(opts_.listenHost, std::to_string(listenPort_.load())))});
  if (opts_.sharedKey.empty()) {
    logger_.Warn(
        "Peer links accept any process on the peer hosts: without peer.shared_key, anything that connects from a "
        "peer's host may report, sync and order as an edge - set the same key on every edge");
  }
  acceptTask_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  discoveryTask_ = std::jthread([this](std::stop_token st) { discoveryLoop(st); });
  statusTask_ = std::jthread([this](std::stop_token st) { statusLoop(st); });
  sendTask_ = std::jthread([this](std::stop_token st) { sendLoop(st); });
}

// Ends everything in dependency order while holding lifeMu_, so a second caller waits for the
// first to finish and then returns. It also works when Start never ran, since the tasks are then
// not joinable and there is no listener.
void Manager::Stop() {
  base::MutexLock life(&lifeMu_);
  if (stopped_) return;
  stopped_ = true;
  // Set before the joins: connectToPeers checks it under mu_ and adds no more links, and the
  // accept and read paths use it to keep quiet about errors that the shutdown itself causes.
  stopping_.store(true);
  // The stop requests go out to the four tasks before the first join, so they wind down side by
  // side and the waits do not add up.
  acceptTask_.request_stop();
  discoveryTask_.request_stop();
  statusTask_.request_stop();
  sendTask_.request_stop();
  // A stop request does not wake a blocking Accept or poll; closing the listener does.
  if (listener_) listener_->Close();
  if (acceptTask_.joinable()) acceptTask_.join();
  if (discoveryTask_.joinable()) discoveryTask_.join();
  if (statusTask_.joinable()) statusTask_.join();
  if (sendTask_.joinable()) sendTask_.join();

  // Out of the table first, then waited for without the lock: a broadcast
  // meanwhile finds no links instead of waiting for every link to end.
  std::map<std::string, std::shared_ptr<PeerConn>> links;
  {
    base::MutexLock lock(&mu_);
    links.swap(connections_);
  }
  // Joining the discovery task above means no link can be added by now. The links go before the
  // manager's members do, because their callbacks hold a plain pointer to the manager.
  for (auto& [addr, link] : links) link->stop();

  // Accepted connections end too: their tasks call into the manager and the
  // handler, which must not outlive them.
  std::vector<std::shared_ptr<Inbound>> inbound;
  {
    base::MutexLock lock(&inboundMu_);
    inbound.swap(inbound_);
  }
  // Shuts all the sockets first and joins afterwards, so the readers wake together and the wait is
  // that of the slowest one, not the sum.
  for (auto& in : inbound) in->conn->Shutdown();
  for (auto& in : inbound) {
    if (in->task.joinable()) in->task.join();
  }
  if (started_) logger_.Info("Peer manager stopped");
}

// ---- sending ----------------------------------------------------------------

std::shared_ptr<PeerConn> Manager::linkFor(const std::string& addr) const {
  // Needs mu_ held, shared is enough. The returned pointer keeps the link alive after the lock is
  // released, which offerBlocks relies on.
  auto it = connections_.find(addr);
  return it == connections_.end() ? nullptr : it->second;
}

// Stamps the message as this edge's, whatever Origin the caller set, and gives it the current time
// unless it already has one. mu_ is held shared through the write, so Stop cannot take the table
// away in the middle of it. Throws when the address has no link or when the link's send fails.
void Manager::SendToPeer(const std::string& addr, Message m) {
  m.Origin = edgeName_;
  if (m.Timestamp == 0) m.Timestamp = base::UnixSeconds(clock_.Now());
  base::ReaderMutexLock lock(&mu_);
  auto link = linkFor(addr);
  if (!link) throw base::Error("peer " + addr + " not connected");
  link->send(m);
}

// Resolves the name in two steps that fail differently: a name with no status entry is "not
// found", while one that has a status but no bound link is "not connected". Returns the address of
// the link used.
std::string Manager::SendToPeerByName(const std::string& edgeName, Message m) {
  std::string addr;
  {
    base::ReaderMutexLock lock(&statusMu_);
    auto it = edgeStatuses_.find(edgeName);
    if (it == edgeStatuses_.end()) throw base::Error("peer " + edgeName + " not found");
    addr = it->second.Address;
  }
  // The status's address is that of the connection it came on (the
  // sender's source port); the name is reached only over the link bound to
  // it, never over one guessed from the host.
  const std::string link = LinkOf(edgeName);
  if (link.empty()) throw base::Error("peer " + addr + " not connected");
  SendToPeer(link, std::move(m));
  return link;
}

std::string Manager::LinkOf(const std::string& edgeName) const {
  const base::Time now = clock_.Now();
  base::MutexLock lock(&knownMu_);
  return linkOfLocked(edgeName, now);
}

// The registry's word is final: a name it lists leads to its address if that is dialled, and
// otherwise to nothing, without a look at the learned names. A learned name counts while it has
// been heard recently. An empty result means no link. Needs knownMu_.
std::string Manager::linkOfLocked(const std::string& edgeName, base::Time now) const {
  if (auto it = registryNames_.find(edgeName); it != registryNames_.end()) {
    return dialled_.contains(it->second) ? it->second : "";
  }
  for (const auto& [addr, learned] : learnedNames_) {
    if (learned.name == edgeName) return silentAt(learned.heard, now) ? "" : addr;
  }
  return "";
}

// Tells whether a link already has a name and so cannot take a new one in attribute. A learned
// name gone silent no longer holds its link.
bool Manager::namedLocked(const std::string& addr, base::Time now) const {
  if (registryAddrs_.contains(addr)) return true;
  auto it = learnedNames_.find(addr);
  return it != learnedNames_.end() && !silentAt(it->second.heard, now);
}

// The limit itself still counts as heard. With a factor of 3 and a 10 s interval, for example, a
// name heard 30 s ago holds and one heard 31 s ago has lapsed.
bool Manager::silentAt(const base::Time& heard, base::Time now) const {
  return now - heard > kStaleStatusIntervals * opts_.statusInterval;
}

void Manager::dropSilentNamesLocked(base::Time now) {
  for (auto it = learnedNames_.begin(); it != learnedNames_.end();) {
    if (!silentAt(it->second.heard, now)) {
      ++it;
      continue;
    }
    logger_.Info("Peer link unbound from edge name: nothing came under it",
                 {logging::String("peer", it->first), logging::String("edge", redis::LogText(it->second.name, 64))});
    it = learnedNames_.erase(it);
  }
}

// Takes an ended connection out of the learned names it carried and unbinds a name when that was
// its last carrier. With carriers {4, 7}, the end of 4 leaves the name in place and the end of 7
// removes it. A name learned over a dialled link has no carriers, so erase returns 0 and it stays
// until it goes silent.
void Manager::releaseInbound(uint64_t inbound) {
  base::MutexLock lock(&knownMu_);
  for (auto it = learnedNames_.begin(); it != learnedNames_.end();) {
    auto& carriers = it->second.inbound;
    if (carriers.erase(inbound) == 0 || !carriers.empty()) {
      ++it;
      continue;
    }
    // Its last connection is gone: whoever spoke under the name has left,
    // and the link takes the next name its host reports.
    logger_.Info("Peer link unbound from edge name: its connection ended",
                 {logging::String("peer", it->first), logging::String("edge", redis::LogText(it->second.name, 64))});
    it = learnedNames_.erase(it);
  }
}

// Finds the dialled link that a sender's name belongs to, or returns empty. The sender is placed
// either by via, the link the message came over, or by host, the remote address of an accepted
// connection. The registry is asked first, then the names learned before, and last a new name may
// be bound to a link. Each of these demands that the message really came from the link's own host,
// so a name cannot be used from elsewhere.
std::string Manager::attribute(const std::string& origin, const std::string& host, const std::string& via,
                               uint64_t inbound) {
  if (origin.empty()) return "";
  const base::Time now = clock_.Now();
  base::ReleasableMutexLock lock(&knownMu_);
  // With via set, that link alone matches; otherwise a dialled address matches when its last
  // resolved hosts include the sender's.
  auto fromLink = [&](const std::string& addr) ABSL_EXCLUSIVE_LOCKS_REQUIRED(knownMu_) {
    if (!dialled_.contains(addr)) return false;
    if (!via.empty()) return addr == via;
    auto it = addrHosts_.find(addr);
    return it != addrHosts_.end() && it->second.contains(host);
  };
  if (auto it = registryNames_.find(origin); it != registryNames_.end()) {
    return fromLink(it->second) ? it->second : "";
  }
  for (auto& [addr, learned] : learnedNames_) {
    if (learned.name != origin) continue;
    // A name bound to one link is not moved when it turns up from another host; it has to fall
    // silent or lose its connection first.
    if (!fromLink(addr)) return "";
    learned.heard = now;
    if (inbound != 0) learned.inbound.insert(inbound);
    return addr;
  }
  // A name no link holds yet: it becomes the name of the one link of that
  // host that has none (a name silent too long has let go of its link).
  // With several, or none left, it stays unattributed.
  dropSilentNamesLocked(now);
  // Binds only when there is no choice to make. If a host has links A and B, both unnamed, a new
  // name has two candidates and stays unattributed; if the registry names A, B is the single
  // candidate and takes it.
  std::string free;
  size_t candidates = 0, named = 0;
  for (const auto& addr : dialled_) {
    if (!fromLink(addr)) continue;
    if (namedLocked(addr, now)) {
      ++named;
      continue;
    }
    free = addr;
    ++candidates;
  }
  if (candidates != 1) {
    // Every link of that host has its name: this one is made up, or the
    // host runs more edges than this node dials. Said once per name.
    if (candidates == 0 && named > 0 && warnedNames_.size() < kMaxWarnedNames && warnedNames_.insert(origin).second) {
      lock.Release();
      logger_.Warn(
          "Peer message under a name no link goes by - not attributed",
          {logging::String("edge", redis::LogText(origin, 64)), logging::String("host", host.empty() ? via : host)});
    }
    return "";
  }
  LearnedName& learned = learnedNames_[free];
  learned.name = origin;
  learned.heard = now;
  if (inbound != 0) learned.inbound.insert(inbound);
  lock.Release();
  logger_.Info("Peer link bound to edge name",
               {logging::String("peer", free), logging::String("edge", redis::LogText(origin, 64))});
  return free;
}

// Writes to the links one after another on the caller's thread, so a slow link delays the ones
// behind it by up to its write deadline. A failed send is logged and the rest still get the
// message. Links without a session fail at once.
void Manager::broadcast(const Message& m) {
  base::ReaderMutexLock lock(&mu_);
  for (const auto& [addr, link] : connections_) {
    try {
      link->send(m);
    } catch (const std::exception& e) {
      logger_.Debug("Failed to send to peer", {logging::String("peer", addr), logging::Err(e)});
    }
  }
}

void Manager::BroadcastMessage(Message m) {
  m.Origin = edgeName_;
  if (m.Timestamp == 0) m.Timestamp = base::UnixSeconds(clock_.Now());
  broadcast(m);
}

// For callers that must not wait on the network: sendLoop does the writing. When the queue is full
// the new message is dropped and counted, and the ones already waiting keep their places. The time
// is stamped here, so it tells when the message was queued.
void Manager::QueueBroadcast(Message m) {
  m.Origin = edgeName_;
  if (m.Timestamp == 0) m.Timestamp = base::UnixSeconds(clock_.Now());
  {
    base::MutexLock lock(&sendMu_);
    if (sendQueue_.size() >= kMaxQueuedBroadcasts) {
      broadcastsDropped_.fetch_add(1);
      return;
    }
    sendQueue_.push_back(std::move(m));
  }
  sendCv_.notify_one();
}

// The send task. A round takes the whole set of links with a new session but just one queued
// message, so a link that comes back gets its standing blocks ahead of a long queue.
void Manager::sendLoop(std::stop_token st) {
  while (true) {
    std::optional<Message> m;
    std::set<std::string> reoffer;
    {
      base::CondVarLock lock(&sendMu_);
      // The wait returns the predicate's value even after a stop request, so what is already
      // queued is still worked off before the task ends. Stop joins this task before it takes the
      // links away for that to have effect.
      if (!sendCv_.wait(lock, st, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_) {
            return !sendQueue_.empty() || !reoffer_.empty();
          }))
        return;
      reoffer.swap(reoffer_);
      if (!sendQueue_.empty()) {
        m = std::move(sendQueue_.front());
        sendQueue_.pop_front();
      }
    }
    // Done with sendMu_ released: these calls write to sockets, and QueueBroadcast and the links'
    // session callbacks need that lock.
    for (const auto& addr : reoffer) offerBlocks(addr);
    if (m) broadcast(*m);
  }
}

// ---- global blocks ----------------------------------------------------------------

bool Manager::inForce(const Message& m) const {
  std::shared_ptr<const std::function<bool(const Message&)>> check;
  {
    base::MutexLock lock(&handlerMu_);
    check = blockInForce_;
  }
  if (!check || !*check) return true;
  // Starts as yes, so a check that throws before it answers leaves the block standing: a failing
  // check must not withdraw a block.
  bool yes = true;
  logging::CarryOn(logger_, logging::Level::Error, "Global block check failed", [&] { yes = (*check)(m); });
  return yes;
}

// Gives the name for an address, the registry's before a learned one that is still live. Without a
// name it returns the address itself, which suits logs and reports; the expectedPeer callback
// compares the result with the address to learn that there is no name.
std::string Manager::edgeOf(const std::string& addr) const {
  const base::Time now = clock_.Now();
  base::MutexLock lock(&knownMu_);
  for (const auto& [name, a] : registryNames_) {
    if (a == addr) return name;
  }
  if (auto it = learnedNames_.find(addr); it != learnedNames_.end() && !silentAt(it->second.heard, now)) {
    return it->second.name;
  }
  return addr;
}

// The message built here also serves as the identity of an offer: later steps compare it with the
// stored one to see whether the same block still stands for that target.
Message Manager::blockMessage(const std::string& targetIP, const std::string& mode,
                              const std::vector<std::string>& sourceIPs, const std::string& requestID) const {
  Message m;
  m.Type = std::string(kTypeBlock);
  m.Origin = edgeName_;
  m.TargetIP = targetIP;
  m.Mode = mode;
  m.SourceIPs = sourceIPs;
  m.RequestID = requestID;
  m.Timestamp = base::UnixSeconds(clock_.Now());
  return m;
}

// Puts up the one standing offer for a target, with no link having taken it yet. Replacing an
// offer forgets who took the old one, since the mode or sources may differ. At the limit, with
// orders 5, 6 and 7 standing, a new target pushes out 5, while a repeat of 5's target pushes out
// nothing and becomes 8. Needs offerMu_.
void Manager::standLocked(const Message& m, bool missed) {
  if (!offers_.contains(m.TargetIP) && offers_.size() >= kMaxStandingBlocks) {
    auto oldest = std::min_element(offers_.begin(), offers_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    logger_.Warn("Global block no longer offered: too many standing blocks",
                 {logging::String("ip", oldest->first), logging::Int("limit", kMaxStandingBlocks)});
    offers_.erase(oldest);
  }
  Offer& o = offers_[m.TargetIP];
  o = Offer{};
  o.m = m;
  o.order = ++offerOrder_;
  o.missed = missed;
}

// Stands the block, offers it to the dialled links, and waits up to blockAckWait for
// acknowledgements before reporting who took it. The block stays on offer afterwards, so a link
// listed as pending still gets it later.
BlockReport Manager::BroadcastBlock(const std::string& targetIP, const std::string& mode,
                                    const std::vector<std::string>& sourceIPs, const std::string& requestID) {
  const Message m = blockMessage(targetIP, mode, sourceIPs, requestID);
  {
    base::MutexLock lock(&offerMu_);
    standLocked(m, false);
  }
  for (const auto& addr : DialledAddrs()) offerBlocks(addr, targetIP);

  // Keyed links answer within a round trip; a link that does not is
  // reported as not having taken it.
  BlockReport report;
  std::vector<std::string> pendingAddrs;
  {
    base::CondVarLock lock(&offerMu_);
    const auto until = std::chrono::steady_clock::now() + opts_.blockAckWait;
    // Ends early once nothing is in flight, or when another call has replaced or removed the
    // offer. A link with no session never gets an in-flight entry, so it does not hold up the wait
    // and is simply reported as pending.
    offerCv_.wait_until(lock, until, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(offerMu_) {
      auto it = offers_.find(targetIP);
      return it == offers_.end() || it->second.m != m || it->second.inFlight.empty();
    });
    auto it = offers_.find(targetIP);
    // If the offer was replaced meanwhile, its taken set speaks of another block, so this report
    // lists the links as pending.
    const bool ours = it != offers_.end() && it->second.m == m;
    // DialledAddrs and edgeOf take mu_ and knownMu_ while offerMu_ is held here. Code that holds
    // either of those must therefore not take offerMu_, or the two could deadlock.
    for (const auto& addr : DialledAddrs()) {
      if (ours && it->second.taken.contains(addr)) {
        report.taken.push_back(edgeOf(addr));
      } else {
        pendingAddrs.push_back(addr);
        report.pending.push_back(edgeOf(addr));
      }
    }
    // Set under the same lock as the report was made, so an acknowledgement is either in the
    // report or arrives later and is logged by takenLate, with no gap between.
    if (ours) it->second.missed = !pendingAddrs.empty();
  }
  if (!report.pending.empty()) {
    logger_.Warn("Global mitigation not taken by every edge - offered again as their links come back",
                 {logging::String("ip", targetIP), logging::String("pending", base::Join(report.pending, ",")),
                  logging::Int("taken", static_cast<int64_t>(report.taken.size()))});
  }
  return report;
}

// Restores an offer without waiting or reporting. Links that are up are offered it now; the others
// get it through onSession and the send task when their session starts.
void Manager::StandBlock(const std::string& targetIP, const std::string& mode,
                         const std::vector<std::string>& sourceIPs, const std::string& requestID) {
  {
    base::MutexLock lock(&offerMu_);
    // Not taken by anyone yet: the log says so as each edge takes it.
    standLocked(blockMessage(targetIP, mode, sourceIPs, requestID), true);
  }
  logger_.Info("Global mitigation in force since before the restart - offered to every edge as its link comes up",
               {logging::String("ip", targetIP)});
  for (const auto& addr : LinkedAddrs()) offerBlocks(addr, targetIP);
}

// Sends one link the blocks it has not taken, or just onlyTarget's. It works in three steps: mark
// the due offers as in flight under offerMu_, write them with the lock released, then lock again
// and record the outcome. The offers may change during the write, so the last step looks each one
// up afresh.
void Manager::offerBlocks(const std::string& addr, const std::string& onlyTarget) {
  std::shared_ptr<PeerConn> link;
  {
    base::ReaderMutexLock lock(&mu_);
    link = linkFor(addr);
  }
  // A link that is down is skipped without a mark; its next session brings it back here through
  // the send task.
  if (!link || !link->connected()) return;
  // Marked as on its way before it is written, so that the broadcast and
  // the offer for a session just come up never both send it.
  constexpr uint64_t kWriting = UINT64_MAX;
  const uint64_t session = link->sessions();
  std::vector<Message> due;
  {
    base::MutexLock lock(&offerMu_);
    for (auto& [target, o] : offers_) {
      if (!onlyTarget.empty() && target != onlyTarget) continue;
      if (o.taken.contains(addr)) continue;
      // Written on this session and waiting for its acknowledgement.
      if (auto f = o.inFlight.find(addr); f != o.inFlight.end() && f->second.session == session) continue;
      o.inFlight[addr] = Sent{session, kWriting};
      due.push_back(o.m);
    }
  }
  std::vector<std::string> late;  // taken now, after the log said this link had not
  for (const auto& m : due) {
    std::optional<Sent> sent;
    if (!onlyTarget.empty() || inForce(m)) {  // one no longer in force goes at the next review
      // Sent at the time it goes: a keyed receiver drops a message stamped
      // outside its clock window, and a standing block may be offered long
      // after it was made.
      Message now = m;
      // Only the copy gets the new time. The stored message keeps its own, because the comparison
      // after the write depends on it being unchanged.
      now.Timestamp = base::UnixSeconds(clock_.Now());
      try {
        sent = link->send(now);
      } catch (const std::exception& e) {
        logger_.Debug("Failed to send to peer", {logging::String("peer", addr), logging::Err(e)});
      }
    }
    base::MutexLock lock(&offerMu_);
    auto it = offers_.find(m.TargetIP);
    // The offer was withdrawn or replaced during the write. What the link just took must not be
    // credited to the new block, which has its own offer to make.
    if (it == offers_.end() || it->second.m != m) continue;
    Offer& o = it->second;
    if (!sent) {
      // Nothing was sent, so the mark is lifted and a later offer can try again. A real number in
      // its place was recorded by another offer and stays.
      if (auto f = o.inFlight.find(addr); f != o.inFlight.end() && f->second.seq == kWriting) o.inFlight.erase(f);
      continue;
    }
    // Keyless: written on a live connection is all a link can tell. Keyed:
    // its acknowledgement may already be in.
    if (sent->seq == 0 || link->ackedThrough(sent->session) >= sent->seq) {
      o.inFlight.erase(addr);
      o.taken.insert(addr);
      if (o.missed) late.push_back(m.TargetIP);
    } else {
      // Still waiting, now under the true session and number, so blockAcknowledged can match it.
      // The ackedThrough test above covers an acknowledgement that came before this entry was
      // written; without it that one would be missed.
      o.inFlight[addr] = *sent;
    }
  }
  // Wakes BroadcastBlock, whose wait depends on the in-flight sets just changed.
  offerCv_.notify_all();
  takenLate(addr, late);
}

// An acknowledgement covers the frames of its session up to its number. With an offer in flight as
// number 5, one for 7 settles it and one for 4 does not; one from another session is ignored. Runs
// on the link's session task.
void Manager::blockAcknowledged(const std::string& addr, uint64_t session, uint64_t seq) {
  std::vector<std::string> late;
  {
    base::MutexLock lock(&offerMu_);
    for (auto& [target, o] : offers_) {
      auto f = o.inFlight.find(addr);
      if (f == o.inFlight.end() || f->second.session != session || f->second.seq > seq) continue;
      o.inFlight.erase(f);
      o.taken.insert(addr);
      if (o.missed) late.push_back(target);
    }
  }
  offerCv_.notify_all();
  takenLate(addr, late);
}

// Logs the edges that took a block after it had been reported as missed. Once the dialled links
// all have it, missed is cleared and the block is logged as fully broadcast. Call it without
// offerMu_, which it takes itself.
void Manager::takenLate(const std::string& addr, const std::vector<std::string>& targets) {
  if (targets.empty()) return;
  const std::string edge = edgeOf(addr);
  const auto dialled = DialledAddrs();
  for (const auto& target : targets) {
    bool all = false;  // every link has it now
    {
      base::MutexLock lock(&offerMu_);
      auto it = offers_.find(target);
      all = it != offers_.end() &&
            std::all_of(dialled.begin(), dialled.end(), [&](const auto& a) { return it->second.taken.contains(a); });
      if (all && it != offers_.end()) it->second.missed = false;
    }
    logger_.Info("Global mitigation taken by edge", {logging::String("ip", target), logging::String("edge", edge)});
    if (all) logger_.Info("Global mitigation broadcast", {logging::String("ip", target)});
  }
}

// Withdraws the blocks no longer in force and offers the rest again. It works on a copy, so the
// check runs without offerMu_.
void Manager::reviewBlocks() {
  std::vector<Message> standing;
  {
    base::MutexLock lock(&offerMu_);
    for (const auto& [target, o] : offers_) standing.push_back(o.m);
  }
  for (const auto& m : standing) {
    if (inForce(m)) continue;
    base::MutexLock lock(&offerMu_);
    auto it = offers_.find(m.TargetIP);
    // Compared again because a new block for the same target may have been put up during the
    // check, and that one must stay.
    if (it != offers_.end() && it->second.m == m) offers_.erase(it);
  }
  offerCv_.notify_all();
  // This is what retries a send that failed while the session stayed up: no new session starts
  // then, so onSession would not bring the link back.
  for (const auto& addr : LinkedAddrs()) offerBlocks(addr);
}

// Lists, per target, the edges that have not taken its block, links that are down or still waiting
// for an acknowledgement included. The addresses are turned into names after offerMu_ is released.
std::vector<std::pair<std::string, std::vector<std::string>>> Manager::PendingBlocks() const {
  const auto dialled = DialledAddrs();
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::vector<std::pair<std::string, std::vector<std::string>>> byAddr;
  {
    base::MutexLock lock(&offerMu_);
    for (const auto& [target, o] : offers_) {
      std::vector<std::string> missing;
      for (const auto& a : dialled) {
        if (!o.taken.contains(a)) missing.push_back(a);
      }
      if (!missing.empty()) byAddr.emplace_back(target, std::move(missing));
    }
  }
  for (auto& [target, addrs] : byAddr) {
    std::vector<std::string> edges;
    for (const auto& a : addrs) edges.push_back(edgeOf(a));
    out.emplace_back(target, std::move(edges));
  }
  return out;
}

void Manager::BroadcastUpdateAvailable(const std::string& version, const std::string& sha256, int64_t binarySize,
                                       const std::string& updateAddr) {
  Message m;
  m.Type = std::string(kTypeUpdateAvailable);
  m.Version = version;
  m.SHA256 = sha256;
  m.BinarySize = binarySize;
  m.UpdateAddr = updateAddr;
  BroadcastMessage(std::move(m));
}

// ---- status table ----------------------------------------------------------------

bool Manager::staleAt(const KnownPeer& p, base::Time now) const {
  return now - p.LastSeen > kStaleStatusIntervals * opts_.statusInterval;
}

void Manager::dropStaleLocked(base::Time now) {
  std::erase_if(edgeStatuses_, [&](const auto& e) { return staleAt(e.second, now); });
}

// The two tables have their own locks, taken one after the other and never together, so no order
// between them has to be kept.
void Manager::dropStaleStatuses() {
  const base::Time now = clock_.Now();
  {
    base::MutexLock lock(&statusMu_);
    dropStaleLocked(now);
  }
  base::MutexLock lock(&knownMu_);
  dropSilentNamesLocked(now);
}

// Checks the age on reading, since a stale entry may sit in the table until the next status period
// sweeps it out.
std::vector<KnownPeer> Manager::ConnectedPeers() const {
  const base::Time now = clock_.Now();
  base::ReaderMutexLock lock(&statusMu_);
  std::vector<KnownPeer> out;
  out.reserve(edgeStatuses_.size());
  for (const auto& [name, info] : edgeStatuses_) {
    if (!staleAt(info, now)) out.push_back(info);
  }
  return out;
}

std::optional<KnownPeer> Manager::GetEdgeStatus(const std::string& edgeName) const {
  const base::Time now = clock_.Now();
  base::ReaderMutexLock lock(&statusMu_);
  auto it = edgeStatuses_.find(edgeName);
  if (it == edgeStatuses_.end() || staleAt(it->second, now)) return std::nullopt;
  return it->second;
}

// An edge already in the table is updated even when the table is full; the bound applies to new
// names, and stale entries are cleared first to make room. An empty addr leaves the known address
// as it is.
void Manager::UpdateEdgeStatus(const std::string& edgeName, const EdgeStatusData& status, const std::string& addr) {
  const base::Time now = clock_.Now();
  base::ReleasableMutexLock lock(&statusMu_);
  auto it = edgeStatuses_.find(edgeName);
  if (it == edgeStatuses_.end()) {
    dropStaleLocked(now);  // a silent edge's entry makes room
    if (edgeStatuses_.size() >= opts_.maxEdgeStatuses) {
      statusesDropped_.fetch_add(1);
      lock.Release();
      logger_.Debug("Edge status table full - status dropped",
                    {logging::String("peer", redis::LogText(edgeName, 64)), logging::String("addr", addr)});
      return;
    }
    it = edgeStatuses_.emplace(edgeName, KnownPeer{addr, std::nullopt, {}}).first;
  }
  it->second.Status = status;
  it->second.LastSeen = now;
  if (!addr.empty()) it->second.Address = addr;
}

// ---- receiving ----------------------------------------------------------------

void Manager::deliver(Message m, const std::string& from, std::string link) {
  // serveFrames has filtered this edge's own messages already; the test here covers those that
  // come over a dialled link.
  if (m.Origin == edgeName_) return;
  messagesReceived_.fetch_add(1);
  if (link.empty()) unattributed_.fetch_add(1);
  // Only a name bound to a link is kept: any process on a peer's host can
  // make up names, and the table would fill with them.
  if (m.Type == kTypeEdgeStatus && m.EdgeStatus && !link.empty()) UpdateEdgeStatus(m.Origin, *m.EdgeStatus, from);
  // An empty link tells the handler that the sender's name could not be tied to a dialled peer.
  m.Link = std::move(link);
  std::shared_ptr<const PeerMessageHandler> handler;
  {
    base::MutexLock lock(&handlerMu_);
    handler = handler_;
  }
  // The handler runs on the task of the connection the message came on, so several calls may be
  // under way at once, and a slow one holds up further reading on its connection.
  if (!handler || !*handler) return;
  logging::CarryOn(
      logger_, logging::Level::Error, "Peer message handler failed", [&] { (*handler)(m); },
      {logging::String("type", redis::LogText(m.Type, 64)), logging::String("peer", redis::LogText(m.Origin, 64))});
}

// A keyed connection that has not yet shown a complete hello. Only the accept task touches these,
// so they need no lock and cost no thread. Setting decided marks one for removal; the erasing is
// left to fixed places in the loop, so that pointers and indexes into the list stay good in
// between.
struct Manager::Pending {
  std::unique_ptr<TcpStream> conn;
  std::string remote;
  std::string host;
  std::string got;  // the hello so far
  std::chrono::steady_clock::time_point deadline;
  uint64_t order = 0;
  bool decided = false;  // served or closed; leaves the set
};

// Without a key, connections are judged by their host alone: accept, check the host, hand over to
// serve. With a key the whole job passes to acceptKeyed.
void Manager::acceptLoop(std::stop_token st) {
  if (!opts_.sharedKey.empty()) return acceptKeyed(st);
  while (!st.stop_requested()) {
    std::unique_ptr<TcpStream> conn;
    try {
      conn = listener_->Accept();
    } catch (const std::exception& e) {
      if (stopping_.load()) return;
      logger_.Error("Failed to accept peer connection", {logging::Err(e)});
      // Out of descriptors and the like: give the host a moment.
      base::SleepFor(st, std::chrono::milliseconds(100));
      continue;
    }
    if (!conn) return;  // closed
    // Finished connections are collected whenever a new one arrives, so their threads are joined
    // without a task of their own.
    reapInbound();
    const std::string remote = conn->RemoteAddr();
    const std::string host = conn->RemoteHost();
    if (!isKnownHost(host)) {
      inboundUnknownHost_.fetch_add(1);
      refused(logging::Level::Debug, "Refused peer connection from unknown host", host,
              {logging::String("remote", remote)});
      continue;  // closed unread as it goes out of scope
    }
    serve(std::move(conn), remote, host, false);
  }
}

// The keyed accept task: one poll over the listener and the connections
// whose hello has not come yet. What arrived on those is read first, then
// a few new connections are taken, each read at once: a key holder's
// hello comes with its connection, so it is served before anything could
// close it to make room.
void Manager::acceptKeyed(std::stop_token st) {
  std::vector<std::unique_ptr<Pending>> pending;
  uint64_t order = 0;
  constexpr int kAcceptsPerRound = 8;
  auto closeUnproven = [&](Pending& p, const std::string& why) {
    inboundUnproven_.fetch_add(1);
    refused(logging::Level::Warn, "Closed peer connection that showed no valid tag", p.host,
            {logging::String("remote", p.remote), logging::Err(why)});
    p.decided = true;
  };
  // Makes room under a bound: the oldest of those `match` picks goes, once
  // what it sent so far has been read (its hello may be there by now).
  auto makeRoom = [&](const std::function<bool(const Pending&)>& match, size_t bound) {
    // A round either returns or decides one connection, so the loop ends. The bound is met before
    // the newcomer joins the list: with a bound of 4 and 4 waiting, the oldest goes, 3 remain, and
    // the newcomer makes 4 again.
    while (true) {
      size_t count = 0;
      Pending* oldest = nullptr;
      for (auto& p : pending) {
        if (p->decided || !match(*p)) continue;
        ++count;
        if (oldest == nullptr || p->order < oldest->order) oldest = p.get();
      }
      if (count < bound || oldest == nullptr) return;
      // True means the hello was admitted or refused after all, so this one no longer counts and
      // the total is taken again.
      if (progressHello(*oldest)) continue;
      oldest->decided = true;
      inboundEvicted_.fetch_add(1);
      refused(logging::Level::Warn, "Closed peer connection that showed no valid tag: room for a newer one",
              oldest->host, {logging::String("remote", oldest->remote), logging::Uint("closed", 1)});
    }
  };
  while (!st.stop_requested() && !listener_->Closed()) {
    std::vector<pollfd> fds;
    fds.reserve(pending.size() + 2);
    // Fixed layout: the listener at 0, the wake descriptor at 1, and pending[i] at i + 2. The loop
    // after the poll depends on it, so pending must not change before then.
    fds.push_back({listener_->Fd(), POLLIN, 0});
    fds.push_back({listener_->WakeFd(), POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    int timeoutMs = -1;
    for (auto& p : pending) {
      fds.push_back({p->conn->Fd(), POLLIN, 0});
      // Rounded up, so that 0.4 ms left becomes a 1 ms wait and not a 0 ms one, which would spin
      // until the deadline. The nearest deadline sets the poll's timeout; with nothing pending it
      // stays -1 and the poll waits for an event.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p->deadline - now).count();
      const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
    }
    const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll falls through: no events are seen, the deadlines are checked and the
    // loop polls again.
    if (rc < 0 && errno != EINTR) {
      logger_.Error("Failed to accept peer connection", {logging::Err(base::Error::FromErrno("poll", errno))});
      base::SleepFor(st, std::chrono::milliseconds(100));
      continue;
    }
    if (fds[1].revents != 0 || listener_->Closed()) break;
    // Reading comes before the deadline check, so a hello that arrived just in time is still
    // taken.
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 2].revents != 0 && !pending[i]->decided) progressHello(*pending[i]);
    }
    now = std::chrono::steady_clock::now();
    for (auto& p : pending) {
      if (!p->decided && now >= p->deadline) closeUnproven(*p, "no hello within the proof time");
    }
    std::erase_if(pending, [](const auto& p) { return p->decided; });
    if (fds[0].revents != 0) {
      reapInbound();
      // Accepting in small batches lets waiting hellos be read in between. Connections left in the
      // queue keep the listener readable, so the next poll returns at once.
      for (int n = 0; n < kAcceptsPerRound; ++n) {
        std::unique_ptr<TcpStream> conn;
        try {
          conn = listener_->TryAccept();
        } catch (const std::exception& e) {
          if (stopping_.load()) break;
          logger_.Error("Failed to accept peer connection", {logging::Err(e)});
          base::SleepFor(st, std::chrono::milliseconds(100));
          break;
        }
        if (!conn) break;
        auto p = std::make_unique<Pending>();
        p->remote = conn->RemoteAddr();
        p->host = conn->RemoteHost();
        p->conn = std::move(conn);
        if (!isKnownHost(p->host)) {
          inboundUnknownHost_.fetch_add(1);
          refused(logging::Level::Debug, "Refused peer connection from unknown host", p->host,
                  {logging::String("remote", p->remote)});
          continue;  // closed unread
        }
        p->deadline = std::chrono::steady_clock::now() + opts_.proofTimeout;
        p->order = ++order;
        if (progressHello(*p)) continue;
        const std::string host = p->host;
        // The bound per host is applied first, so a host with many waiting connections gives up
        // its own before the total bound touches those of others.
        makeRoom([&](const Pending& o) { return o.host == host; }, opts_.maxUnprovenPerHost);
        makeRoom([](const Pending&) { return true; }, opts_.maxUnproven);
        pending.push_back(std::move(p));
      }
      std::erase_if(pending, [](const auto& p) { return p->decided; });
    }
    // pending belongs to this task alone, so its size is published for InboundCount on other
    // threads.
    pendingCount_.store(pending.size());
  }
  pendingCount_.store(0);
}

// Reads as much of a hello as has arrived, without waiting. True means the connection is decided,
// either served or refused; false means more bytes are needed and it stays pending.
bool Manager::progressHello(Pending& p) {
  if (p.decided) return true;
  auto refuse = [&](std::atomic<uint64_t>& counter, std::string_view msg, const std::string& why) {
    counter.fetch_add(1);
    refused(logging::Level::Warn, msg, p.host, {logging::String("remote", p.remote), logging::Err(why)});
    p.decided = true;
    return true;
  };
  while (true) {
    const HelloCheck check = CheckHello(opts_.sharedKey, p.got);
    if (check.status != FrameStatus::Ok) {
      return refuse(framesUnauthenticated_, "Refused peer connection whose hello shows no valid tag", check.error);
    }
    if (check.complete) {
      admitHello(p, check.hello);
      return true;
    }
    char buf[kMaxHelloSize];
    size_t n = 0;
    try {
      // Asks for no more than the hello still lacks. Bytes beyond it belong to the first frame and
      // must stay in the socket for serveFrames to read. This needs check.need to stay within
      // kMaxHelloSize, the size of buf.
      n = p.conn->ReadAvailable(buf, check.need - p.got.size());
    } catch (const std::exception& e) {
      inboundUnproven_.fetch_add(1);
      refused(logging::Level::Warn, "Closed peer connection that showed no valid tag", p.host,
              {logging::String("remote", p.remote), logging::Err(std::string("read hello: ") + e.what())});
      p.decided = true;
      return true;
    }
    if (n == 0) return false;
    p.got.append(buf, n);
  }
}

// Last checks on a hello whose tag was right: it is meant for this edge, its time is near this
// clock, and its nonce is new. The nonce comes last, so a hello that fails an earlier check leaves
// no entry behind.
void Manager::admitHello(Pending& p, const Hello& h) {
  p.decided = true;
  auto refuse = [&](std::atomic<uint64_t>& counter, std::string_view msg, std::vector<logging::Field> fields) {
    counter.fetch_add(1);
    fields.insert(fields.begin(), logging::String("remote", p.remote));
    refused(logging::Level::Warn, msg, p.host, std::move(fields));
  };
  // A sender that does not know the edge's name leaves it empty, which is accepted. Names are
  // compared at the length a challenge can carry, so a longer edge name still matches its
  // shortened form.
  if (!h.receiver.empty() && h.receiver != edgeName_.substr(0, kMaxChallengeName)) {
    return refuse(framesUnauthenticated_, "Refused peer connection whose hello names another edge",
                  {logging::String("edge", redis::LogText(h.receiver, 64))});
  }
  const int64_t now = base::UnixSeconds(clock_.Now());
  const int64_t skew = kMaxClockSkew.count();
  if (h.time < now - skew || h.time > now + skew) {
    return refuse(framesStale_, "Refused peer connection: its hello's time is too far from this node's clock",
                  {logging::Int("timestamp", h.time)});
  }
  // Each nonce once while its hello could pass the time check.
  while (!nonceOrder_.empty() && (nonceOrder_.front().first < now || nonceOrder_.size() >= kMaxHelloNonces)) {
    nonces_.erase(nonceOrder_.front().second);
    nonceOrder_.pop_front();
  }
  if (!nonces_.insert(h.nonce).second) {
    nonceCount_.store(nonces_.size());
    return refuse(framesReplayed_, "Refused peer connection: its hello was taken before", {});
  }
  // Stored with the last second at which the same hello would still pass the time check. With a
  // skew of 30, a hello stamped 990 passes until 1020, so 1020 is kept beside its nonce.
  nonceOrder_.emplace_back(h.time + skew, h.nonce);
  nonceCount_.store(nonces_.size());
  serve(std::move(p.conn), p.remote, p.host, true);
}

// Gives an admitted connection its own task, within the bounds per host and in all. Without a key
// a newcomer over a bound is refused, and its socket closes as conn goes out of scope. With a key
// the newcomer gets in and older connections are closed for it. Logging waits until inboundMu_ is
// released.
void Manager::serve(std::unique_ptr<TcpStream> conn, const std::string& remote, const std::string& host, bool keyed) {
  size_t evicted = 0;
  std::optional<std::pair<size_t, size_t>> overLimit;  // from the host, in all
  {
    base::MutexLock lock(&inboundMu_);
    auto ofHost = [&](const Inbound& in) { return in.host == host; };
    auto all = [](const Inbound&) { return true; };
    if (!keyed) {
      const size_t fromHost = countLocked(ofHost);
      const size_t total = countLocked(all);
      if (total >= opts_.maxInbound || fromHost >= opts_.maxInboundPerHost) overLimit.emplace(fromHost, total);
    } else {
      // It showed the key: the oldest of those that did too make room,
      // first those that have sent no tagged frame yet.
      while (countLocked(ofHost) >= opts_.maxInboundPerHost && evictOldestLocked(ofHost)) ++evicted;
      while (countLocked(all) >= opts_.maxInbound && evictOldestLocked(all)) ++evicted;
    }
    if (!overLimit) {
      auto in = std::make_shared<Inbound>();
      in->conn = std::shared_ptr<TcpStream>(std::move(conn));
      in->remote = remote;
      in->host = host;
      in->id = nextInboundID_.fetch_add(1);
      inbound_.push_back(in);
      inboundAccepted_.fetch_add(1);
      // The record stays in inbound_ while the task runs. If the task held the last reference, the
      // jthread would be destroyed on its own thread and try to join itself.
      in->task = std::jthread([this, in] { handleIncoming(in); });
    }
  }
  if (overLimit) {
    inboundOverLimit_.fetch_add(1);
    refused(logging::Level::Warn, "Refused peer connection: too many connections", host,
            {logging::String("remote", remote), logging::Int("from_host", static_cast<int64_t>(overLimit->first)),
             logging::Int("total", static_cast<int64_t>(overLimit->second))});
  } else if (evicted > 0) {
    refused(logging::Level::Warn, "Closed older peer connection: a newer one showed the key", host,
            {logging::String("remote", remote), logging::Uint("closed", evicted)});
  }
}

// Connections told to go are left out although their tasks may still be ending. That lets the
// eviction loops in serve make progress without waiting, at the price of a few more threads than
// the bound for a moment.
size_t Manager::countLocked(const std::function<bool(const Inbound&)>& match) const {
  return static_cast<size_t>(std::count_if(inbound_.begin(), inbound_.end(), [&](const auto& in) {
    return !in->done.load() && !in->evicted && match(*in);
  }));
}

// Picks by the pair (proven, id), the smallest first. Among (true, 3), (false, 8) and (false, 9)
// it closes 8: unproven goes before proven, then older before newer. It does not wait for the
// task; false means there was nothing to close. Needs inboundMu_.
bool Manager::evictOldestLocked(const std::function<bool(const Inbound&)>& match) {
  Inbound* oldest = nullptr;
  for (const auto& in : inbound_) {
    if (in->done.load() || in->evicted || !match(*in)) continue;
    // One that has taken no frame yet goes before one that has.
    if (oldest == nullptr || std::make_pair(in->proven, in->id) < std::make_pair(oldest->proven, oldest->id)) {
      oldest = in.get();
    }
  }
  if (oldest == nullptr) return false;
  oldest->evicted = true;
  inboundEvicted_.fetch_add(1);
  oldest->conn->Shutdown();  // its task's read fails and ends it
  return true;
}

// Logs a refusal through a throttle kept per message and host, so a peer that keeps reconnecting
// cannot flood the log; the line that does come out tells how many were held back. The level is
// tested first, so a disabled one creates no throttle.
void Manager::refused(logging::Level level, std::string_view msg, const std::string& host,
                      std::vector<logging::Field> fields) {
  if (!logger_.Enabled(level)) return;
  const auto now = clock_.SteadyNow();
  std::optional<uint64_t> unlogged;
  {
    base::MutexLock lock(&refusalMu_);
    auto key = std::make_pair(std::string(msg), host);
    auto it = refusalLogs_.find(key);
    if (it == refusalLogs_.end()) {
      // Once the table is full, hosts not yet in it share one entry with an empty host, which
      // keeps its size bounded. try_emplace then finds that entry if it exists already.
      if (refusalLogs_.size() >= kMaxRefusalLogs) key.second.clear();  // one throttle for the hosts beyond
      it = refusalLogs_.try_emplace(std::move(key), base::LogThrottle(kRefusalLogQuiet)).first;
    }
    unlogged = it->second.Note(now);
  }
  if (!unlogged) return;
  fields.push_back(logging::Uint("unlogged", *unlogged));
  logger_.Log(level, msg, fields);
}

// Moves finished connections out under the lock and joins them after it. partition may reorder the
// list, which does no harm since age is read from the id.
void Manager::reapInbound() {
  std::vector<std::shared_ptr<Inbound>> finished;
  {
    base::MutexLock lock(&inboundMu_);
    auto it = std::partition(inbound_.begin(), inbound_.end(), [](const auto& in) { return !in->done.load(); });
    finished.assign(it, inbound_.end());
    inbound_.erase(it, inbound_.end());
  }
  for (auto& in : finished) {
    if (in->task.joinable()) in->task.join();
  }
}

// The order matters: the peer sees the end at once, the names this connection carried are let go,
// and only then does done allow the record to be reaped. The socket itself closes later, with the
// last reference to it.
void Manager::handleIncoming(const std::shared_ptr<Inbound>& in) {
  serveFrames(*in);
  in->conn->Shutdown();
  releaseInbound(in->id);
  in->done.store(true);
}

// Applies with a key only, and both ends of the window count as fresh. A stale message is dropped
// alone; its connection stays open.
bool Manager::fresh(const Message& m) {
  if (opts_.sharedKey.empty()) return true;
  const int64_t now = base::UnixSeconds(clock_.Now());
  const int64_t skew = kMaxClockSkew.count();
  if (m.Timestamp >= now - skew && m.Timestamp <= now + skew) return true;
  framesStale_.fetch_add(1);
  return false;
}

// Serves one connection until it fails or ends. With a key it first writes a challenge, to which
// the tags of later frames are bound, then holds the peer to a short deadline and a small frame
// size until the first frame passes. After that a frame is checked, acknowledged, attributed and
// delivered in turn.
void Manager::serveFrames(Inbound& in) {
  const bool keyed = !opts_.sharedKey.empty();
  FrameBinding binding;
  uint64_t last = 0;  // keyed: the number of the last frame taken on this connection
  auto unproven = [&](const std::string& why) {
    inboundUnproven_.fetch_add(1);
    refused(logging::Level::Warn, "Closed peer connection that showed no valid tag", in.host,
            {logging::String("remote", in.remote), logging::Err(why)});
  };
  if (keyed) {
    // The hello showed the key; the whole first frame is due within the
    // proof time, counted from here.
    in.conn->SetReadDeadline(opts_.proofTimeout);
    in.conn->SetWriteDeadline(opts_.proofTimeout);
    try {
      binding = FrameBinding::Fresh(opts_.sharedKey, edgeName_);
      const std::string challenge = EncodeChallenge(binding);
      in.conn->WriteAll(challenge.data(), challenge.size());
    } catch (const std::exception& e) {
      return unproven(std::string("write challenge: ") + e.what());
    }
  } else {
    refused(logging::Level::Info, "Accepted peer connection", in.host, {logging::String("remote", in.remote)});
  }
  while (true) {
    const bool proving = keyed && last == 0;
    // While proving, the deadline set above is left alone, so sending the first frame byte by byte
    // gains no time. From then on it is renewed before each read and acts as an idle limit.
    if (!proving) in.conn->SetReadDeadline(opts_.inboundReadTimeout);
    FrameResult frame = readMessage(*in.conn, binding, last, proving ? kMaxProofFrameSize : kMaxFrameSize);
    if (frame.status == FrameStatus::Unauthenticated) {
      framesUnauthenticated_.fetch_add(1);
      refused(logging::Level::Warn, "Refused peer frame without a valid tag - closing connection", in.host,
              {logging::String("remote", in.remote), logging::Err(frame.error)});
      return;
    }
    if (frame.status == FrameStatus::OutOfOrder) {
      framesReplayed_.fetch_add(1);
      refused(logging::Level::Warn, "Refused peer frame: not the next frame of its connection - closing connection",
              in.host, {logging::String("remote", in.remote), logging::Err(frame.error)});
      return;
    }
    // Until the first frame has passed, timeouts, early ends and oversized frames count as a
    // connection that proved nothing. A malformed frame is left to the next test and counted as
    // rejected.
    if (proving && frame.status != FrameStatus::Ok && frame.status != FrameStatus::Malformed) {
      return unproven(frame.error);
    }
    if (frame.status == FrameStatus::TooLarge || frame.status == FrameStatus::Malformed) {
      framesRejected_.fetch_add(1);
      refused(logging::Level::Warn, "Rejected peer frame - closing connection", in.host,
              {logging::String("remote", in.remote), logging::Err(frame.error)});
      return;
    }
    if (!frame.ok()) {
      if (!stopping_.load()) {
        logger_.Debug("Incoming peer read failed", {logging::String("remote", in.remote), logging::Err(frame.error)});
      }
      return;
    }
    if (proving) {
      {
        // The accept task reads proven under this lock when it picks a connection to close.
        base::MutexLock lock(&inboundMu_);
        in.proven = true;
      }
      logger_.Info("Accepted peer connection", {logging::String("remote", in.remote)});
    }
    // The number counts as used even if the message is then dropped as stale or as this edge's
    // own; otherwise the next frame would look out of order.
    last = frame.seq;
    if (!fresh(frame.message)) {
      refused(logging::Level::Warn, "Refused peer message: its time is too far from this node's clock", in.host,
              {logging::String("remote", in.remote), logging::Int("timestamp", frame.message.Timestamp)});
      continue;
    }
    // This edge's own frames, come back by a reflecting path, are not taken.
    if (frame.message.Origin == edgeName_) continue;
    if (keyed) {
      // Taken: the sender learns it, and that its link reaches this edge.
      try {
        // Written before the message is handled, so it tells the sender that the frame was
        // accepted, not that the handler succeeded.
        const std::string ack = EncodeAck(binding, frame.seq);
        in.conn->SetWriteDeadline(opts_.conn.writeTimeout);
        in.conn->WriteAll(ack.data(), ack.size());
      } catch (const std::exception& e) {
        logger_.Debug("Peer acknowledgement write failed", {logging::String("remote", in.remote), logging::Err(e)});
        return;
      }
    }
    // A heartbeat is not handed on, but it names its sender early: a peer
    // beats every few seconds from its first moment, long before its first
    // status. Keyed, it is bound to this connection like every frame, so
    // one played again names nobody.
    std::string link = attribute(frame.message.Origin, in.host, "", in.id);
    if (frame.message.Type == kTypeHeartbeat) continue;
    deliver(std::move(frame.message), in.remote, std::move(link));
  }
}

// Counts connections still waiting for their hello and those whose task still runs, including ones
// told to close; countLocked, which serves the limits, leaves the latter out.
size_t Manager::InboundCount() const {
  base::MutexLock lock(&inboundMu_);
  return pendingCount_.load() + static_cast<size_t>(std::count_if(inbound_.begin(), inbound_.end(),
                                                                  [](const auto& in) { return !in->done.load(); }));
}

// Worked out from counts and fixed sizes, not measured, so container overhead is not in it.
// Without a key no such state is kept.
size_t Manager::FrameMemoryBytes() const {
  if (opts_.sharedKey.empty()) return 0;
  // Per connection: the last frame's number and what its tags are bound to.
  // And the nonces of the hellos taken within the clock window.
  const size_t perConnection = sizeof(uint64_t) + kChallengeSize + std::min(edgeName_.size(), kMaxChallengeName);
  return InboundCount() * perConnection + nonceCount_.load() * (kHelloNonceSize + sizeof(int64_t));
}

// ---- discovery ----------------------------------------------------------------

Manager::Discovery Manager::discover() const {
  // Configured addresses come first, in their given order and without repeats, followed by the
  // registry's in sorted order. connectToPeers fills its places from the front, so under the limit
  // the configured peers win and the choice stays the same from pass to pass.
  Discovery d;
  std::set<std::string> seen;
  for (const auto& a : configPeers_) {
    if (seen.insert(a).second) d.addrs.push_back(a);
  }
  if (redis_ != nullptr) {
    try {
      std::set<std::string> fromRegistry;
      // An entry's size is checked on the server: one too large for a
      // registry record never reaches the node.
      const auto read = redis_->HGetAllBounded(opts_.registryTimeout, redis::kPeersHash, redis::kMaxRegistryEntryBytes,
                                               redis::kMaxRegistryEntries, redis::kMaxRegistryBytes);
      const uint64_t skipped = read.oversized + read.leftOut;
      // Warns when the number skipped changes to something other than 0. Counts of 2, 2, 3 and 0
      // after a start at 0 give two warnings, at the first 2 and at 3.
      if (registrySkipped_.exchange(skipped) != skipped && skipped > 0) {
        logger_.Warn("Registry entries skipped: too large",
                     {logging::Uint("oversized", read.oversized), logging::Uint("left_out", read.leftOut),
                      logging::Int("limit_bytes", static_cast<int64_t>(redis::kMaxRegistryEntryBytes))});
      }
      for (const auto& [name, value] : read.entries) {
        if (name == edgeName_) continue;
        auto addr = extractPeerAddr(value);
        if (addr.empty()) continue;
        // Recorded even for an address that is also configured, so a link from the configuration
        // still gets its registry name.
        d.registryNames.emplace(name, addr);
        if (!seen.contains(addr)) fromRegistry.insert(std::move(addr));
      }
      d.addrs.insert(d.addrs.end(), fromRegistry.begin(), fromRegistry.end());
      // Set last: after a failed read the caller must keep its earlier names instead of taking an
      // empty list for the registry's answer.
      d.registryRead = true;
    } catch (const std::exception& e) {
      logger_.Debug("Failed to discover peers from Redis, using config fallback", {logging::Err(e)});
    }
  }
  return d;
}

std::vector<std::string> Manager::discoverPeers() const { return discover().addrs; }

// Resolves the peers' hosts with no lock held, since DNS may block, and swaps the results in
// together. knownHosts_ decides who may connect and covers this pass's addresses; addrHosts_ ties
// a sender's host to a dialled link and also keeps links that have left the sources.
void Manager::refreshKnownHosts(const std::vector<std::string>& addrs) {
  std::set<std::string> hosts;
  std::map<std::string, std::set<std::string>> byAddr;
  for (const auto& a : addrs) {
    auto hp = SplitHostPort(a);
    if (!hp) continue;
    auto& mine = byAddr[a];
    for (auto& ip : resolveHost(hp->host)) {
      mine.insert(ip);
      hosts.insert(std::move(ip));
    }
  }
  base::MutexLock lock(&knownMu_);
  knownHosts_.swap(hosts);
  // A dialled address stays dialled after it leaves both sources, and so
  // does the host it was last known by.
  for (auto& [addr, ips] : addrHosts_) {
    if (dialled_.contains(addr) && !byAddr.contains(addr)) byAddr.emplace(addr, std::move(ips));
  }
  addrHosts_.swap(byAddr);
}

// Compares canonical forms, so an IPv4 peer seen through an IPv6 socket matches its plain IPv4
// entry. Text that is not an address is unknown.
bool Manager::isKnownHost(const std::string& host) const {
  const auto ip = CanonicalIP(host);
  if (!ip) return false;
  base::MutexLock lock(&knownMu_);
  return knownHosts_.contains(*ip);
}

// Keeps the node from dialling itself when its own address is among the peers. The port must match
// first, then the host is compared as text with the loopback names and the interface addresses;
// other host names are not resolved here.
bool Manager::isLocalAddr(const std::string& addr) const {
  auto hp = SplitHostPort(addr);
  if (!hp) return false;
  if (hp->port != std::to_string(listenPort_.load())) return false;
  const std::string& host = hp->host;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool local = false;
  for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char buf[NI_MAXHOST] = {};
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(i->ifa_addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string text = buf;
    if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // zone of a link-local address
    local = text == host;
  }
  ::freeifaddrs(list);
  return local;
}

// Creates links for addresses that have none. It only adds: an address that leaves the sources
// keeps its link, and its place under maxDialled, until Stop.
void Manager::connectToPeers(const std::vector<std::string>& addrs) {
  std::vector<std::string> leftOut;
  {
    base::MutexLock lock(&mu_);
    if (stopping_.load()) return;
    for (const auto& addr : addrs) {
      if (connections_.contains(addr) || isLocalAddr(addr)) continue;
      if (connections_.size() >= opts_.maxDialled) {
        leftOut.push_back(addr);
        continue;
      }
      PeerConnOptions co = opts_.conn;
      co.pool = dialPool_.get();
      co.sharedKey = opts_.sharedKey;
      // The edge the registry, or the link's peer itself, names the
      // address by: a challenge from any other is not this link's.
      co.expectedPeer = [this, addr] {
        const std::string edge = edgeOf(addr);
        return edge == addr ? std::string() : edge;
      };
      // Only notes the link and wakes the send task. Offering blocks writes to the socket, and the
      // session's own task has to stay free to read the acknowledgements.
      co.onSession = [this, addr](uint64_t) {
        {
          base::MutexLock lock(&sendMu_);
          reoffer_.insert(addr);
        }
        sendCv_.notify_one();
      };
      co.onAck = [this, addr](uint64_t session, uint64_t seq) { blockAcknowledged(addr, session, seq); };
      auto link = std::make_shared<PeerConn>(
          addr, edgeName_, logger_,
          // Keyed, a link takes no frames from its peer (see PeerConn).
          [this, addr](const Message& m) { deliver(m, addr, attribute(m.Origin, "", addr, 0)); }, clock_, co);
      // Entered in the table and in dialled_ before start, so the callbacks of a session that
      // comes up quickly find the link there. knownMu_ is taken inside mu_ here, so nothing may
      // take them the other way round.
      connections_.emplace(addr, link);
      {
        base::MutexLock known(&knownMu_);
        dialled_.insert(addr);
      }
      link->start();
    }
  }
  peersLeftOut_.store(leftOut.size());
  base::MutexLock known(&knownMu_);
  // The same list as last time is not logged again, though discovery runs at every interval.
  if (leftOut == leftOut_) return;
  leftOut_ = leftOut;
  if (leftOut.empty()) return;
  // Named, but within a bounded line.
  constexpr size_t kNamed = 16;
  std::string named;
  for (size_t i = 0; i < leftOut.size() && i < kNamed; ++i) named += (i ? "," : "") + redis::LogText(leftOut[i], 64);
  if (leftOut.size() > kNamed) named += ",...";
  logger_.Warn("Peer addresses left out: too many peers to dial",
               {logging::Int("dialled", static_cast<int64_t>(opts_.maxDialled)),
                logging::Int("left_out", static_cast<int64_t>(leftOut.size())), logging::String("addrs", named)});
}

// One discovery pass. Hosts and names are brought up to date before the links are made, so a new
// link's first dial can already check the peer's name and frames from its host can be attributed.
void Manager::discoverAndConnect() {
  auto d = discover();
  refreshKnownHosts(d.addrs);
  if (d.registryRead) {
    // The registry names its addresses; a name learned from a host gives
    // way to it. A failed read keeps the names of the last one.
    base::MutexLock lock(&knownMu_);
    registryAddrs_.clear();
    for (const auto& [name, addr] : d.registryNames) registryAddrs_.insert(addr);
    registryNames_ = std::move(d.registryNames);
    for (auto it = learnedNames_.begin(); it != learnedNames_.end();) {
      // Either clash is enough: the registry now names this address, or it gives this name to some
      // address. Keeping both could tie one name to two links.
      if (registryAddrs_.contains(it->first) || registryNames_.contains(it->second.name)) {
        it = learnedNames_.erase(it);
      } else {
        ++it;
      }
    }
  }
  connectToPeers(d.addrs);
}

void Manager::discoveryLoop(std::stop_token st) {
  discoverAndConnect();
  base::RunEvery(st, opts_.discoveryInterval, [this] { discoverAndConnect(); });
}

// The periodic task: it clears out what has gone silent, reviews the standing blocks, then sends
// this edge's status. The first two run even with no provider set, as the early return skips only
// the status.
void Manager::statusLoop(std::stop_token st) {
  base::RunEvery(st, opts_.statusInterval, [this] {
    dropStaleStatuses();
    reviewBlocks();
    std::shared_ptr<const StatusProvider> provider;
    {
      base::MutexLock lock(&handlerMu_);
      provider = statusProvider_;
    }
    if (!provider || !*provider) return;
    logging::CarryOn(logger_, logging::Level::Error, "Failed to build edge status", [&] {
      auto status = (*provider)();
      if (!status) return;
      Message m;
      m.Type = std::string(kTypeEdgeStatus);
      m.EdgeStatus = std::move(status);
      BroadcastMessage(std::move(m));
    });
  });
}

// ---- introspection ----------------------------------------------------------------

std::vector<std::string> Manager::DialledAddrs() const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [addr, link] : connections_) out.push_back(addr);
  return out;
}

std::vector<std::string> Manager::LinkedAddrs() const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [addr, link] : connections_) {
    // True at the moment of asking only; offerBlocks checks the link again before it writes.
    if (link->connected()) out.push_back(addr);
  }
  return out;
}

// The counters are read one by one while the tasks go on, so the figures may differ by a few
// events from one another. FramesUnauthenticated adds the dialled links' counts to those of
// accepted connections.
Manager::Counters Manager::Stats() const {
  Counters c;
  c.InboundAccepted = inboundAccepted_.load();
  c.InboundUnknownHost = inboundUnknownHost_.load();
  c.InboundOverLimit = inboundOverLimit_.load();
  c.InboundEvicted = inboundEvicted_.load();
  c.InboundUnproven = inboundUnproven_.load();
  c.FramesRejected = framesRejected_.load();
  c.StatusesDropped = statusesDropped_.load();
  c.MessagesReceived = messagesReceived_.load();
  c.BroadcastsDropped = broadcastsDropped_.load();
  c.Unattributed = unattributed_.load();
  c.PeersLeftOut = peersLeftOut_.load();
  c.RegistrySkipped = registrySkipped_.load();
  c.FramesUnauthenticated = framesUnauthenticated_.load();
  c.FramesStale = framesStale_.load();
  c.FramesReplayed = framesReplayed_.load();
  base::ReaderMutexLock lock(&mu_);
  for (const auto& [addr, link] : connections_) {
    c.DialFailures += link->dialFailures();
    c.FramesUnauthenticated += link->framesUnauthenticated();
    c.ChallengesRefused += link->challengesRefused();
    c.Unacknowledged += link->unacknowledged();
  }
  return c;
}

}  // namespace torvane::peer
