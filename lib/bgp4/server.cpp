/*
 * Runs BGP sessions with a set of IPv4 neighbours and sends each one the locally added routes;
 * routes received from them are only counted. Session work runs as coroutines on one io_context
 * thread, while the public Server methods run on the caller's threads and share state with it
 * under mutexes. AddPath and DeletePath change one route table and mark the key dirty in the Rib
 * of each session serving that family. A session's writer later turns dirty keys into UPDATEs from
 * what the table holds at that moment. Start must precede AddPeer, and Stop is final.
 */
#include "bgp4/server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <asio.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log_throttle.h"
#include "bgp4/message.h"

namespace bgp4 {

using asio::awaitable;
using asio::ip::tcp;

namespace {

// Bounds how long pullBatch holds storeMu and how much one write carries. Keepalives queued
// meanwhile get their turn between two passes.
constexpr size_t kBatchKeys = 2048;        // changed paths a writer takes per pass
constexpr size_t kControlQueueLimit = 16;  // KEEPALIVE, NOTIFICATION, OPEN
// The hold timer's length until the peer's OPEN arrives, as no hold time is agreed before that.
constexpr auto kOpenHoldTime = std::chrono::seconds(240);
// How long a final NOTIFICATION may take to leave before the socket is closed regardless.
constexpr auto kCloseGuard = std::chrono::seconds(2);
// Applies to each of Stop's three waits separately, so together they can take up to 15 seconds.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr size_t kMaxInboundPerPeer = 2;
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(50);
// Doubling from 50 ms gives waits of 50, 100, 200, 400, 800 and 1600 ms, then 2 s for each further
// failure in a row.
constexpr auto kAcceptBackoffMax = std::chrono::seconds(2);
// A neighbour whose session ended with the maximum-prefix Cease is held
// down (RFC 4271's IdleHoldTimer): no session with it, either way, until
// the idle hold passes. It doubles with each such Cease in a row, as
// sessions that only come up to be ended again cost both sides their
// tables each time; a session that ends for any other reason starts it
// over.
constexpr auto kIdleHoldFirst = std::chrono::seconds(60);
// Reached by the sixth Cease in a row: 60, 120, 240, 480, 960, 1920 seconds.
constexpr auto kIdleHoldMax = std::chrono::seconds(1920);
// Refused connections are logged a line per this at most, with a count.
constexpr auto kRefusalLogQuiet = std::chrono::seconds(10);
// A neighbour that keeps ending its sessions for one reason (a wrong AS, a
// refused hold time) would otherwise log it at every connect retry.
constexpr auto kCloseLogQuiet = std::chrono::minutes(1);
// A router still tearing down the session we just ended (our restart, its
// own hold timer) refuses the next one for a few seconds: it resets the
// connection, closes it unanswered or sends a Cease. Waiting the whole
// connect-retry interval then leaves it without our routes for that long,
// so an open refused by the peer is tried again every second, up to ten
// times (never more often than the interval allows), before the interval
// applies again. The quick tries start over once a session is established.
constexpr auto kQuickRetry = std::chrono::seconds(1);
constexpr int kQuickRetries = 10;

// Makes co_await store a failure in ec instead of throwing, so a cancelled timer or a closed
// socket is an ordinary case for the loops below. The ec passed in must outlive the wait.
inline auto ecToken(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Index of a family in per-family arrays; -1 for a family we do not serve.
int familyIndex(Family f) {
  if (f == kIPv4Unicast) return 0;
  if (f == kIPv4FlowSpec) return 1;
  return -1;
}
// The inverse of familyIndex. Both must keep the same order, because the index is also the first
// byte of every route key.
constexpr Family kFamilies[2] = {kIPv4Unicast, kIPv4FlowSpec};
// Received-route tables at or below this many slots are left as they are.
constexpr size_t kMinReceivedCapacity = 1024;

// A type not listed in the switch still counts in the total.
void countMessage(MessageCounters& c, uint8_t type) {
  ++c.total;
  switch (MessageType(type)) {
    case MessageType::Open:
      ++c.open;
      break;
    case MessageType::Update:
      ++c.update;
      break;
    case MessageType::Notification:
      ++c.notification;
      break;
    case MessageType::Keepalive:
      ++c.keepalive;
      break;
    case MessageType::RouteRefresh:
      ++c.routeRefresh;
      break;
  }
}

}  // namespace

std::string_view SessionStateName(SessionState s) {
  switch (s) {
    case SessionState::Unknown:
      return "UNKNOWN";
    case SessionState::Idle:
      return "IDLE";
    case SessionState::Connect:
      return "CONNECT";
    case SessionState::Active:
      return "ACTIVE";
    case SessionState::OpenSent:
      return "OPENSENT";
    case SessionState::OpenConfirm:
      return "OPENCONFIRM";
    case SessionState::Established:
      return "ESTABLISHED";
  }
  // Reached only by a value not listed above.
  return "UNKNOWN";
}

// One locally added route. Its attributes are immutable and shared, so pullBatch can take the
// pointer under storeMu and encode from it after letting the lock go.
struct Route {
  PathId id = 0;
  Family family;
  // The encoded NLRI, which is the route's key without the leading family byte.
  std::string nlri;
  std::shared_ptr<const Attributes> attrs;
};

// What the store owes one established session. Guarded by Impl::storeMu.
struct Rib {
  std::array<bool, 2> families{};
  // A set of keys, not of changes: several changes to one route between two passes collapse into
  // one entry, and the route table decides what is sent for it.
  absl::flat_hash_set<std::string> dirty;       // keys changed since last sent
  // Tells pullBatch whether a vanished route needs a withdrawal at all: one the peer was never
  // sent does not.
  absl::flat_hash_set<std::string> advertised;  // keys announced and not withdrawn
  // The size of advertised split by family, kept up to date so that a status read need not scan
  // the keys.
  std::array<uint64_t, 2> advertisedCount{};
  // True while a wake-up is posted and has not run yet, so a burst of changes posts one handler
  // instead of one per route.
  std::atomic<bool> wakePending{false};
  std::function<void()> wake;  // set once; posts to the session thread
};

struct Connection;

// A configured neighbour. It outlives its sessions and so holds what must carry over from one to
// the next: message counters, the last error, the hold-down and the retry budget.
struct Peer : std::enable_shared_from_this<Peer> {
  Peer(Server::Impl& impl, PeerConfig cfg, uint32_t addr);

  Server::Impl& impl;
  const PeerConfig cfg;
  const uint32_t addr;
  asio::steady_timer retryTimer;
  // Set only while a connect is pending, so that Stop can close the socket and end the attempt
  // early.
  std::shared_ptr<tcp::socket> connecting;  // session thread only
  bool stopping = false;                    // session thread only

  mutable std::mutex mu;  // guards everything below
  // Holds opening connections as well as the established one; both directions can be here until
  // resolveCollision picks one.
  std::vector<std::shared_ptr<Connection>> conns;
  // The connect loop's own state only. ListPeers reports the furthest state among this and the
  // connections'.
  SessionState loopState = SessionState::Idle;
  base::Time upSince;
  uint16_t negotiatedHold = 0;
  std::string lastError;
  MessageCounters sent, received;
  std::array<uint64_t, 2> receivedCount{};
  uint64_t malformedUpdates = 0;
  std::shared_ptr<Rib> rib;          // of the established session (also read under storeMu)
  std::chrono::seconds idleHold{0};  // the last hold-down's length; 0: none in a row
  base::SteadyTime idleHoldUntil{};
  // The "BGP session closed" lines: a reason unlike the last one's is
  // logged at once, the same again at most once per kCloseLogQuiet.
  std::string closeReason;
  base::LogThrottle closeLog{kCloseLogQuiet};

