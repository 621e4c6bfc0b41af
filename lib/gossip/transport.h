// The member list's sockets: one UDP socket for packets, one TCP acceptor,
// and the threads that carry TCP exchanges (stream messages).
//
// Who calls what: Bind and Start once, before the I/O thread runs; the
// receive and accept handlers then run on the I/O thread, and Close must
// be called there too. SendPacket, Spawn, ReadMessage and WriteMessage may
// be called from any thread; each exchange's connection belongs to the
// thread that runs it.
//
// Inbound exchanges run on a fixed pool of inboundWorkers threads, not on
// a thread each: every thread that buffers a large message keeps an
// allocator arena with the memory it freed, so threads by the hundred
// would hold several times the inbound budget resident. Admitted
// connections wait their turn in a queue (bounded by the slot limits
// below); a worker takes the oldest one whose address has fewer than half
// the workers busy, so one address's slow senders cannot hold every worker,
// and a connection whose deadline passed while it waited is closed unread.
//
// How it fails: Bind throws base::Error when either socket cannot be bound.
// A packet that cannot be sealed or sent is logged and dropped. Received
// packets that do not open (no key, bad checksum) are counted and dropped
// before any part sees them. ReadMessage and WriteMessage throw base::Error
// with the text peers use for the same fault.
//
// Bounds: at most maxInboundStreams inbound exchanges at once, of which
// maxInboundStreamsPerAddr from one remote address (more are refused and
// counted); a stream message is at most maxStreamBytes as sent and once
// decompressed; what inbound exchanges buffer comes out of one ReadBudget
// (maxInboundBytesPerAddr per address, maxInboundBytes in all). Shutdown
// ends every open exchange's socket and WaitStreams waits for their threads.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "gossip/keyring.h"
#include "gossip/memberlist.h"
#include "gossip/reporter.h"
#include "gossip/stream.h"

namespace gossip {

class Transport {
 public:
  static constexpr size_t kMaxPacket = 65536;

  // An opened packet (decrypted, checksum removed) and its sender.
  using PacketHandler = std::function<void(std::string_view msg, const std::string& fromRaw, uint16_t fromPort)>;
  // An accepted inbound connection, on a worker of the pool; its exchange
  // ends by `deadline` (tcpTimeout after the accept).
  using StreamHandler =
      std::function<void(int fd, const std::string& remote, std::chrono::steady_clock::time_point deadline)>;

  // Throws base::Error when a key has a bad size.
  Transport(asio::io_context& io, const Config& cfg, Reporter& reporter);
  // Shuts down and waits, when the owner did not.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // TCP first (a free port when the configured one is 0), then UDP on the
  // same port. Returns the bound port.
  uint16_t Bind(const asio::ip::address& addr);
  void Start(PacketHandler onPacket, StreamHandler onStream);
  uint16_t Port() const { return port_; }
  bool Encrypted() const { return !keys_.Empty(); }

  void SendPacket(const std::string& rawAddr, uint16_t port, std::string_view msg);
  // The bytes one packet may carry before sealing.
  size_t PacketBudget() const;

  // Runs an outbound exchange `fn` on a thread of its own that WaitStreams
  // waits for. False when shutting down.
  bool Spawn(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);

  // Registers an exchange's socket for the time it lives, so that Shutdown
  // can end a read or write that waits on it.
  class Tracked {
   public:
    Tracked(Transport& t, int fd) : t_(t), fd_(fd) { t_.track(fd_, true); }
    ~Tracked() { t_.track(fd_, false); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    Transport& t_;
    int fd_;
  };

  void WriteMessage(StreamConn& c, const std::string& msg);
  // One stream message (type byte first) with encryption and compression
  // undone. With a hold, every copy it makes is taken from the hold first.
  std::string ReadMessage(StreamConn& c, ReadBudget::Hold* hold = nullptr);
  ReadBudget& InboundBytes() { return inboundBytes_; }

  // Refuses new exchanges, ends the open ones and closes the queued ones;
  // true the first time.
  bool Shutdown() ABSL_LOCKS_EXCLUDED(mu_);
  bool Stopped() const ABSL_LOCKS_EXCLUDED(mu_);
  // Closes both sockets; on the I/O thread.
  void Close();
  // Waits for every exchange to end and for the pool's workers.
  void WaitStreams() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Inbound {
    int fd;
    std::string remote;
    std::chrono::steady_clock::time_point deadline;
  };
  // Queues an accepted connection for the pool; false (the caller closes
  // it) past the total or per-address limit, so one address cannot hold
  // every slot, or when shutting down.
  bool admit(int fd, const std::string& remote) ABSL_LOCKS_EXCLUDED(mu_);
  void workerLoop() ABSL_LOCKS_EXCLUDED(mu_);
  // The queued connection a free worker serves next; queue_.end() when
  // none may be served now.
  std::deque<Inbound>::iterator nextInboundLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes the waiters of `cv` once the state has changed.
  void wake(std::condition_variable& cv) ABSL_LOCKS_EXCLUDED(mu_);
  void track(int fd, bool add) ABSL_LOCKS_EXCLUDED(mu_);
  void startReceive();
  void startAccept();
  void handlePacket(std::string_view packet, const asio::ip::udp::endpoint& from);
  std::string readSealed(StreamConn& c, ReadBudget::Hold* hold);
  std::string readPlain(StreamConn& c, ReadBudget::Hold* hold);
  std::string decompress(std::string msg, ReadBudget::Hold* hold);

  const Config& cfg_;
  Reporter& reporter_;
  Keyring keys_;
  uint16_t port_ = 0;

  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acceptor_;
  std::array<char, kMaxPacket> rxBuf_{};
  asio::ip::udp::endpoint rxFrom_;
  PacketHandler onPacket_;
  StreamHandler onStream_;
  std::chrono::steady_clock::time_point lastRefusalLog_{};  // I/O thread only

  mutable base::Mutex mu_;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  int activeStreams_ ABSL_GUARDED_BY(mu_) = 0;  // outbound threads and admitted inbound connections
  int inboundStreams_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int> inboundByAddr_ ABSL_GUARDED_BY(mu_);  // admitted (queued or served)
  std::unordered_map<std::string, int> servingByAddr_ ABSL_GUARDED_BY(mu_);  // being served by a worker
  std::deque<Inbound> queue_ ABSL_GUARDED_BY(mu_);
  std::set<int> fds_ ABSL_GUARDED_BY(mu_);
  // A waker changes the state under mu_, then notifies holding wakeMu_, so
  // a waiter's look at the state and its wait are one step, and a waiter
  // that returns (and may end the object) does so after the notify.
  std::mutex wakeMu_;                 // guards no member: only pairs with cv_ and workCv_
  std::condition_variable cv_;        // an exchange ended
  std::condition_variable workCv_;    // a connection was queued or a worker freed
  std::vector<std::thread> workers_;  // started before any stream, joined by WaitStreams
  ReadBudget inboundBytes_;
};

}  // namespace gossip
