// One outbound peer link (PeerConn), the pool that dials the links
// (DialPool) and the TCP plumbing under them.
//
// A PeerConn dials its address, keeps trying with a growing pause while the
// peer is unreachable (1, 2, 4, 8, 16, then every 30 s), and while connected
// runs a session: a heartbeat every 5 s and a read loop that hands every
// other received message to onMessage on the session's own task. Dials run
// on the threads of a DialPool, so a link that is not connected holds no
// thread of its own: a registry of many unreachable peers costs the pool's
// few threads, not one per address. A session that
// lasted under 10 s does not reset the pause, so a peer that accepts and
// drops at once is not dialled in a tight loop; a longer session resets it
// and the address is dialled again at once.
//
// With a shared key a session first writes its hello (naming the edge the
// link is for, when known), then reads the receiver's challenge (within
// handshakeTimeout). A challenge whose tag does not match the key, one that
// names this edge itself (its own challenge played back to it) and one that
// names another edge than the one the link is for ends the session with a
// warning. It then writes a heartbeat at once and only then takes sends:
// every frame of the session is numbered and tagged under that challenge
// (see message.h). The receiver acknowledges each frame it takes; an
// acknowledgement that fails its tag ends the session, counted, and when
// none has come for ackTimeout the frames are not being taken: the session
// ends with a warning and the link dials again.
//
// `send` writes one whole frame under the session's write lock, bounded by
// the write deadline; it fails with "not connected to %s" between sessions
// (and, keyed, before the challenge has been answered). A
// failed send leaves the session up (the heartbeat or the read finds a dead
// link). `stop` ends the link and waits for its tasks (a dial under way ends
// first, within its 5 s). Addresses are host:port, an IPv6 host in brackets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net.h"
#include "log/logger.h"
#include "peer/message.h"

namespace torvane::peer {

// A peer address: host and port as base::SplitHostPort reads them, the
// port not empty.
std::optional<base::HostPort> SplitHostPort(std::string_view addr);
// The canonical text of an address (IPv4-mapped IPv6 as IPv4); nullopt
// when the text is not an address.
std::optional<std::string> CanonicalIP(std::string_view host);

// A connected TCP socket with read and write deadlines. ReadExact and
// WriteAll may run on two threads at once; Shutdown from any thread wakes
// both (they then fail). The socket closes with the object.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Deadlines for the reads (writes) that follow, as now + span; a zero
  // span (the default) waits without limit.
  void SetReadDeadline(std::chrono::milliseconds fromNow) { readDeadline_.store(deadlineFrom(fromNow)); }
  void SetWriteDeadline(std::chrono::milliseconds fromNow) { writeDeadline_.store(deadlineFrom(fromNow)); }
  void ReadExact(char* data, size_t size) override;
  void WriteAll(const char* data, size_t size) override;
  void Shutdown();
  // What has arrived, up to `size` bytes, without waiting: 0 when nothing
  // has yet. Throws base::Error at the end of the stream or on a failure.
  size_t ReadAvailable(char* data, size_t size);
  int Fd() const { return fd_; }
  // Remote address as host:port (IPv6 in brackets) and its canonical host.
  std::string RemoteAddr() const { return remoteAddr_; }
  std::string RemoteHost() const { return remoteHost_; }

  // Resolves the host and connects within `timeout`. Throws base::Error.
  static std::unique_ptr<TcpStream> Dial(const std::string& addr, std::chrono::milliseconds timeout);

 private:
  static int64_t deadlineFrom(std::chrono::milliseconds fromNow);
  void waitFor(short events, int64_t deadline);
  int fd_;
  // Steady-clock nanoseconds; 0 is none.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  std::string remoteAddr_;
  std::string remoteHost_;
};