  void logClosed(logging::Level level, const std::string& why);

  awaitable<void> connectLoop();
  // After the maximum-prefix Cease: holds the neighbour down, longer than
  // the time before when the last session also ended so.
  void holdDown();
  bool heldDown() const;
  bool hasConnection() const {
    std::lock_guard l(mu);
    return !conns.empty();
  }
  void setLoopState(SessionState s) {
    std::lock_guard l(mu);
    loopState = s;
  }
  void setError(std::string e) {
    std::lock_guard l(mu);
    lastError = std::move(e);
  }
  // Waits the connect-retry interval, or a quick retry's shorter wait
  // when the peer refused the open and quick tries are left.
  awaitable<void> sleepRetry(bool refusedByPeer = false);
  int quickRetries = 0;  // session thread only: quick tries since the last established session
};

// State shared by the Server methods and the session thread. Locks nest in one order: lifeMu
// before peersMu, and either peersMu or storeMu before a Peer's mu. peersMu and storeMu are not
// held together. Taking a Peer's mu first and then one of those two could deadlock.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(logging::Logger l, base::Clock& c) : logger(std::move(l)), clock(c), acceptor(io) {}

  // Declared first so that it is destroyed last among the members: the acceptor and the peers'
  // timers are bound to it.
  asio::io_context io;
  logging::Logger logger;
  base::Clock& clock;
  // Keeps io.run() from returning while no session or listener has anything pending. Stop drops it
  // to let the thread end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  tcp::acceptor acceptor;

  std::mutex lifeMu;
  bool started = false, stopped = false;
  GlobalConfig global;
  uint32_t routerId = 0;

  mutable std::mutex peersMu;
  std::vector<std::shared_ptr<Peer>> peers;
  std::condition_variable connsCv;  // signalled when a connection ends (with peersMu)
  size_t liveConnections = 0;       // guarded by peersMu
  // Set once io.run() has returned. A thread join has no timeout, so Stop waits on this flag
  // first.
  bool ioDone = false;              // guarded by peersMu

  mutable std::mutex storeMu;
  absl::flat_hash_map<std::string, Route> routes;  // key: family index byte + NLRI
  // Maps a path id to its key in routes. The two maps stay one to one: replacing a route drops its
  // old id here.
  absl::flat_hash_map<PathId, std::string> ids;
  // Starts at 1, so that 0, the default in Route, is not handed out first.
  PathId nextId = 1;
  std::atomic<uint64_t> acceptErrors{0};
  // Refused connections' log lines; the accept loop's only.
  base::LogThrottle unconfiguredLog{kRefusalLogQuiet};
  base::LogThrottle heldDownLog{kRefusalLogQuiet};
  std::vector<std::shared_ptr<Rib>> ribs;
  std::condition_variable drainedCv;  // a writer emptied its rib's dirty set (with storeMu)

  // Called after storeMu is released. The exchange lets only the first caller post; the posted
  // handler clears the flag again.
  void wakeAll(const std::vector<std::shared_ptr<Rib>>& rs) {
    for (const auto& r : rs)
      if (!r->wakePending.exchange(true)) r->wake();
  }
  awaitable<void> acceptLoop();
};

// One TCP connection to a neighbour and the BGP session on it.
struct Connection : std::enable_shared_from_this<Connection> {
  // The initialiser of impl reads peer, so peer must stay declared before impl in the member list.
  Connection(std::shared_ptr<Peer> p, tcp::socket s, bool out)
      : peer(std::move(p)),
        impl(peer->impl),
        sock(std::move(s)),
        outbound(out),
        holdTimer(impl.io),
        keepaliveTimer(impl.io),
        writeSignal(impl.io),
        closeGuard(impl.io) {}

  std::shared_ptr<Peer> peer;
  Server::Impl& impl;
  tcp::socket sock;
  const bool outbound;
  // Atomic because ListPeers reads it from the caller's thread. The mutable fields below belong to
  // the session thread and have no lock.
  std::atomic<SessionState> state{SessionState::OpenSent};
  // writeSignal measures no time: it is armed for the far future and cancelled to wake the writer.
  // closeGuard bounds the sending of the last NOTIFICATION.
  asio::steady_timer holdTimer, keepaliveTimer, writeSignal, closeGuard;
  // Encoded messages that go out before any route. Byte 18 of each is its type, after the 16-byte
  // marker and the 2-byte length.
  std::deque<Bytes> control;
  // Set as soon as the session is given up, while the socket may stay open a little longer for the
  // NOTIFICATION. socketClosed implies it.
  bool closing = false;
  bool socketClosed = false;
  uint16_t holdTime = 0, keepalive = 0;
  bool as4 = false;
  uint32_t remoteId = 0;
  std::array<bool, 2> families{};
  std::shared_ptr<Rib> rib;
  // Keys only, since received routes are not used beyond their number. Being sets, they count a
  // route announced twice once.
  std::array<absl::flat_hash_set<uint64_t>, 2> receivedKeys;
  bool maxPrefixCease = false;  // the session ends because the peer passed maxPrefixes
  bool closedByPeer = false;    // the peer closed the connection or sent a NOTIFICATION
  bool wasEstablished = false;

  awaitable<void> run();
  awaitable<void> writer();
  awaitable<void> holdWatch();
  awaitable<void> keepaliveLoop();

  void enqueue(Bytes m) {
    if (control.size() >= kControlQueueLimit) {
      // A peer that reads nothing: drop the oldest KEEPALIVE, never a NOTIFICATION.
      auto it = std::find_if(control.begin(), control.end(),
                             [](const Bytes& b) { return b[18] == uint8_t(MessageType::Keepalive); });
      // With no KEEPALIVE to give up, the new message is the one dropped, so the queue does not
      // pass its limit.
      if (it == control.end()) return;
      control.erase(it);
    }
    control.push_back(std::move(m));
    // Ends the writer's wait if it is waiting. If it is in the middle of a write the cancel does
    // nothing, and the writer finds the message when it looks at the queue again.
    writeSignal.cancel();
  }

