// A gossip cluster member that speaks the memberlist wire protocol
// (protocol version 2, as understood by memberlist 0.2.x and serf agents).
//
// What it does: SWIM failure detection (UDP probes, indirect probes through
// other members, suspicion with a timeout that shrinks as other members
// confirm it, refutation of accusations about itself), alive / suspect /
// dead gossip piggybacked on probes and sent to a few random members every
// gossip interval, full state exchange over TCP (join and periodic
// anti-entropy), user messages (gossiped broadcasts, best-effort datagrams,
// reliable streams), node metadata and optional AES-GCM encryption.
//
// Local health (Lifeguard): a score from 0 to awarenessMaxMultiplier - 1
// that rises when this member's own probes fail without the helpers'
// negative acknowledgements (a sign that the fault is here, not at the
// target) and when it has to refute an accusation, and falls with every
// answered probe. The probe interval and timeout are stretched by
// (score + 1), so a slow member accuses others less readily.
//
// Bounds on what outside input can cost: at most maxMembers entries in the
// member table (alive messages naming new members past that are refused and
// counted), and at most maxInboundStreams inbound TCP exchanges at once, of
// which maxInboundStreamsPerAddr from one remote address; each exchange ends
// by tcpTimeout. A stream message is at most maxStreamBytes, as sent and
// once decompressed. An encrypted stream message is one AES-GCM envelope, so
// the whole of it is buffered before its key can be checked: what inbound
// exchanges hold (received bytes, decrypted and decompressed copies) comes
// out of one budget of maxInboundBytesPerAddr per remote address and
// maxInboundBytes in all, and an exchange that would pass either is ended.
//
// Threads: one I/O thread runs the UDP socket, the TCP acceptor and the
// timers; inbound TCP exchanges run on a small fixed pool (inboundWorkers),
// each outbound one on a short-lived thread of its own, all with a
// deadline. Public methods may be called from
// any thread. Delegate and event callbacks are called from those threads and
// never while one of the member list's locks is held, so they may call back
// (for instance NumMembers or Members).
//
// Bad input from the network is counted (see Stats) and dropped; nothing
// received can throw out of the I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gossip/broadcast_queue.h"
#include "gossip/keyring.h"
#include "gossip/wire.h"

namespace gossip {

struct NodeInfo {
  std::string name;
  std::string addr;  // IP address as text
  uint16_t port = 0;
  std::string meta;
  NodeState state = NodeState::Alive;
  Vsn vsn{};
  uint32_t incarnation = 0;
};

// Application hooks. Every method has a harmless default.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // This member's metadata, at most `limit` bytes.
  virtual std::string NodeMeta(size_t limit) { return {}; }
  // A user message's payload (gossiped, datagram or stream).
  virtual void NotifyMsg(std::string_view payload) {}
  // Application broadcasts to piggyback: each costs `overhead` bytes on top
  // of its size, and all together must fit `limit`.
  virtual std::vector<std::string> GetBroadcasts(size_t overhead, size_t limit) { return {}; }
  // Opaque state for a push/pull exchange.
  virtual std::string LocalState(bool join) { return {}; }
  virtual void MergeRemoteState(std::string_view state, bool join) {}
};

class EventDelegate {
 public:
  virtual ~EventDelegate() = default;
  virtual void NotifyJoin(const NodeInfo& node) {}
  virtual void NotifyLeave(const NodeInfo& node) {}
  virtual void NotifyUpdate(const NodeInfo& node) {}
};

struct Config {
  std::string name;
  std::string bindAddr = "0.0.0.0";
  int bindPort = 7946;  // 0: a free port, read back with Port()
  // Empty: the bind address, or for a wildcard bind the first non-loopback
  // IPv4 address of the host (127.0.0.1 when there is none).
  std::string advertiseAddr;
  int advertisePort = 0;  // 0: the bound port

  std::chrono::milliseconds probeInterval{1000};
  std::chrono::milliseconds probeTimeout{500};
  int indirectChecks = 3;
  int suspicionMult = 4;
  int suspicionMaxTimeoutMult = 6;
  int retransmitMult = 4;
  std::chrono::milliseconds gossipInterval{200};
  int gossipNodes = 3;
  std::chrono::milliseconds gossipToTheDeadTime{30000};
  std::chrono::milliseconds pushPullInterval{30000};
  std::chrono::milliseconds tcpTimeout{10000};
  int awarenessMaxMultiplier = 8;
  size_t udpBufferSize = 1400;

