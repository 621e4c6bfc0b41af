// The peer manager: this node's direct peer links.
//
// It listens for peer connections on every interface, finds the other edges
// (the configured `peer.peers` and the Redis registry "peers"), dials each
// address once and keeps that link up (PeerConn), sends the node's status to
// every link every 30 s and keeps a table of the statuses other edges report.
//
// Links are one-directional: the node sends its own messages over the links
// it dialled; connections it accepts are only read. Every message received
// (bar heartbeats and messages carrying this edge's own name) goes to the
// installed PeerMessageHandler on the reading task of its connection, with no
// lock of the manager held.
//
// Bounds and refusals:
// - an accepted connection is served only when its remote host is a known
//   peer host (the hosts of the latest discovery pass, names resolved);
//   any other is closed without a byte read, and counted;
// - without a key, at most `maxInbound` accepted connections at once,
//   `maxInboundPerHost` from one host; one over either bound is closed at
//   once, and counted;
// - with a key, a connection is unproven until its hello (see message.h)
//   has shown the key. The accept task holds unproven connections itself,
//   without a thread each, and reads each hello as soon as its bytes are
//   there, before any connection is closed to make room: a dialling peer
//   writes its hello with its first bytes, so its connection shows the key
//   as it arrives, and the rate at which others open connections does not
//   decide whether it gets in. A hello must come within `proofTimeout`;
//   one that fails its tag, names another edge, lies outside kMaxClockSkew
//   or repeats a nonce taken before closes its connection, counted. At
//   most `maxUnprovenPerHost` unproven connections from one host and
//   `maxUnproven` in all; a new one over either bound closes the oldest
//   unproven one (once its bytes so far are read), never one that showed
//   the key. Those have their own thread and their own bounds,
//   `maxInboundPerHost` and `maxInbound`; a newly shown one over them
//   closes the oldest of its host (or of all), first one that has not yet
//   sent a tagged frame. Each must send its first frame, of at most
//   kMaxProofFrameSize bytes, within `proofTimeout` of its hello. What
//   unproven senders can make the node hold is bounded per connection
//   (kMaxHelloSize), per host and in all, and they cost no thread;
// - a frame over 4 MiB or one that does not decode closes that connection
//   only, and is counted;
// - a status is kept only under a name bound to a link (see below): one
//   under a name nobody has bound is handed on but not kept, so made-up
//   names cannot fill the table; an entry not refreshed for
//   kStaleStatusIntervals status intervals is no longer listed and is
//   dropped; the table holds at most `maxEdgeStatuses` names, a status
//   from a further name is dropped and counted;
// - at most `maxDialled` addresses are dialled (the configured ones first,
//   then the registry's in order); the rest are left out and named in a
//   log line whenever that set changes.
//
// With a shared key (`sharedKey`) every accepted connection opens with this
// node's challenge and every frame on it carries its number and tag bound to
// that challenge and this edge's name (see message.h): a frame without a
// valid tag, or not the next of its connection, closes its connection
// before anything of it is read as a message, so no name is bound, no
// status kept and nothing handed on; and a message whose timestamp lies
// more than kMaxClockSkew from this node's clock is dropped. A frame
// recorded on the way and played again, on a new connection, at another
// edge, after this node restarted, or as a heartbeat, acts nowhere. The
// memory of frames taken is one number per connection (FrameMemoryBytes),
// whatever the rate of frames. Each refusal is counted. Without a key every
// process on a peer host is taken at its word; Start warns of it.
//
// Refusals, and without a key the accepted connections, are logged one line
// per reason and host while they keep coming, then one per kRefusalLogQuiet
// carrying how many went unlogged (base::LogThrottle), so a flood of
// connections costs a few lines.
//
// Global blocks (BroadcastBlock) stand until every dialled link has taken
// them: with a key, a link has taken a block once the receiver acknowledged
// its frame; without one, once it was written on a live connection. A link
// that had not is offered the block again whenever a session of it comes
// up, for as long as the block is in force here (SetBlockInForce), so a
// block made while a peer restarts reaches it once its link is back. Each
// offer carries the time it is sent, so a keyed receiver does not drop it
// as too old. StandBlock takes up again the blocks ordered before this
// node restarted.
// PendingBlocks says which edges have not taken which block, and the log
// says it when a broadcast misses one and when it takes it later.
//
// Who sent a message: each dialled link is bound to the edge name its peer
// goes by, the name the Redis registry gives its address or, for a link the
// registry does not name, the first name its host reports while it is the
// only unnamed link on that host. A name learned so is bound while it
// speaks: the binding ends when the last accepted connection that carried
// the name closes, or when nothing arrived under it for
// kStaleStatusIntervals status intervals (when its status is dropped too),
// and the link is then free for the next name its host reports, so a
// process that took the name of a peer's link before the peer came up
// does not keep the peer out once it is gone or silent. A received
// message is attributed to a
// link (Message::Link) only when its origin is that link's name and it came
// from that link's host (or over the link); SendToPeerByName reaches a name
// only over the link bound to it. A name nobody has bound stays
// unattributed, so a process on a peer's host cannot take a name of its
// choosing and be asked, or answered, as if it were an edge.
//
// Locks: `mu_` guards the link table (a broadcast holds it for reading while
// it writes to each link in turn, each frame bounded by the write deadline;
// callers that hold locks of their own queue the broadcast instead);
// `statusMu_` guards the status table and is never held with `mu_`. Stop
// takes the links out of the table under `mu_` and waits for them after
// releasing it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log_throttle.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "peer/conn.h"
#include "peer/message.h"