  // Sends the NOTIFICATION (when one is given), then closes.
  void fail(std::optional<NotificationMessage> n, std::string why) {
    // The first reason wins: later failures while the NOTIFICATION is going out change neither the
    // recorded error nor the queue.
    if (closing) return;
    closing = true;
    peer->setError(why);
    const bool ownShutdown = n && n->code == kErrCease && n->subcode == kSubAdminShutdown;
    peer->logClosed(ownShutdown ? logging::Level::Info : logging::Level::Warn, why);
    holdTimer.cancel();
    keepaliveTimer.cancel();
    if (n) {
      // Waiting KEEPALIVEs would only delay the NOTIFICATION. The writer sends it, stops and
      // closes the socket, which ends the read in run().
      control.clear();
      control.push_back(EncodeNotification(*n));
      writeSignal.cancel();
      // A peer that reads nothing could block the write forever; the guard then closes the socket.
      // Its handler holds a reference, so the connection exists when it runs, and closeSocket
      // cancels it on the normal path.
      closeGuard.expires_after(kCloseGuard);
      closeGuard.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (!ec) self->closeSocket();
      });
    } else {
      closeSocket();
    }
  }

  // Brings all the session's coroutines to an end: closing the socket fails a pending read or
  // write, and cancelling the timers ends the other waits. Each then sees closing or socketClosed
  // and leaves. Calling it again does nothing.
  void closeSocket() {
    if (socketClosed) return;
    socketClosed = true;
    closing = true;
    asio::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    holdTimer.cancel();
    keepaliveTimer.cancel();
    writeSignal.cancel();
    closeGuard.cancel();
  }

  // Moving the expiry cancels the wait in holdWatch, which then starts over with the new one. A
  // negotiated hold time of 0 means no limit, so the timer is set to a point it never reaches.
  void resetHold() {
    if (closing) return;
    if (state == SessionState::OpenSent)
      holdTimer.expires_after(kOpenHoldTime);
    else if (holdTime > 0)
      holdTimer.expires_after(std::chrono::seconds(holdTime));
    else
      holdTimer.expires_at(asio::steady_timer::time_point::max());
  }

  bool handle(Message& m, uint8_t type);
  bool onOpen(const OpenMessage& o);
  void onEstablished();
  void onUpdate(const UpdateMessage& u);
  std::vector<Bytes> pullBatch();
  bool resolveCollision();
  void finished();
  // Forgets the received routes and gives their memory back.
  void releaseReceived() {
    for (auto& keys : receivedKeys) absl::flat_hash_set<uint64_t>().swap(keys);
    std::lock_guard l(peer->mu);
    peer->receivedCount = {};
  }
};

Peer::Peer(Server::Impl& i, PeerConfig c, uint32_t a) : impl(i), cfg(std::move(c)), addr(a), retryTimer(i.io) {}

void Peer::logClosed(logging::Level level, const std::string& why) {
  std::optional<uint64_t> unlogged;
  {
    std::lock_guard l(mu);
    if (why != closeReason) {
      closeReason = why;
      // A fresh throttle lets the first line of the new reason through. The count of lines held
      // back for the old reason goes with the old throttle.
      closeLog = base::LogThrottle(kCloseLogQuiet);
    }
    unlogged = closeLog.Note(impl.clock.SteadyNow());
  }
  if (!unlogged) return;
  impl.logger.Log(level, "BGP session closed",
                  {logging::String("neighbor", cfg.neighborAddress), logging::String("reason", why),
                   logging::Uint("unlogged", *unlogged)});
}

void Peer::holdDown() {
  std::chrono::seconds hold;
  {
    std::lock_guard l(mu);
    // idleHold still has the previous length here: 0 becomes 60 s, 120 s becomes 240 s, and 1920 s
    // stays as it is. finished() sets it back to 0 when an established session ends for another
    // reason.
    idleHold = idleHold.count() == 0 ? kIdleHoldFirst : std::min<std::chrono::seconds>(idleHold * 2, kIdleHoldMax);
    // Steady time, so a change of the wall clock neither shortens nor extends the hold.
    idleHoldUntil = impl.clock.SteadyNow() + idleHold;
    hold = idleHold;
  }
  impl.logger.Warn("BGP neighbor held down after maximum-prefix Cease",
                   {logging::String("neighbor", cfg.neighborAddress), logging::Int("idle_hold_seconds", hold.count())});
}

bool Peer::heldDown() const {
  std::lock_guard l(mu);
  // idleHold stays set after the hold has passed, because the next one doubles from it; the time
  // must therefore be checked as well.
  return idleHold.count() > 0 && impl.clock.SteadyNow() < idleHoldUntil;
}

awaitable<void> Peer::sleepRetry(bool refusedByPeer) {
  // A configured 0 is taken as 1 second, so that the loop cannot spin.
  const std::chrono::seconds interval(std::max<uint16_t>(cfg.connectRetry, 1));
  std::chrono::seconds wait = interval;
  if (refusedByPeer && quickRetries < kQuickRetries) {
    wait = std::min<std::chrono::seconds>(kQuickRetry, interval);
    ++quickRetries;
  }
  retryTimer.expires_after(wait);
  asio::error_code ec;
  // Stop cancels the timer to cut the wait short. The error is ignored because connectLoop checks
  // stopping before it does anything else.
  co_await retryTimer.async_wait(ecToken(ec));
}