  // Entries of the member table (this member and the dead ones not yet
  // reaped included) past which members with new names are refused; known
  // members still update.
  size_t maxMembers = 4096;
  // Inbound TCP exchanges at once (queued or being served), in total and
  // from one remote address.
  int maxInboundStreams = 128;
  int maxInboundStreamsPerAddr = 8;
  // Threads that serve them, half of them at most for one address. Few:
  // each keeps the memory its exchanges freed for the next (its allocator
  // arena), and an exchange is short unless its sender is slow.
  int inboundWorkers = 4;
  // A push/pull of a full member table (maxMembers members with metadata at
  // its 512-byte cap) stays below this; clusters of a few dozen members
  // exchange a few kilobytes.
  size_t maxStreamBytes = 4 * 1024 * 1024;
  // What all inbound exchanges may hold at once, from one address and in
  // all. One exchange of the largest message needs about three times
  // maxStreamBytes (buffer, plaintext, decompressed copy).
  size_t maxInboundBytesPerAddr = 12 * 1024 * 1024;
  size_t maxInboundBytes = 32 * 1024 * 1024;

  // AES keys (16, 24 or 32 bytes); the first one encrypts. Empty: plain.
  std::vector<std::string> keys;
  // Understands protocols 2..5 and speaks 2, as serf agents do: peers then
  // ask it for negative acknowledgements of indirect probes, send it
  // checksummed gossip and fall back to TCP pings. Delegate protocol 2..5
  // speaking 5 (what serf agents accept from a member that does not speak
  // serf itself).
  Vsn vsn{2, 5, 2, 2, 5, 5};

  Delegate* delegate = nullptr;
  EventDelegate* events = nullptr;
  // Receives one line per log event ("[DEBUG] memberlist: ...").
  std::function<void(std::string_view)> logOutput;

  // memberlist's LAN defaults.
  static Config DefaultLAN();
  // memberlist's local-network (loopback) defaults: faster probing.
  static Config DefaultLocal();
};

struct Stats {
  uint64_t packetsReceived = 0;
  uint64_t malformed = 0;      // undecodable packets or stream messages
  uint64_t decryptFailed = 0;  // no key opened it, or plaintext on an encrypted cluster
  uint64_t badChecksum = 0;
  uint64_t streamsRefused = 0;      // inbound TCP over the total or per-address limit
  uint64_t membersRefused = 0;      // alive messages naming a new member past maxMembers
  uint64_t streamsTooLarge = 0;     // stream messages announced or grown past maxStreamBytes
  uint64_t streamBytesRefused = 0;  // inbound exchanges ended at the per-address or total byte bound
  uint64_t inboundBytesHeld = 0;    // bytes inbound exchanges hold now
  uint64_t inboundBytesPeak = 0;    // the most they held at once
};

class Memberlist {
 public:
  // Binds UDP and TCP on the configured address and port and starts the
  // I/O thread. Throws base::Error when the sockets cannot be bound or a key
  // has a bad size.
  static std::unique_ptr<Memberlist> Create(Config config);
  ~Memberlist();
  Memberlist(const Memberlist&) = delete;
  Memberlist& operator=(const Memberlist&) = delete;

  // Push/pull join with every seed ("host" or "host:port"; the port defaults
  // to this member's bind port). Returns how many answered; throws
  // base::Error (naming every failure) when none did.
  int Join(const std::vector<std::string>& seeds);

  // Broadcasts this member's departure and waits until it was gossiped or
  // `timeout` passed (then throws base::Error). Nothing is sent afterwards
  // but answers to probes.
  void Leave(std::chrono::milliseconds timeout);
  // Stops every task and closes the sockets. Idempotent.
  void Shutdown();

  // Members that are alive or suspect, this one included.
  std::vector<NodeInfo> Members() const;
  int NumMembers() const { return numMembers_.load(); }
  // Every known member with its state (dead and left ones until reaped).
  std::vector<NodeInfo> AllNodes() const;
  NodeInfo LocalNode() const;
  uint16_t Port() const { return port_; }

  // Re-reads the delegate's metadata and gossips it with a new incarnation.
  void UpdateNode();

  // One user datagram to a member (best effort); throws base::Error when it
  // cannot be sent (unknown address, too large, socket error).
  void SendBestEffort(const std::string& addr, uint16_t port, std::string_view payload);
  // A user message over TCP; throws base::Error on failure.
  void SendReliable(const std::string& addr, uint16_t port, std::string_view payload);

  Stats GetStats() const;

 private:
  explicit Memberlist(Config config);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> numMembers_{0};
  uint16_t port_ = 0;
};

}  // namespace gossip
