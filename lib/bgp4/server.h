// An in-process BGP-4 speaker for IPv4 unicast and IPv4 FlowSpec.
//
// The Server keeps one session per configured neighbour (outbound TCP,
// plus inbound when it listens), a store of paths to announce and the
// per-peer state. It runs its sessions on its own thread (asio with C++20
// coroutines); every public method may be called from any other thread.
//
// Paths are announced to every established session. An AddPath with the
// same family and NLRI as a stored path supersedes it (the old id is gone);
// DeletePath withdraws. The whole store is sent when a session comes up and
// after every re-establishment, so paths may be added while no session is
// up. Received routes are not kept, only counted per family: a set of their
// keys (8 bytes each) tells a new route from a repeated one, holds at most
// maxPrefixes per family (one more ends the session with the Cease of
// RFC 4486) and shrinks again as routes are withdrawn. A neighbour ended so
// is held down: no session with it, in or out, for an idle hold of 60 s
// that doubles (up to 32 minutes) with each such Cease in a row, judged by
// the server's clock.
//
// Connections refused at the listener (unconfigured addresses, held-down
// neighbours) are logged a line per 10 s at most, with the count left out.
//
// Writes to a socket never happen under the store's lock or a caller's
// lock: callers mark changes, and each session's writer pulls a bounded
// batch of them, encodes it outside the lock and writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bgp4/types.h"
#include "log/logger.h"

namespace bgp4 {

// Session states as RFC 4271 numbers them; 0 is "unknown".
enum class SessionState : uint8_t {
  Unknown = 0,
  Idle = 1,
  Connect = 2,
  Active = 3,
  OpenSent = 4,
  OpenConfirm = 5,
  Established = 6,
};
std::string_view SessionStateName(SessionState s);  // "IDLE", "ESTABLISHED", ...

struct GlobalConfig {
  uint32_t as = 0;
  std::string routerId;  // dotted IPv4, not 0.0.0.0
  // Listens only when positive, and then accepts only configured neighbours.
  int listenPort = -1;
  std::string listenAddress = "0.0.0.0";
};

struct PeerConfig {
  std::string neighborAddress;  // dotted IPv4
  uint32_t peerAs = 0;
  uint16_t holdTime = 90;           // 0: no hold timer and no keepalives; 1 and 2 are refused
  uint16_t keepaliveInterval = 30;  // 0: a third of the negotiated hold time
  // Seconds between connection attempts. An open the peer refused (reset,
  // closed, or answered with a NOTIFICATION before the session came up) is
  // tried again every second, up to ten times, before this applies again.
  uint16_t connectRetry = 10;
  std::vector<Family> families{kIPv4Unicast, kIPv4FlowSpec};
  uint16_t remotePort = 179;
  std::string localAddress;  // source address of outbound connections; empty: any
  // Routes per family the peer may announce at once (at least 1). A full
  // IPv4 table is about a million routes; past this bound the session ends
  // with Cease "maximum number of prefixes reached".
  uint32_t maxPrefixes = 2'000'000;
};

struct MessageCounters {
  uint64_t total = 0, open = 0, update = 0, notification = 0, keepalive = 0, routeRefresh = 0;
};

struct FamilyStatus {
  Family family;
  uint64_t advertised = 0;  // paths of the family currently announced to the peer
  uint64_t received = 0;    // routes of the family the peer currently announces to us
  uint64_t accepted = 0;    // of those, the ones not treated as withdrawn
};

// One BGP neighbour: its settings and the state of its session.
struct NeighborStatus {
  PeerConfig config;
  bool adminDown = false;
  SessionState state = SessionState::Unknown;
  base::Time upSince;  // when the session last became established; zero if never
  uint16_t negotiatedHoldTime = 0;
  MessageCounters sent, received;
  std::vector<FamilyStatus> families;  // in the configured order
  std::string lastError;               // last NOTIFICATION or connection error
  // UPDATEs received with a malformed attribute that RFC 7606 lets the
  // session survive (routes treated as withdrawn, or the attribute dropped).
  uint64_t malformedUpdates = 0;
};

using PathId = uint64_t;

class Server {
 public:
  explicit Server(logging::Logger logger, base::Clock& clock = base::SystemClock::Instance());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the session thread (and the listener when listenPort > 0).
  // Throws base::Error on a bad configuration or a listen failure; a
  // server is started at most once.
  void Start(const GlobalConfig& config);
  // Adds a neighbour and starts connecting to it. Throws base::Error for a
  // bad address, a refused hold time, a duplicate, or before Start.
  void AddPeer(const PeerConfig& config);
  // Stores a path and announces it to every established session. Throws
  // base::Error when the family is not one of ours or the NLRI cannot be
  // encoded (see EncodeNlri).
  PathId AddPath(Family family, const Nlri& nlri, const Attributes& attrs);
  // Withdraws a stored path. Throws base::Error for an unknown id.
  void DeletePath(PathId id);
  size_t PathCount() const;
  // Failed accepts on the listening socket since Start.
  uint64_t AcceptErrors() const;
  // Every neighbour, in the order they were added.
  std::vector<NeighborStatus> ListPeers() const;
  // Sends Cease to every session, closes them and stops the thread. Paths
  // are not withdrawn first: callers delete what they want withdrawn.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bgp4