namespace torvane::redis {
class RedisClient;
}

namespace torvane::peer {

// Receives every message that other edges send.
using PeerMessageHandler = std::function<void(const Message&)>;
// This edge's status for the periodic broadcast; nullopt sends nothing.
using StatusProvider = std::function<std::optional<EdgeStatusData>()>;

// What the sync coordinator and other senders need of the links; the
// Manager implements it, tests may stand in for it.
class Links {
 public:
  virtual ~Links() = default;
  // Throws base::Error "peer %s not found", "peer %s not connected" (no
  // link is bound to that name) or the link's own error. Sets the origin
  // and a zero timestamp.
  // Returns the dialled address the message went out on.
  virtual std::string SendToPeerByName(const std::string& edgeName, Message m) = 0;
  // Writes to every dialled link; failures are logged at debug and skipped.
  virtual void BroadcastMessage(Message m) = 0;
  // Every edge that ever reported a status, linked or not.
  virtual std::vector<KnownPeer> ConnectedPeers() const = 0;
};

// What a global block reached when it was ordered: edges by their bound name
// (the dialled address when none is bound).
struct BlockReport {
  std::vector<std::string> taken;
  std::vector<std::string> pending;  // not taken yet: offered again as their links come back
};

// The peer address of a registry entry (the JSON text of the edge's
// registry record, read as text): host and port joined, an IPv6 host in
// brackets; empty when either is missing.
std::string extractPeerAddr(std::string_view value);

struct ManagerOptions {
  // Host to listen on; empty means every interface (the node's setting).
  std::string listenHost;
  // Without a key: every accepted connection; with one: the proven ones.
  size_t maxInbound = 64;
  size_t maxInboundPerHost = 4;
  // With a key: connections that have not shown it yet, and how long each
  // has to do so.
  size_t maxUnproven = 64;
  size_t maxUnprovenPerHost = 16;
  std::chrono::milliseconds proofTimeout{5000};
  size_t maxEdgeStatuses = 1024;
  size_t maxDialled = 64;
  // Threads that dial the links (a link that is up reads on its own).
  size_t maxDialWorkers = 4;
  std::chrono::milliseconds discoveryInterval{30000};
  std::chrono::milliseconds statusInterval{30000};
  // Each frame on an accepted connection must arrive within this span.
  std::chrono::milliseconds inboundReadTimeout{15000};
  std::chrono::milliseconds registryTimeout{5000};
  // How long BroadcastBlock waits for the keyed links' acknowledgements.
  std::chrono::milliseconds blockAckWait{2000};
  // The key every frame is tagged under, the same on every edge; empty:
  // frames carry no tag. A secret: never logged.
  std::string sharedKey;
  PeerConnOptions conn;
};

// An edge status older than this many status intervals is dropped.
inline constexpr int kStaleStatusIntervals = 3;

// How far a keyed message's timestamp may lie from the receiver's clock.
inline constexpr std::chrono::seconds kMaxClockSkew{60};
// The largest first frame an unproven connection may send; a dialling
// link's first frame is a heartbeat.
inline constexpr uint32_t kMaxProofFrameSize = 16384;
// Refusals of one reason and host are logged at most once per this span
// while they keep coming.
inline constexpr std::chrono::seconds kRefusalLogQuiet{10};
// Nonces of hellos taken, kept for the clock window; beyond this many the
// oldest go first.
inline constexpr size_t kMaxHelloNonces = 16384;
// Global blocks held for links that have not taken them.
inline constexpr size_t kMaxStandingBlocks = 1024;

class Manager final : public Links {
 public:
  // `redis` may be null; it must outlive the manager.
  Manager(std::string edgeName, int64_t listenPort, std::vector<std::string> configPeers, redis::RedisClient* redis,
          logging::Logger logger, base::Clock& clock = base::SystemClock::Instance(), ManagerOptions options = {});
  ~Manager() override;  // Stop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // May be called at any time; later wiring wraps the handler it reads with
  // Handler and installs the wrapper.
  void SetCommandHandler(PeerMessageHandler handler) ABSL_LOCKS_EXCLUDED(handlerMu_);
  PeerMessageHandler Handler() const ABSL_LOCKS_EXCLUDED(handlerMu_);
  void SetStatusProvider(StatusProvider provider) ABSL_LOCKS_EXCLUDED(handlerMu_);
  // Whether a global block this node ordered is still in force here; one
  // that is not is no longer offered. Unset: every block stands until it
  // is replaced by one of the same target or the bound pushes it out.
  void SetBlockInForce(std::function<bool(const Message&)> inForce) ABSL_LOCKS_EXCLUDED(handlerMu_);