// Runs from AddPeer until Stop, one coroutine per neighbour. It makes one outbound attempt at a
// time and stays inside conn->run() while that session lasts. Accepted sessions run on their own
// and only keep this loop waiting.
awaitable<void> Peer::connectLoop() {
  auto self = shared_from_this();
  while (!stopping) {
    if (hasConnection()) {  // an accepted session is up or opening
      // Nothing signals the end of an accepted session to this loop; it looks again after each
      // interval.
      co_await sleepRetry();
      continue;
    }
    if (heldDown()) {
      setLoopState(SessionState::Idle);
      co_await sleepRetry();
      continue;
    }
    setLoopState(SessionState::Connect);
    // Shared because the guard's handler and Stop may both need to close the socket while the
    // connect is pending.
    auto s = std::make_shared<tcp::socket>(impl.io);
    connecting = s;
    asio::error_code ec;
    tcp::endpoint remote(asio::ip::address_v4(addr), cfg.remotePort);
    s->open(tcp::v4(), ec);
    if (!ec && !cfg.localAddress.empty()) {
      s->set_option(tcp::socket::reuse_address(true), ec);
      // Port 0 leaves the local port to the system; only the address is fixed.
      s->bind(tcp::endpoint(asio::ip::make_address_v4(cfg.localAddress, ec), 0), ec);
    }
    if (!ec) {
      // The connect-retry interval bounds one attempt as well.
      asio::steady_timer guard(impl.io);
      guard.expires_after(std::chrono::seconds(std::max<uint16_t>(cfg.connectRetry, 1)));
      // When the time runs out, closing the socket makes async_connect complete with an error,
      // which then takes the ordinary failure path.
      guard.async_wait([s](asio::error_code e) {
        if (!e) {
          asio::error_code ignored;
          s->close(ignored);
        }
      });
      co_await s->async_connect(remote, ecToken(ec));
      guard.cancel();
    }
    // Nothing suspends between here and conns.push_back, so Stop's handler finds this attempt
    // either in connecting or in conns, never in neither.
    connecting.reset();
    // Stop may have run during the connect, when there was no connection for it to end, so none
    // may be started now.
    if (stopping) break;
    if (ec) {
      setError(fmt::format("connect failed: {}", ec.message()));
      setLoopState(SessionState::Active);
      // Only an active refusal earns a quick retry. A timeout or an unreachable host waits the
      // whole interval.
      co_await sleepRetry(ec == asio::error::connection_refused || ec == asio::error::connection_reset);
      continue;
    }
    asio::error_code nd;
    s->set_option(tcp::no_delay(true), nd);
    // The connection is entered in conns and counted in liveConnections before run() starts,
    // because finished() undoes both at its end.
    auto conn = std::make_shared<Connection>(self, std::move(*s), true);
    {
      std::lock_guard l(mu);
      conns.push_back(conn);
    }
    {
      std::lock_guard l(impl.peersMu);
      ++impl.liveConnections;
    }
    co_await conn->run();
    setLoopState(SessionState::Idle);
    if (stopping) break;
    if (conn->wasEstablished) quickRetries = 0;
    // A session that was established waits the full interval however it ended. Only one the peer
    // closed while it was opening is tried again quickly.
    co_await sleepRetry(!conn->wasEstablished && conn->closedByPeer);
  }
  setLoopState(SessionState::Idle);
}

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(io);
  std::chrono::milliseconds delay = kAcceptBackoffMin;
  bool failing = false;
  for (;;) {
    asio::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(ecToken(ec));
    if (ec) {
      // Stop closes the acceptor, which ends the pending accept with operation_aborted; that is
      // how this loop ends.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory: the pending connection stays in the
      // backlog and the next accept fails at once. Wait before retrying,
      // longer each time, and say so once per spell.
      acceptErrors.fetch_add(1, std::memory_order_relaxed);
      if (!failing) {
        failing = true;
        logger.Error("BGP listener cannot accept connections; retrying with backoff",
                     {logging::String("error", ec.message())});
      }
      backoff.expires_after(delay);
      asio::error_code wait;
      co_await backoff.async_wait(ecToken(wait));
      if (!acceptor.is_open()) co_return;
      delay = std::min<std::chrono::milliseconds>(delay * 2, kAcceptBackoffMax);
      continue;
    }
    if (failing) {
      failing = false;
      logger.Info("BGP listener accepts connections again");
    }
    delay = kAcceptBackoffMin;
    asio::error_code rec;
    auto remote = s.remote_endpoint(rec);
    std::shared_ptr<Peer> peer;
    // The neighbour is found by source address alone, as its port is arbitrary. If the remote
    // endpoint cannot be read, the connection counts as unconfigured and is logged with "?".
    if (!rec && remote.address().is_v4()) {
      std::lock_guard l(peersMu);
      for (const auto& p : peers)
        if (p->addr == remote.address().to_v4().to_uint()) peer = p;
    }
    if (!peer || peer->stopping) {
      if (auto unlogged = unconfiguredLog.Note(clock.SteadyNow()))
        logger.Warn("BGP connection refused from unconfigured address",
                    {logging::String("remote", rec ? std::string("?") : remote.address().to_string()),
                     logging::Uint("unlogged", *unlogged)});
      s.close(rec);
      continue;
    }
    if (peer->heldDown()) {
      if (auto unlogged = heldDownLog.Note(clock.SteadyNow()))
        logger.Warn("BGP connection refused: neighbor held down after maximum-prefix Cease",
                    {logging::String("neighbor", peer->cfg.neighborAddress), logging::Uint("unlogged", *unlogged)});
      s.close(rec);
      continue;
    }
    s.set_option(tcp::no_delay(true), rec);
    auto conn = std::make_shared<Connection>(peer, std::move(s), false);
    {
      std::lock_guard l(peer->mu);
      // A neighbour needs one inbound session, and a second while an old
      // one is still timing out; more only hold descriptors.
      size_t inbound = 0;
      // Connections already closing are left out, as they are about to go.
      for (const auto& c : peer->conns)
        if (!c->outbound && !c->closing) ++inbound;
      // The new connection is not in conns yet: with two inbound ones there, the third is closed
      // here.
      if (inbound >= kMaxInboundPerPeer) {
        logger.Warn("BGP connection refused: too many inbound connections from neighbor",
                    {logging::String("neighbor", peer->cfg.neighborAddress),
                     logging::Int("limit", int64_t(kMaxInboundPerPeer))});
        // Its run() never starts, so it must enter neither conns nor liveConnections: finished()
        // would not take it out again.
        conn->sock.close(rec);
        continue;
      }
      peer->conns.push_back(conn);
    }
    {
      std::lock_guard l(peersMu);
      ++liveConnections;
    }
    // Spawned rather than awaited, so that the loop can accept the next connection. conns keeps
    // the object alive until run() takes its own reference.
    asio::co_spawn(io, conn->run(), asio::detached);
  }
}

// Owns the session from its OPEN to its end: it starts the writer and the hold watch, then reads
// and handles one message at a time. It is the only caller of finished(), so however a session
// ends, its clean-up happens here once.
awaitable<void> Connection::run() {
  auto self = shared_from_this();
  OpenMessage open;
  open.as = impl.global.as;
  open.holdTime = peer->cfg.holdTime;
  open.bgpId = impl.routerId;
  for (Family f : peer->cfg.families) open.families.push_back(f);
  open.as4 = true;
  open.routeRefresh = true;
  // Queued before the writer is spawned, so the OPEN is the first message on the wire.
  enqueue(EncodeOpen(open));
  state = SessionState::OpenSent;
  resetHold();
  asio::co_spawn(impl.io, writer(), asio::detached);
  asio::co_spawn(impl.io, holdWatch(), asio::detached);

  Bytes buf(kMaxMessageSize);
  // Tests socketClosed, not closing: after fail() the loop goes on reading and discards what
  // arrives. Closing a TCP socket with unread data can reset the connection and lose the
  // NOTIFICATION.
  while (!socketClosed) {
    asio::error_code ec;
    co_await asio::async_read(sock, asio::buffer(buf.data(), kHeaderSize), ecToken(ec));
    if (ec) break;
    uint16_t length = 0;
    uint8_t type = 0;
    if (auto e = CheckHeader(std::span<const uint8_t>(buf.data(), kHeaderSize), length, type)) {
      // After a bad header the reads may no longer line up with message borders. Further header
      // errors are harmless, since fail() returns at once when closing is set.
      fail(NotificationMessage{e->code, e->subcode, e->data}, e->text);
      continue;
    }
    // length includes the header, so a KEEPALIVE of 19 bytes has no body to read.
    if (length > kHeaderSize) {
      co_await asio::async_read(sock, asio::buffer(buf.data() + kHeaderSize, length - kHeaderSize), ecToken(ec));
      if (ec) break;
    }
    if (closing) continue;
    {
      std::lock_guard l(peer->mu);
      countMessage(peer->received, type);
    }
    // A message with a valid header shows the peer is alive, so the timer restarts before the
    // content is decoded.
    resetHold();
    // as4 is false until onOpen has read the peer's capability, then selects the width of the AS
    // numbers in its UPDATEs.
    auto r = Decode(std::span<const uint8_t>(buf.data(), length), DecodeOptions{as4, true});
    if (r.error) {
      fail(NotificationMessage{r.error->code, r.error->subcode, r.error->data}, r.error->text);
      continue;
    }
    if (!handle(*r.message, type)) continue;
  }
  // Each close from our side sets closing first, so getting here without it means the read ended
  // from the peer's side.
  if (!closing) {
    closedByPeer = true;
    peer->setError("connection closed by peer");
    peer->logClosed(logging::Level::Warn, "connection closed by peer");
  }
  closeSocket();
  finished();
}

// The last step of run(). The writer and the timer coroutines hold their own references and may
// end after it. It needs state as the session left it, so Idle is stored only after the tests on
// Established.
void Connection::finished() {
  if (rib) {
    std::lock_guard l(impl.storeMu);
    std::erase(impl.ribs, rib);
    // Stop may be waiting for this rib to drain; its removal can make that condition true.
    impl.drainedCv.notify_all();
    std::lock_guard pl(peer->mu);
    // Cleared only if it is ours, so the rib of another session with the neighbour stays.
    if (peer->rib == rib) peer->rib.reset();
  }
  for (auto& keys : receivedKeys) absl::flat_hash_set<uint64_t>().swap(keys);
  {
    std::lock_guard l(peer->mu);
    std::erase(peer->conns, shared_from_this());
    // The counts belong to the established session: a connection that lost a collision must not
    // wipe those of the survivor.
    if (state == SessionState::Established) peer->receivedCount = {};
    // An attempt that never got established proves nothing about the neighbour's table, so it
    // leaves the doubling in place.
    if (state == SessionState::Established && !maxPrefixCease) peer->idleHold = {};
  }
  state = SessionState::Idle;
  std::lock_guard l(impl.peersMu);
  --impl.liveConnections;
  impl.connsCv.notify_all();
}