// A listening TCP socket. Accept blocks until a connection arrives or
// Close is called from another thread (then it returns nullptr).
class TcpListener {
 public:
  // Empty host: every interface (IPv6 and IPv4 when the host has IPv6).
  // Throws base::Error.
  TcpListener(const std::string& host, int64_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  std::unique_ptr<TcpStream> Accept();  // throws on a failed accept
  // Without waiting: nullptr when no connection is queued. Throws on a
  // failed accept.
  std::unique_ptr<TcpStream> TryAccept();
  // For a caller's own poll: the listening socket, and one that becomes
  // readable once Close is called.
  int Fd() const { return fd_; }
  int WakeFd() const { return wake_; }
  bool Closed() const { return closed_.load(); }
  void Close();
  int64_t Port() const { return port_; }

 private:
  int fd_ = -1;
  int wake_ = -1;  // eventfd that Close signals
  std::atomic<bool> closed_{false};
  int64_t port_ = 0;
};

// A fixed set of threads that run jobs at their due time (steady clock),
// earliest first. Jobs belong to an owner; Cancel drops an owner's queued
// jobs and waits for the one running, so an owner may go once it returns.
// A job must not call Cancel, nor wait for another job.
class DialPool {
 public:
  explicit DialPool(size_t workers);
  ~DialPool();  // drops what is queued, waits for what runs
  DialPool(const DialPool&) = delete;
  DialPool& operator=(const DialPool&) = delete;

  void Schedule(const void* owner, std::chrono::steady_clock::time_point due, std::function<void()> job);
  void Cancel(const void* owner);
  size_t Workers() const { return workers_.size(); }

  // The pool of links built without one (tests, tools); never destroyed.
  static DialPool& Shared();

 private:
  struct Job {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;  // keeps jobs of one due time in order
    const void* owner;
    std::function<void()> fn;
  };
  void work(std::stop_token st);

  base::Mutex mu_;
  std::condition_variable_any cv_;               // waited on with mu_ (base::CondVarLock)
  std::vector<Job> queue_ ABSL_GUARDED_BY(mu_);  // a heap on (due, seq)
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<const void*> running_ ABSL_GUARDED_BY(mu_);
  std::vector<std::jthread> workers_;
};

struct PeerConnOptions {
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds heartbeatInterval{5000};
  std::chrono::milliseconds minBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
  // A session shorter than this keeps the pause it had.
  std::chrono::milliseconds stableSession{10000};
  // Where the link dials; null: DialPool::Shared(). Must outlive the link.
  DialPool* pool = nullptr;
  // Every frame written carries a tag under it, bound to the receiver's
  // challenge; empty: frames carry none and there is no challenge.
  std::string sharedKey;
  // How long a keyed session waits for the receiver's challenge.
  std::chrono::milliseconds handshakeTimeout{5000};
  // Keyed: how long a session goes without an acknowledgement before it is
  // given up; zero: two heartbeat intervals.
  std::chrono::milliseconds ackTimeout{0};
  // The name of the edge the link is for, when known (empty otherwise).
  std::function<std::string()> expectedPeer;
  // A session takes sends (its number); keyed, the receiver took every
  // frame of that session up to a number. Run on the session's task.
  std::function<void(uint64_t session)> onSession;
  std::function<void(uint64_t session, uint64_t seq)> onAck;
};

// Where a frame went: the session it was written on and, keyed, its number
// there (0 without a key).
struct Sent {
  uint64_t session = 0;
  uint64_t seq = 0;
};

// The pause before the next dial and the pause after it, given the current
// pause: doubled up to the maximum.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current, const PeerConnOptions& o);
// After a session that lasted `lasted`: nullopt to dial again at once (and
// start over from the minimum pause), otherwise the pause to wait first.
std::optional<std::chrono::milliseconds> PauseAfterSession(std::chrono::milliseconds current,
                                                           std::chrono::nanoseconds lasted, const PeerConnOptions& o);

class PeerConn {
 public:
  using OnMessage = std::function<void(const Message&)>;