  // Listens and starts the accept, discovery and status tasks. Throws
  // base::Error "failed to listen on %s: ..." and starts nothing.
  void Start() ABSL_LOCKS_EXCLUDED(lifeMu_);
  // Ends the tasks, closes the listener and every link (dialled and
  // accepted) and waits for their tasks. A second call does nothing.
  void Stop() ABSL_LOCKS_EXCLUDED(lifeMu_);

  // Throws "peer %s not connected" when no link of that dialled address.
  void SendToPeer(const std::string& addr, Message m);
  std::string SendToPeerByName(const std::string& edgeName, Message m) override;
  // Sends a global block to every dialled link and keeps offering it to
  // those that have not taken it. Waits up to `blockAckWait` for the keyed
  // links' acknowledgements.
  BlockReport BroadcastBlock(const std::string& targetIP, const std::string& mode,
                             const std::vector<std::string>& sourceIPs, const std::string& requestID)
      ABSL_LOCKS_EXCLUDED(offerMu_);
  // Takes up a global block this node ordered before it restarted (its
  // mitigation restored from the store): it stands as a broadcast one that
  // no link has taken yet, and goes to each dialled link as its session
  // comes up; nothing waits for acknowledgements. Edges that already hold
  // the block take it again as an order for a target already blocked.
  void StandBlock(const std::string& targetIP, const std::string& mode, const std::vector<std::string>& sourceIPs,
                  const std::string& requestID) ABSL_LOCKS_EXCLUDED(offerMu_);
  // Standing global blocks some dialled link has not taken: target and
  // those edges, by target.
  std::vector<std::pair<std::string, std::vector<std::string>>> PendingBlocks() const ABSL_LOCKS_EXCLUDED(offerMu_);
  void BroadcastUpdateAvailable(const std::string& version, const std::string& sha256, int64_t binarySize,
                                const std::string& updateAddr);
  void BroadcastMessage(Message m) override;
  // Queues a broadcast for the manager's own send task and returns at once:
  // for callers that hold locks of their own (the attack callbacks run with
  // the detection engine's lock held), since each link write may wait for
  // its deadline. At most kMaxQueuedBroadcasts wait; a further one is
  // dropped and counted. Origin and time are stamped when it is queued.
  void QueueBroadcast(Message m);
  static constexpr size_t kMaxQueuedBroadcasts = 1024;

  // Both leave out entries that have gone stale.
  std::vector<KnownPeer> ConnectedPeers() const override;
  std::optional<KnownPeer> GetEdgeStatus(const std::string& edgeName) const;
  void UpdateEdgeStatus(const std::string& edgeName, const EdgeStatusData& status, const std::string& addr);
  // Removes the entries not refreshed for kStaleStatusIntervals status
  // intervals; the status task calls it every interval.
  void dropStaleStatuses();