bool Connection::handle(Message& m, uint8_t type) {
  SessionState st = state;
  // The subcode names the state: 1 for OpenSent, 2 for OpenConfirm, 3 for Established. An UPDATE
  // before the session is up thus ends it instead of being dropped.
  auto fsmError = [&](const char* what) {
    uint8_t sub = st == SessionState::OpenSent ? 1 : st == SessionState::OpenConfirm ? 2 : 3;
    fail(NotificationMessage{kErrFsm, sub, {}}, fmt::format("unexpected {} in state {}", what, SessionStateName(st)));
    return false;
  };
  if (auto* o = std::get_if<OpenMessage>(&m)) {
    if (st != SessionState::OpenSent) return fsmError("OPEN");
    return onOpen(*o);
  }
  if (std::get_if<KeepaliveMessage>(&m)) {
    // In OpenSent the peer has not sent its OPEN yet. In OpenConfirm the first KEEPALIVE accepts
    // ours; later ones matter only through the hold timer, which run() has already restarted.
    if (st == SessionState::OpenSent) return fsmError("KEEPALIVE");
    if (st == SessionState::OpenConfirm) onEstablished();
    return true;
  }
  if (auto* u = std::get_if<UpdateMessage>(&m)) {
    if (st != SessionState::Established) return fsmError("UPDATE");
    onUpdate(*u);
    return true;
  }
  if (auto* n = std::get_if<NotificationMessage>(&m)) {
    std::string why = fmt::format("received NOTIFICATION: {}", NotificationText(n->code, n->subcode, n->data));
    // A NOTIFICATION is not answered with another, so this path closes at once and does not go
    // through fail(). closedByPeer allows a quick retry if the session was still opening.
    closedByPeer = true;
    peer->setError(why);
    peer->logClosed(logging::Level::Warn, why);
    closing = true;
    closeSocket();
    return false;
  }
  if (auto* rr = std::get_if<RouteRefreshMessage>(&m)) {
    if (st != SessionState::Established) return fsmError("ROUTE-REFRESH");
    int fi = familyIndex(rr->family);
    if (fi < 0 || !families[size_t(fi)] || !rib) return true;  // not negotiated: ignored (RFC 2918)
    {
      std::lock_guard l(impl.storeMu);
      // Marking the whole family dirty makes pullBatch announce it again. The keys stay in
      // advertised, so the counts do not rise a second time.
      for (const auto& [key, route] : impl.routes)
        if (route.family == rr->family) rib->dirty.insert(key);
    }
    writeSignal.cancel();
    return true;
  }
  (void)type;
  return true;
}

bool Connection::onOpen(const OpenMessage& o) {
  const auto& cfg = peer->cfg;
  if (peer->heldDown()) {  // a connection that was opening when the hold began
    fail(NotificationMessage{kErrCease, kSubConnectionRejected, {}}, "neighbor held down after maximum-prefix Cease");
    return false;
  }
  if (o.as != cfg.peerAs) {
    Bytes data{uint8_t(o.as >> 8), uint8_t(o.as)};
    fail(NotificationMessage{kErrOpen, kSubBadPeerAs, data},
         fmt::format("peer AS {} does not match the configured {}", o.as, cfg.peerAs));
    return false;
  }
  // Besides being invalid, an identifier equal to ours would leave resolveCollision with nothing
  // to decide by.
  if (o.bgpId == impl.routerId) {
    fail(NotificationMessage{kErrOpen, kSubBadBgpId, {}}, "peer has our BGP identifier");
    return false;
  }
  remoteId = o.bgpId;
  // The smaller hold time applies to both sides: with 90 here and 30 from the peer, it is 30 and
  // the KEEPALIVE interval 10. If either is 0, both values become 0 and neither timer runs. A
  // configured interval can only shorten the result.
  holdTime = std::min(cfg.holdTime, o.holdTime);
  keepalive = holdTime / 3;
  if (cfg.keepaliveInterval > 0) keepalive = std::min<uint16_t>(keepalive, cfg.keepaliveInterval);
  // A hold time of 1 or 2 divided by 3 gives 0, which would turn KEEPALIVEs off while the hold
  // timer runs.
  if (holdTime > 0 && keepalive == 0) keepalive = 1;
  as4 = o.as4;
  // Without multiprotocol capabilities the peer speaks IPv4 unicast only (RFC 4760).
  std::vector<Family> theirs = o.families.empty() ? std::vector<Family>{kIPv4Unicast} : o.families;
  // A family is served only if both sides list it. Having none in common does not end the session;
  // it then carries no routes.
  for (Family f : cfg.families) {
    int fi = familyIndex(f);
    if (fi >= 0 && std::find(theirs.begin(), theirs.end(), f) != theirs.end()) families[size_t(fi)] = true;
  }
  if (!resolveCollision()) {
    fail(NotificationMessage{kErrCease, kSubCollision, {}}, "connection collision resolution");
    return false;
  }
  // The state must change before resetHold, which would otherwise arm the 240 seconds of OpenSent
  // again instead of the negotiated time.
  state = SessionState::OpenConfirm;
  enqueue(EncodeKeepalive());
  resetHold();
  if (keepalive > 0) asio::co_spawn(impl.io, keepaliveLoop(), asio::detached);
  return true;
}

// RFC 4271 6.8: of two connections to one neighbour, the one initiated by
// the speaker with the higher BGP identifier survives.
bool Connection::resolveCollision() {
  // Copied out first because fail() locks peer->mu itself, and a std::mutex cannot be locked twice
  // by one thread.
  std::vector<std::shared_ptr<Connection>> others;
  {
    std::lock_guard l(peer->mu);
    for (const auto& c : peer->conns)
      if (c.get() != this) others.push_back(c);
  }
  for (const auto& other : others) {
    SessionState s = other->state;
    if (other->closing) continue;
    // An established session is never given up for a new connection, whatever the identifiers.
    if (s == SessionState::Established) return false;
    // A connection in OpenSent does not know the peer's identifier yet. It makes this check itself
    // when its OPEN arrives.
    if (s != SessionState::OpenConfirm) continue;
    bool keepLocal = impl.routerId > remoteId;  // keep the connection we initiated
    const Connection* loser = (outbound == keepLocal) ? other.get() : this;
    if (outbound == other->outbound) loser = this;  // same direction: keep the older one
    if (loser == this) return false;
    other->fail(NotificationMessage{kErrCease, kSubCollision, {}}, "connection collision resolution");
  }
  return true;
}