  PeerConn(std::string addr, std::string origin, logging::Logger logger, OnMessage onMessage,
           base::Clock& clock = base::SystemClock::Instance(), PeerConnOptions options = {});
  ~PeerConn();  // stop
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  void start() ABSL_LOCKS_EXCLUDED(mu_);
  // Throws base::Error "not connected to %s" or the writeMessage error.
  Sent send(const Message& m) ABSL_LOCKS_EXCLUDED(mu_);
  void stop() ABSL_LOCKS_EXCLUDED(mu_);

  const std::string& addr() const { return addr_; }
  // A session is up and takes sends.
  bool connected() const ABSL_LOCKS_EXCLUDED(mu_);
  uint64_t sessions() const { return sessions_.load(); }
  // Keyed: the last frame the receiver acknowledged on that session while
  // it is the current one; 0 otherwise.
  uint64_t ackedThrough(uint64_t session) const ABSL_LOCKS_EXCLUDED(mu_);
  uint64_t dialFailures() const { return dialFailures_.load(); }
  // Challenges whose tag did not match the shared key, and bytes the
  // receiver wrote after its challenge.
  uint64_t framesUnauthenticated() const { return framesUnauthenticated_.load(); }
  // Keyed: challenges refused for the name in them (this edge's own, or
  // another edge than the link's), and sessions given up for want of
  // acknowledgements.
  uint64_t challengesRefused() const { return challengesRefused_.load(); }
  uint64_t unacknowledged() const { return unacknowledged_.load(); }

 private:
  // One dial, on a pool thread: a session on success, the next dial
  // scheduled after the pause on failure.
  void dial() ABSL_LOCKS_EXCLUDED(mu_);
  void scheduleDial(std::chrono::milliseconds after) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One session's socket and what its frames are bound to.
  struct Wire {
    std::shared_ptr<TcpStream> stream;
    uint64_t session = 0;
    FrameBinding binding;             // keyed: the receiver's challenge and name
    std::mutex writeMu;               // serialises whole frames on the wire
    std::atomic<uint64_t> sent{0};    // number of the last frame given to the wire
    std::atomic<uint64_t> acked{0};   // keyed: the last frame the receiver took
    std::atomic<int64_t> lastAck{0};  // steady nanoseconds of the last acknowledgement (or of the start)
  };
  void runSession(std::stop_token st, const std::shared_ptr<TcpStream>& conn) ABSL_LOCKS_EXCLUDED(mu_);
  // Keyed: reads the challenge and answers it with a heartbeat. False: the
  // session ends.
  bool handshake(std::stop_token st, Wire& wire);
  void readUntilEnd(std::stop_token st, Wire& wire);
  int64_t steadyNanos() const;
  void heartbeatLoop(std::stop_token st, const std::shared_ptr<Wire>& wire);
  Message heartbeat() const;
  uint64_t writeFrame(Wire& wire, const Message& m);

  const std::string addr_;
  const std::string origin_;
  const logging::Logger logger_;
  const OnMessage onMessage_;
  base::Clock& clock_;
  const PeerConnOptions opts_;

  DialPool& pool_;

  mutable base::Mutex mu_;
  std::shared_ptr<TcpStream> conn_ ABSL_GUARDED_BY(mu_);  // the session's socket, from the dial on
  std::shared_ptr<Wire> wire_ ABSL_GUARDED_BY(mu_);       // set while the session takes sends
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::milliseconds backoff_ ABSL_GUARDED_BY(mu_);
  std::jthread session_ ABSL_GUARDED_BY(mu_);  // the current session's reader, or the last one's
  std::atomic<uint64_t> sessions_{0};
  std::atomic<uint64_t> dialFailures_{0};
  std::atomic<uint64_t> framesUnauthenticated_{0};
  std::atomic<uint64_t> challengesRefused_{0};
  std::atomic<uint64_t> unacknowledged_{0};
};

}  // namespace torvane::peer