  // One discovery pass (find the addresses, refresh the known hosts, dial
  // the new ones); the discovery task runs it every interval.
  void discoverAndConnect();
  // The addresses of the configuration and the registry, deduplicated:
  // the configured ones first, in their order, then the registry's, sorted.
  std::vector<std::string> discoverPeers() const;
  // The dialled address bound to an edge name; empty when none.
  std::string LinkOf(const std::string& edgeName) const;
  // Whether addr (host:port) names this node.
  bool isLocalAddr(const std::string& addr) const;

  // The port actually listened on (after Start), else the configured one.
  int64_t ListenPort() const { return listenPort_.load(); }
  const std::string& EdgeName() const { return edgeName_; }
  // Dialled addresses, and those with a session up now.
  std::vector<std::string> DialledAddrs() const;
  std::vector<std::string> LinkedAddrs() const;
  size_t InboundCount() const ABSL_LOCKS_EXCLUDED(inboundMu_);
  // What the node keeps to refuse keyed frames played again: per open keyed
  // connection, the number of its last frame and its challenge and name. It
  // does not grow with the frames taken.
  size_t FrameMemoryBytes() const ABSL_LOCKS_EXCLUDED(inboundMu_);

  struct Counters {
    uint64_t InboundAccepted = 0;        // served connections
    uint64_t InboundUnknownHost = 0;     // closed unread: host not known
    uint64_t InboundOverLimit = 0;       // keyless: closed unread, a bound was reached
    uint64_t InboundEvicted = 0;         // keyed: closed to make room for a newer one
    uint64_t InboundUnproven = 0;        // keyed: closed without a valid first frame in time
    uint64_t FramesRejected = 0;         // oversize or undecodable frames
    uint64_t StatusesDropped = 0;        // status table full
    uint64_t MessagesReceived = 0;       // handed on (either direction)
    uint64_t BroadcastsDropped = 0;      // queued broadcasts over the bound
    uint64_t Unattributed = 0;           // messages no link could be bound to
    uint64_t PeersLeftOut = 0;           // addresses not dialled in the last pass (over the cap)
    uint64_t DialFailures = 0;           // over the links dialled now
    uint64_t RegistrySkipped = 0;        // registry entries not read in the last pass (too large)
    uint64_t FramesUnauthenticated = 0;  // tag missing or wrong (accepted connections and links)
    uint64_t FramesStale = 0;            // keyed messages outside kMaxClockSkew
    uint64_t FramesReplayed = 0;         // keyed frames not the next of their connection
    uint64_t ChallengesRefused = 0;      // links: challenges naming this edge or another than the link's
    uint64_t Unacknowledged = 0;         // links: sessions given up, no acknowledgement came
  };
  Counters Stats() const;

 private:
  struct Inbound;
  struct Discovery {
    std::vector<std::string> addrs;                    // configured first, then the registry's
    std::map<std::string, std::string> registryNames;  // edge name -> address
    bool registryRead = false;
  };
  Discovery discover() const;