void Connection::onEstablished() {
  // Each session starts with a new Rib, since the peer drops our routes when a session ends and
  // must be sent everything again.
  auto r = std::make_shared<Rib>();
  r->families = families;
  // The posted handler may run after the session closed and its rib was
  // freed: it reaches both only through weak pointers.
  std::weak_ptr<Connection> weak = weak_from_this();
  std::weak_ptr<Rib> weakRib = r;
  r->wake = [weak, weakRib, &io = impl.io] {
    asio::post(io, [weak, weakRib] {
      // Cleared before the writer goes on, so a change made from now on posts a new wake-up
      // instead of relying on this one.
      if (auto rp = weakRib.lock()) rp->wakePending = false;
      if (auto c = weak.lock()) c->writeSignal.cancel();
    });
  };
  {
    // Filling dirty and joining ribs under one lock leaves no gap: a route added by another thread
    // is either already in routes or reaches this rib through ribs.
    std::lock_guard l(impl.storeMu);
    for (const auto& [key, route] : impl.routes) {
      int fi = familyIndex(route.family);
      if (fi >= 0 && families[size_t(fi)]) r->dirty.insert(key);
    }
    impl.ribs.push_back(r);
    std::lock_guard pl(peer->mu);
    peer->rib = r;
    peer->upSince = impl.clock.Now();
    peer->negotiatedHold = holdTime;
    peer->lastError.clear();
  }
  // Established only now: a status read in between would see an
  // established session without its start time.
  state = SessionState::Established;
  wasEstablished = true;
  rib = r;
  impl.logger.Info("BGP session established",
                   {logging::String("neighbor", peer->cfg.neighborAddress), logging::Int("hold_time", holdTime)});
  // The writer has been waiting since it sent the KEEPALIVE; this starts it on the initial table.
  writeSignal.cancel();
}

void Connection::onUpdate(const UpdateMessage& u) {
  // The address shifted by 8 bits with the length below: addr 0x0A010000 and len 16 give
  // 0x0A01000010. The same address with another length is thus another key.
  auto prefixKey = [](const Prefix& p) { return (uint64_t(p.addr) << 8) | p.len; };
  auto nlriKey = [this](Family f, const Nlri& n) -> uint64_t {
    // Built like prefixKey, so a route announced in one part of an UPDATE and withdrawn in another
    // is still the same key. Other NLRI is reduced to a 64-bit hash, which keeps each entry at 8
    // bytes.
    if (const auto* p = std::get_if<Prefix>(&n)) return (uint64_t(p->addr) << 8) | p->len;
    // A rule that cannot be encoded again is counted under key 0.
    return logging::CarryOnOr<uint64_t>(impl.logger, logging::Level::Warn, "Received NLRI cannot be encoded again", 0,
                                        [&] { return absl::Hash<std::string>()(EncodeNlri(f, n)); });
  };
  auto& uni = receivedKeys[0];
  // Withdrawals go first, so a prefix that is both withdrawn and announced in one UPDATE ends up
  // present.
  for (const auto& p : u.withdrawn) uni.erase(prefixKey(p));
  for (const auto& p : u.nlri) {
    // The routes of an UPDATE with unusable attributes are removed, not ignored: the peer has
    // replaced whatever it announced for them before.
    if (u.treatAsWithdraw)
      uni.erase(prefixKey(p));
    else
      uni.insert(prefixKey(p));
  }
  if (u.unreachFamily) {
    int fi = familyIndex(*u.unreachFamily);
    if (fi >= 0)
      for (const auto& n : u.unreach) receivedKeys[size_t(fi)].erase(nlriKey(*u.unreachFamily, n));
  }
  if (u.reachFamily) {
    int fi = familyIndex(*u.reachFamily);
    if (fi >= 0)
      for (const auto& n : u.reach) {
        if (u.treatAsWithdraw)
          receivedKeys[size_t(fi)].erase(nlriKey(*u.reachFamily, n));
        else
          receivedKeys[size_t(fi)].insert(nlriKey(*u.reachFamily, n));
      }
  }
  for (size_t fi = 0; fi < receivedKeys.size(); ++fi) {
    auto& keys = receivedKeys[fi];
    // Checked once the whole UPDATE is applied, so withdrawals in it make room for its
    // announcements. With a limit of 100, exactly 100 routes are allowed and the 101st ends the
    // session.
    if (keys.size() > peer->cfg.maxPrefixes) {
      const uint32_t limit = peer->cfg.maxPrefixes;
      const Family f = kFamilies[fi];
      // RFC 4486: the family and the bound it passed.
      Bytes data{uint8_t(f.afi >> 8),  uint8_t(f.afi),      f.safi,        uint8_t(limit >> 24),
                 uint8_t(limit >> 16), uint8_t(limit >> 8), uint8_t(limit)};
      fail(NotificationMessage{kErrCease, kSubMaxPrefixes, std::move(data)},
           fmt::format("maximum number of prefixes reached: more than {} {} routes", limit, FamilyName(f)));
      // Frees the keys now, because finished() runs only after the NOTIFICATION is sent or the
      // guard has expired.
      releaseReceived();
      // Stops finished() from clearing the hold length that holdDown() sets next.
      maxPrefixCease = true;
      peer->holdDown();
      return;
    }
    // Withdrawals give memory back: a table mostly empty is rebuilt at the
    // size its routes need.
    if (keys.capacity() > kMinReceivedCapacity && keys.size() < keys.capacity() / 4) keys.rehash(0);
  }
  // Neither case ends the session: the UPDATE is applied as far as it can be, logged and counted.
  bool malformed = u.treatAsWithdraw || u.discardedAttributes > 0;
  if (malformed)
    impl.logger.Warn(
        "BGP UPDATE with malformed attributes",
        {logging::String("neighbor", peer->cfg.neighborAddress), logging::Bool("treat_as_withdraw", u.treatAsWithdraw),
         logging::Int("discarded_attributes", u.discardedAttributes)});
  std::lock_guard l(peer->mu);
  // Published under the lock for ListPeers, which must not touch receivedKeys from another thread.
  peer->receivedCount = {receivedKeys[0].size(), receivedKeys[1].size()};
  if (malformed) ++peer->malformedUpdates;
}

// Takes up to kBatchKeys dirty keys and encodes what the peer needs to hear about them. A key
// found in routes is announced; a missing one is withdrawn if it was announced before and
// otherwise yields nothing. A route added and deleted between two passes is therefore not sent at
// all.
std::vector<Bytes> Connection::pullBatch() {
  struct Group {
    Family family;
    std::shared_ptr<const Attributes> attrs;
    std::vector<std::string> nlris;
  };
  std::vector<Group> announce;
  std::array<std::vector<std::string>, 2> withdraw;
  {
    std::lock_guard l(impl.storeMu);
    size_t n = 0;
    while (!rib->dirty.empty() && n < kBatchKeys) {
      // The key is copied because erasing the entry destroys the string it refers to.
      auto it = rib->dirty.begin();
      std::string key = *it;
      rib->dirty.erase(it);
      ++n;
      size_t fi = size_t(uint8_t(key[0]));
      auto r = impl.routes.find(key);
      if (r != impl.routes.end()) {
        const Route& route = r->second;
        // Routes with equal attributes share UPDATEs. Comparing the pointers first saves comparing
        // the contents when a route shares the very object.
        auto g = std::find_if(announce.begin(), announce.end(), [&](const Group& g) {
          return g.family == route.family && (g.attrs == route.attrs || *g.attrs == *route.attrs);
        });
        if (g == announce.end()) {
          announce.push_back(Group{route.family, route.attrs, {}});
          g = announce.end() - 1;
        }
        g->nlris.push_back(route.nlri);
        // A route announced again is already in the set, so it is not counted twice.
        if (rib->advertised.insert(key).second) ++rib->advertisedCount[fi];
      } else if (rib->advertised.erase(key)) {
        --rib->advertisedCount[fi];
        withdraw[fi].push_back(key.substr(1));
      }
    }
    // Lets Stop go on. The keys are taken but not yet written; the writer sends this batch before
    // it looks at control again, so a Cease queued meanwhile follows it.
    if (rib->dirty.empty()) impl.drainedCv.notify_all();
  }
  // Encoding needs no lock, as it works on copied keys and immutable attributes. A key is in only
  // one of the two lists, so sending withdrawals first cannot undo an announcement of this batch.
  std::vector<Bytes> out;
  for (size_t fi = 0; fi < 2; ++fi)
    if (!withdraw[fi].empty())
      for (auto& m : EncodeWithdraw(kFamilies[fi], withdraw[fi])) out.push_back(std::move(m));
  for (const auto& g : announce)
    for (auto& m : EncodeAnnounce(g.family, *g.attrs, g.nlris, as4)) out.push_back(std::move(m));
  return out;
}