  struct Pending;
  void acceptLoop(std::stop_token st);
  void acceptKeyed(std::stop_token st);
  // Takes what arrived of a pending connection's hello: true when it is
  // decided (served or closed), false while it waits for more.
  bool progressHello(Pending& p);
  // A complete hello: served when fresh and for this edge, else closed.
  void admitHello(Pending& p, const Hello& h);
  // An accepted connection gets its task; `keyed`: its hello showed the key.
  void serve(std::unique_ptr<TcpStream> conn, const std::string& remote, const std::string& host, bool keyed)
      ABSL_LOCKS_EXCLUDED(inboundMu_);
  void handleIncoming(const std::shared_ptr<Inbound>& in);
  void serveFrames(Inbound& in);
  void statusLoop(std::stop_token st);
  void sendLoop(std::stop_token st);
  void discoveryLoop(std::stop_token st);
  void connectToPeers(const std::vector<std::string>& addrs);
  void refreshKnownHosts(const std::vector<std::string>& addrs);
  bool isKnownHost(const std::string& host) const;
  // The dialled address a message of `origin` is attributed to: from
  // `host` over an accepted connection, or over the dialled link `via`.
  // May bind the name to the one unnamed link of that host. Empty: none.
  // `inbound` is the id of the accepted connection it came on (0: over `via`).
  std::string attribute(const std::string& origin, const std::string& host, const std::string& via, uint64_t inbound)
      ABSL_LOCKS_EXCLUDED(knownMu_);
  bool namedLocked(const std::string& addr, base::Time now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(knownMu_);
  std::string linkOfLocked(const std::string& edgeName, base::Time now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(knownMu_);
  // Whether a learned name has been silent too long to hold its link.
  bool silentAt(const base::Time& heard, base::Time now) const;
  void dropSilentNamesLocked(base::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(knownMu_);
  // An accepted connection ended: the names only it carried are unbound.
  void releaseInbound(uint64_t inbound) ABSL_LOCKS_EXCLUDED(knownMu_);
  void reapInbound() ABSL_LOCKS_EXCLUDED(inboundMu_);
  // Passes a received message on: drops this edge's own, records a status,
  // then calls the handler. `from` is the address the status is kept with.
  // `link` is the attribution (Message::Link).
  void deliver(Message m, const std::string& from, std::string link) ABSL_LOCKS_EXCLUDED(handlerMu_);
  void broadcast(const Message& m);
  // Global blocks: offers the standing ones a link has not taken on its
  // current session; marks taken what a link acknowledged; drops those no
  // longer in force.
  std::string edgeOf(const std::string& addr) const ABSL_LOCKS_EXCLUDED(knownMu_);
  void offerBlocks(const std::string& addr, const std::string& onlyTarget = "") ABSL_LOCKS_EXCLUDED(offerMu_);
  void blockAcknowledged(const std::string& addr, uint64_t session, uint64_t seq) ABSL_LOCKS_EXCLUDED(offerMu_);
  // Logs that a link took these blocks after the log said it had not (its
  // acknowledgement, or keyless its write, came in), and each that every
  // link has now.
  void takenLate(const std::string& addr, const std::vector<std::string>& targets) ABSL_LOCKS_EXCLUDED(offerMu_);
  void reviewBlocks() ABSL_LOCKS_EXCLUDED(offerMu_);
  bool inForce(const Message& m) const ABSL_LOCKS_EXCLUDED(handlerMu_);
  // The block message of a global block, and it made the standing one of
  // its target (replacing one before it; the oldest goes over the bound).
  Message blockMessage(const std::string& targetIP, const std::string& mode, const std::vector<std::string>& sourceIPs,
                       const std::string& requestID) const;
  void standLocked(const Message& m, bool missed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(offerMu_);
  bool staleAt(const KnownPeer& p, base::Time now) const;
  void dropStaleLocked(base::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(statusMu_);
  // False (and counted) for a keyed message whose time is too far off.
  bool fresh(const Message& m);
  // Live (not done, not closed to make room) accepted connections `match`
  // picks, and closing the oldest of them (false when there is none).
  size_t countLocked(const std::function<bool(const Inbound&)>& match) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(inboundMu_);
  bool evictOldestLocked(const std::function<bool(const Inbound&)>& match) ABSL_EXCLUSIVE_LOCKS_REQUIRED(inboundMu_);
  // Logs a refusal, throttled per reason and host.
  void refused(logging::Level level, std::string_view msg, const std::string& host, std::vector<logging::Field> fields)
      ABSL_LOCKS_EXCLUDED(refusalMu_);
  std::shared_ptr<PeerConn> linkFor(const std::string& addr) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const std::string edgeName_;
  std::atomic<int64_t> listenPort_;
  const std::vector<std::string> configPeers_;
  redis::RedisClient* const redis_;
  const logging::Logger logger_;
  base::Clock& clock_;
  const ManagerOptions opts_;
  // Before the links: they schedule their dials on it until they stop.
  std::unique_ptr<DialPool> dialPool_;

  mutable base::Mutex handlerMu_;
  std::shared_ptr<const PeerMessageHandler> handler_ ABSL_GUARDED_BY(handlerMu_);
  std::shared_ptr<const StatusProvider> statusProvider_ ABSL_GUARDED_BY(handlerMu_);
  std::shared_ptr<const std::function<bool(const Message&)>> blockInForce_ ABSL_GUARDED_BY(handlerMu_);

  // The connection table.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<PeerConn>> connections_ ABSL_GUARDED_BY(mu_);

  mutable base::Mutex statusMu_;
  std::map<std::string, KnownPeer> edgeStatuses_ ABSL_GUARDED_BY(statusMu_);

  mutable base::Mutex knownMu_ ABSL_ACQUIRED_AFTER(mu_);
  std::set<std::string> knownHosts_ ABSL_GUARDED_BY(knownMu_);  // canonical address texts
  std::map<std::string, std::set<std::string>> addrHosts_
      ABSL_GUARDED_BY(knownMu_);                                                // address -> canonical host addresses
  std::set<std::string> dialled_ ABSL_GUARDED_BY(knownMu_);                     // mirror of the keys of connections_
  std::map<std::string, std::string> registryNames_ ABSL_GUARDED_BY(knownMu_);  // edge name -> address, last read
  std::set<std::string> registryAddrs_ ABSL_GUARDED_BY(knownMu_);               // the values of registryNames_
  // A name a link's host reported, bound to that link while it speaks.
  struct LearnedName {
    std::string name;
    std::set<uint64_t> inbound;  // the accepted connections that carried it
    base::Time heard{};          // when a message last came under it
  };
  std::map<std::string, LearnedName> learnedNames_ ABSL_GUARDED_BY(knownMu_);  // address -> its learned name
  std::vector<std::string> leftOut_ ABSL_GUARDED_BY(knownMu_);                 // over the cap in the last pass
  std::set<std::string> warnedNames_ ABSL_GUARDED_BY(knownMu_);                // unattributed names already logged
  static constexpr size_t kMaxWarnedNames = 256;

  mutable base::Mutex inboundMu_;
  std::vector<std::shared_ptr<Inbound>> inbound_ ABSL_GUARDED_BY(inboundMu_);
  std::atomic<uint64_t> nextInboundID_{1};

  // Also serialises Start and Stop as a whole.
  base::Mutex lifeMu_;
  bool started_ ABSL_GUARDED_BY(lifeMu_) = false;
  bool stopped_ ABSL_GUARDED_BY(lifeMu_) = false;
  std::unique_ptr<TcpListener> listener_;
  std::jthread acceptTask_;
  std::jthread discoveryTask_;
  std::jthread statusTask_;
  std::jthread sendTask_;

  base::Mutex sendMu_;
  std::condition_variable_any sendCv_;  // waited on with sendMu_ (base::CondVarLock)
  std::deque<Message> sendQueue_ ABSL_GUARDED_BY(sendMu_);
  std::set<std::string> reoffer_ ABSL_GUARDED_BY(sendMu_);  // links whose session came up

  // Standing global blocks, by target.
  struct Offer {
    Message m;
    uint64_t order = 0;                    // which came first, for the bound
    std::set<std::string> taken;           // dialled addresses
    std::map<std::string, Sent> inFlight;  // keyed: written, not yet acknowledged
    bool missed = false;                   // the log said a link had not taken it
  };
  mutable base::Mutex offerMu_;
  std::condition_variable_any offerCv_;  // an acknowledgement came (base::CondVarLock)
  std::map<std::string, Offer> offers_ ABSL_GUARDED_BY(offerMu_);
  uint64_t offerOrder_ ABSL_GUARDED_BY(offerMu_) = 0;

  // Keyed: nonces of the hellos taken (the accept task's alone) and when
  // each may go.
  std::set<std::string> nonces_;
  std::deque<std::pair<int64_t, std::string>> nonceOrder_;
  std::atomic<size_t> nonceCount_{0};
  std::atomic<size_t> pendingCount_{0};  // unproven connections the accept task holds

  base::Mutex refusalMu_;
  std::map<std::pair<std::string, std::string>, base::LogThrottle> refusalLogs_ ABSL_GUARDED_BY(refusalMu_);
  // Hosts beyond this share one throttle per reason.
  static constexpr size_t kMaxRefusalLogs = 1024;
  std::atomic<bool> stopping_{false};

  std::atomic<uint64_t> inboundAccepted_{0};
  std::atomic<uint64_t> inboundUnknownHost_{0};
  std::atomic<uint64_t> inboundOverLimit_{0};
  std::atomic<uint64_t> inboundEvicted_{0};
  std::atomic<uint64_t> inboundUnproven_{0};
  std::atomic<uint64_t> framesRejected_{0};
  std::atomic<uint64_t> statusesDropped_{0};
  std::atomic<uint64_t> messagesReceived_{0};
  std::atomic<uint64_t> broadcastsDropped_{0};
  std::atomic<uint64_t> unattributed_{0};
  std::atomic<uint64_t> peersLeftOut_{0};
  mutable std::atomic<uint64_t> registrySkipped_{0};
  std::atomic<uint64_t> framesUnauthenticated_{0};
  std::atomic<uint64_t> framesStale_{0};
  std::atomic<uint64_t> framesReplayed_{0};
};

}  // namespace torvane::peer