// The only coroutine that writes to the socket, so messages cannot interleave. Each turn sends one
// control message if there is one, else one batch of routes, else it sleeps until writeSignal is
// cancelled.
awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  while (!socketClosed) {
    asio::error_code ec;
    if (!control.empty()) {
      // Moved into a local because the buffer must live through the write, while fail() may clear
      // the queue in the meantime.
      Bytes m = std::move(control.front());
      control.pop_front();
      co_await asio::async_write(sock, asio::buffer(m), ecToken(ec));
      if (ec) {
        if (!closing) closedByPeer = true;  // the peer reset the connection
        break;
      }
      {
        std::lock_guard l(peer->mu);
        countMessage(peer->sent, m[18]);
      }
      // A NOTIFICATION is the last message of a session; what follows it in the queue is not sent.
      if (m[18] == uint8_t(MessageType::Notification)) break;
      continue;
    }
    if (closing) {
      break;  // nothing left to send before closing
    } else if (state == SessionState::Established && rib) {
      auto msgs = pullBatch();
      if (!msgs.empty()) {
        Bytes all;
        // The batch goes out as one write, and all must stay alive until that write completes.
        for (const auto& m : msgs) all.insert(all.end(), m.begin(), m.end());
        co_await asio::async_write(sock, asio::buffer(all), ecToken(ec));
        if (ec) break;
        std::lock_guard l(peer->mu);
        for (size_t i = 0; i < msgs.size(); ++i) countMessage(peer->sent, uint8_t(MessageType::Update));
        continue;
      }
    }
    // The wait can only end by a cancel. Nothing suspends between the checks above and this wait,
    // so a wake-up cannot fall in between and be lost.
    writeSignal.expires_at(asio::steady_timer::time_point::max());
    co_await writeSignal.async_wait(ecToken(ec));
  }
  // Also ends a read still pending in run(), which then cleans up.
  closeSocket();
}

awaitable<void> Connection::holdWatch() {
  auto self = shared_from_this();
  while (!closing) {
    asio::error_code ec;
    co_await holdTimer.async_wait(ecToken(ec));
    // A cancel by fail() or closeSocket() gives the same error as a re-armed timer; closing tells
    // the two apart.
    if (closing) break;
    if (ec == asio::error::operation_aborted) continue;  // re-armed by a received message
    if (!ec) fail(NotificationMessage{kErrHoldTimer, 0, {}}, "hold timer expired");
  }
}

// Started only with a keepalive above 0, since 0 would make the loop spin. It sends at a fixed
// interval, whether or not UPDATEs went out in between.
awaitable<void> Connection::keepaliveLoop() {
  auto self = shared_from_this();
  while (!closing) {
    keepaliveTimer.expires_after(std::chrono::seconds(keepalive));
    asio::error_code ec;
    co_await keepaliveTimer.async_wait(ecToken(ec));
    if (ec || closing) break;
    enqueue(EncodeKeepalive());
  }
}

// ---- Server ----

Server::Server(logging::Logger logger, base::Clock& clock) : impl_(std::make_shared<Impl>(std::move(logger), clock)) {}

// Stop joins the thread, since destroying a std::thread that is still joinable ends the program.
// After an earlier Stop this call returns at once.
Server::~Server() { Stop(); }

// Checks the configuration and opens the listener before it starts the thread. started is set
// last, so a Start that throws leaves the server not started. A listen port of 0 means no
// listener, and sessions are then only opened from our side.
void Server::Start(const GlobalConfig& config) {
  std::lock_guard l(impl_->lifeMu);
  if (impl_->started) throw base::Error("BGP server already started");
  auto id = ParseIPv4(config.routerId);
  if (!id || *id == 0) throw base::Error(fmt::format("invalid router id {:?}", config.routerId));
  if (config.as == 0) throw base::Error("local AS must not be 0");
  impl_->global = config;
  impl_->routerId = *id;
  if (config.listenPort > 0) {
    if (config.listenPort > 65535) throw base::Error(fmt::format("invalid listen port {}", config.listenPort));
    asio::error_code ec;
    auto addr = asio::ip::make_address(config.listenAddress, ec);
    if (ec) throw base::Error(fmt::format("invalid listen address {:?}", config.listenAddress));
    tcp::endpoint ep(addr, uint16_t(config.listenPort));
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      asio::error_code ignored;
      // Leaves the acceptor closed, so that another Start can open it.
      impl_->acceptor.close(ignored);
      throw base::Error(
          fmt::format("failed to listen on {}:{}: {}", config.listenAddress, config.listenPort, ec.message()));
    }
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  }
  // Must exist before the thread runs: with no listener and no peers, io.run() would have no work
  // and return at once.
  impl_->work.emplace(impl_->io.get_executor());
  // A plain pointer is enough, as Stop joins the thread before the Server gives up impl_.
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->io.run();
    std::lock_guard l(impl->peersMu);
    impl->ioDone = true;
    impl->connsCv.notify_all();
  });
  impl_->started = true;
}

void Server::AddPeer(const PeerConfig& config) {
  std::lock_guard l(impl_->lifeMu);
  if (!impl_->started || impl_->stopped) throw base::Error("BGP server is not running");
  auto addr = ParseIPv4(config.neighborAddress);
  if (!addr || *addr == 0) throw base::Error(fmt::format("invalid neighbor address {:?}", config.neighborAddress));
  if (config.holdTime == 1 || config.holdTime == 2)
    throw base::Error(fmt::format("invalid hold time {}: must be 0 or at least 3", config.holdTime));
  if (config.peerAs == 0) throw base::Error("peer AS must not be 0");
  if (config.maxPrefixes == 0) throw base::Error("maximum prefixes must be at least 1");
  if (!config.localAddress.empty() && !ParseIPv4(config.localAddress))
    throw base::Error(fmt::format("invalid local address {:?}", config.localAddress));
  // ListPeers uses familyIndex of these families as an array index without a check, so an unserved
  // one must not get in.
  for (Family f : config.families)
    if (familyIndex(f) < 0) throw base::Error(fmt::format("unsupported address family {}", FamilyName(f)));
  std::shared_ptr<Peer> peer;
  {
    // The check and the insertion share one lock, so two calls cannot add the same address. It
    // must be unique because acceptLoop finds the neighbour by address alone.
    std::lock_guard pl(impl_->peersMu);
    for (const auto& p : impl_->peers)
      if (p->addr == *addr) throw base::Error(fmt::format("neighbor {} already exists", config.neighborAddress));
    peer = std::make_shared<Peer>(*impl_, config, *addr);
    impl_->peers.push_back(peer);
  }
  asio::co_spawn(impl_->io, peer->connectLoop(), asio::detached);
}

// Adds a route or replaces the one with the same family and NLRI, and returns a new id. It needs
// no running server: the route stays in the table and each session takes it over when established.
PathId Server::AddPath(Family family, const Nlri& nlri, const Attributes& attrs) {
  int fi = familyIndex(family);
  if (fi < 0) throw base::Error(fmt::format("unsupported address family {}", FamilyName(family)));
  // The family byte keeps equal NLRI bytes of two families apart. It is not part of the NLRI,
  // hence the size minus 1 below.
  std::string key(1, char(fi));
  key += EncodeNlri(family, nlri);
  // Checked here so that the caller gets the error, instead of the writer meeting a route that
  // fits in no UPDATE.
  if (size_t room = MaxAnnounceNlriSize(family, attrs); key.size() - 1 > room)
    throw base::Error(fmt::format("NLRI of {} bytes does not fit in an UPDATE with these attributes ({} bytes of room)",
                                  key.size() - 1, room));
  auto shared = std::make_shared<const Attributes>(attrs);
  std::vector<std::shared_ptr<Rib>> wake;
  PathId id;
  {
    std::lock_guard l(impl_->storeMu);
    id = impl_->nextId++;
    auto [it, inserted] = impl_->routes.try_emplace(key);
    // The old id stops being valid. If a route was added as id 1 and again as id 2, DeletePath(1)
    // throws and does not remove the newer route.
    if (!inserted) impl_->ids.erase(it->second.id);
    it->second = Route{id, family, key.substr(1), std::move(shared)};
    impl_->ids[id] = key;
    for (const auto& r : impl_->ribs)
      if (r->families[size_t(fi)]) {
        r->dirty.insert(key);
        wake.push_back(r);
      }
  }
  impl_->wakeAll(wake);
  return id;
}

// Removes a route by id and throws if the id is unknown, already deleted or replaced by a later
// AddPath.
void Server::DeletePath(PathId id) {
  std::vector<std::shared_ptr<Rib>> wake;
  {
    std::lock_guard l(impl_->storeMu);
    auto it = impl_->ids.find(id);
    if (it == impl_->ids.end()) throw base::Error(fmt::format("path {} not found", id));
    std::string key = std::move(it->second);
    impl_->ids.erase(it);
    size_t fi = size_t(uint8_t(key[0]));
    impl_->routes.erase(key);
    for (const auto& r : impl_->ribs)
      if (r->families[fi]) {
        // The key is marked although its route is gone: a dirty key without a route is what
        // pullBatch turns into a withdrawal.
        r->dirty.insert(key);
        wake.push_back(r);
      }
  }
  impl_->wakeAll(wake);
}

uint64_t Server::AcceptErrors() const { return impl_->acceptErrors.load(std::memory_order_relaxed); }

size_t Server::PathCount() const {
  std::lock_guard l(impl_->storeMu);
  return impl_->routes.size();
}

// Takes a copy of each neighbour's figures in turn, so those of two neighbours may be from
// slightly different moments.
std::vector<NeighborStatus> Server::ListPeers() const {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard l(impl_->peersMu);
    peers = impl_->peers;
  }
  std::vector<NeighborStatus> out;
  for (const auto& p : peers) {
    NeighborStatus info;
    info.config = p->cfg;
    std::shared_ptr<Rib> rib;
    std::array<uint64_t, 2> recv{};
    {
      std::lock_guard l(p->mu);
      info.state = p->loopState;
      // Relies on the states being declared in order of progress: an Idle loop with an Established
      // connection is reported as Established.
      for (const auto& c : p->conns) info.state = std::max(info.state, c->state.load());
      info.upSince = p->upSince;
      info.negotiatedHoldTime = p->negotiatedHold;
      info.sent = p->sent;
      info.received = p->received;
      info.lastError = p->lastError;
      info.malformedUpdates = p->malformedUpdates;
      rib = p->rib;
      recv = p->receivedCount;
    }
    std::array<uint64_t, 2> adv{};
    // Read after p->mu is released, since onEstablished takes storeMu first and p->mu second. The
    // copied pointer keeps the rib alive even if its session ends in between.
    if (rib) {
      std::lock_guard l(impl_->storeMu);
      adv = rib->advertisedCount;
    }
    for (Family f : p->cfg.families) {
      size_t fi = size_t(familyIndex(f));
      info.families.push_back(FamilyStatus{f, adv[fi], recv[fi], recv[fi]});
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Ends the server in stages: lets pending route changes go out, sends a Cease on every connection,
// waits for them to end, then joins the thread. A call after the first returns without waiting.
void Server::Stop() {
  {
    std::lock_guard l(impl_->lifeMu);
    if (!impl_->started || impl_->stopped) {
      impl_->stopped = true;
      return;
    }
    impl_->stopped = true;
  }
  auto impl = impl_;
  // Changes made just before Stop (the caller's withdrawals) go out before
  // the Cease: wait, bounded, until every session's writer has taken them.
  {
    std::unique_lock l(impl->storeMu);
    // With no established session there is no rib, so the condition holds at once.
    impl->drainedCv.wait_for(l, kStopWait, [&] {
      return std::all_of(impl->ribs.begin(), impl->ribs.end(), [](const auto& r) { return r->dirty.empty(); });
    });
  }
  // Sockets, timers and stopping belong to the session thread, so the shutdown is done there. The
  // handler's own reference keeps impl alive.
  asio::post(impl->io, [impl] {
    asio::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard l(impl->peersMu);
    for (const auto& p : impl->peers) {
      // Set before the cancel and the close, so that the connect loop they wake sees it and ends
      // instead of trying again.
      p->stopping = true;
      p->retryTimer.cancel();
      if (p->connecting) p->connecting->close(ec);
      std::vector<std::shared_ptr<Connection>> conns;
      {
        // Copied because fail() locks p->mu itself.
        std::lock_guard pl(p->mu);
        conns = p->conns;
      }
      // Given a NOTIFICATION, fail() only queues it and returns. finished(), which locks peersMu,
      // runs later, after this handler has released it.
      for (const auto& c : conns)
        c->fail(NotificationMessage{kErrCease, kSubAdminShutdown, {}}, "administrative shutdown");
    }
  });
  {
    std::unique_lock l(impl->peersMu);
    impl->connsCv.wait_for(l, kStopWait, [&] { return impl->liveConnections == 0; });
  }
  // Let every session task finish on its own; force the loop down only if
  // one of them hangs.
  impl->work.reset();
  {
    // Without the work guard, io.run() returns by itself once no coroutine is left. Until it does,
    // the join below would block without limit.
    std::unique_lock l(impl->peersMu);
    if (!impl->connsCv.wait_for(l, kStopWait, [&] { return impl->ioDone; })) impl->io.stop();
  }
  if (impl->thread.joinable()) impl->thread.join();
  std::lock_guard l(impl->storeMu);
  // The thread has ended, so no session uses the ribs any more. The routes stay, and PathCount
  // still reports them.
  impl->ribs.clear();
}

}  // namespace bgp4
