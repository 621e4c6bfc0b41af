#include "peer/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/net.h"
#include "base/periodic.h"

namespace torvane::peer {

using namespace std::chrono_literals;

// ---- addresses ----------------------------------------------------------------

std::optional<base::HostPort> SplitHostPort(std::string_view addr) {
  return base::SplitHostPort(addr, base::EmptyPort::Refused);
}

std::optional<std::string> CanonicalIP(std::string_view host) {
  const std::string h(host);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
}

namespace {

// Host and port of a socket address, the host canonical.
std::pair<std::string, std::string> hostPortOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return {buf, std::to_string(ntohs(a.sin_port))};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return {CanonicalIP(buf).value_or(buf), std::to_string(ntohs(a.sin6_port))};
  }
  return {"", ""};
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- TcpStream ----------------------------------------------------------------

TcpStream::TcpStream(int fd) : fd_(fd) {
  setNonBlocking(fd_);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    auto [host, port] = hostPortOf(ss);
    remoteHost_ = host;
    remoteAddr_ = base::JoinHostPort(host, port);
  }
}

TcpStream::~TcpStream() { ::close(fd_); }

int64_t TcpStream::deadlineFrom(std::chrono::milliseconds fromNow) {
  if (fromNow.count() <= 0) return 0;
  return steadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(fromNow).count();
}

void TcpStream::waitFor(short events, int64_t deadline) {
  while (true) {
    int timeoutMs = -1;
    if (deadline != 0) {
      const int64_t left = deadline - steadyNanos();
      if (left <= 0) throw base::Error("i/o timeout");
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
    }
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return;  // ready, hung up or in error: the next call tells which
    if (rc < 0 && errno != EINTR) throw base::Error::FromErrno("poll", errno);
  }
}

void TcpStream::ReadExact(char* data, size_t size) {
  const int64_t deadline = readDeadline_.load();
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) throw base::Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw base::Error::FromErrno("read", errno);
    waitFor(POLLIN, deadline);
  }
}

void TcpStream::WriteAll(const char* data, size_t size) {
  const int64_t deadline = writeDeadline_.load();
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(POLLOUT, deadline);
      continue;
    }
    throw base::Error::FromErrno("write", errno);
  }
}

void TcpStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

size_t TcpStream::ReadAvailable(char* data, size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw base::Error("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw base::Error::FromErrno("read", errno);
  }
}

std::unique_ptr<TcpStream> TcpStream::Dial(const std::string& addr, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(addr);
  if (!hp) throw base::Error("dial tcp " + addr + ": missing port in address");
  try {
    return std::make_unique<TcpStream>(base::DialTCP(hp->host, hp->port, std::chrono::steady_clock::now() + timeout));
  } catch (const base::Error& e) {
    throw base::Error::Wrap("dial tcp " + addr, e);
  }
}

// ---- TcpListener ----------------------------------------------------------------

TcpListener::TcpListener(const std::string& host, int64_t port) {
  const std::string where = base::JoinHostPort(host, std::to_string(port));
  auto fail = [&](int err) {
    return base::Error::Wrap("failed to listen on " + where, base::Error::FromErrno("listen tcp", err));
  };
  if (port < 0 || port > 65535) throw base::Error("failed to listen on " + where + ": invalid port");
  const int one = 1;
  auto bindTo = [&](const sockaddr* sa, socklen_t len, int family, bool dualStack) -> int {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack) {
      const int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // A deep queue: under a flood of connections a peer's own still gets
    // queued rather than dropped (and tried again a second later).
    if (::bind(fd, sa, len) != 0 || ::listen(fd, 1024) != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  };
  int fd = -1;
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    fd = bindTo(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true);
    if (fd == -EAFNOSUPPORT || fd == -EADDRNOTAVAIL) {  // a host without IPv6
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(static_cast<uint16_t>(port));
      fd = bindTo(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false);
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) throw base::Error("failed to listen on " + where + ": lookup " + host + ": " + ::gai_strerror(rc));
    fd = bindTo(res->ai_addr, res->ai_addrlen, res->ai_family, false);
    ::freeaddrinfo(res);
  }
  if (fd < 0) throw fail(-fd);
  fd_ = fd;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int err = errno;
    ::close(fd_);
    throw fail(err);
  }
  setNonBlocking(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = std::stoll(hostPortOf(ss).second);
}

TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_);
}

void TcpListener::Close() {
  closed_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

std::unique_ptr<TcpStream> TcpListener::TryAccept() {
  while (!closed_.load()) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpStream>(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
    throw base::Error::FromErrno("accept", errno);
  }
  return nullptr;
}

std::unique_ptr<TcpStream> TcpListener::Accept() {
  while (!closed_.load()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw base::Error::FromErrno("poll", errno);
    }
    if (closed_.load() || (p[1].revents & POLLIN)) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpStream>(fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    throw base::Error::FromErrno("accept", errno);
  }
  return nullptr;
}

// ---- PeerConn ----------------------------------------------------------------

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds current, const PeerConnOptions& o) {
  return std::min(current * 2, o.maxBackoff);
}

std::optional<std::chrono::milliseconds> PauseAfterSession(std::chrono::milliseconds current,
                                                           std::chrono::nanoseconds lasted, const PeerConnOptions& o) {
  if (lasted >= o.stableSession) return std::nullopt;
  return current;
}

// ---- DialPool ----------------------------------------------------------------

namespace {
bool laterJob(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
}  // namespace

DialPool::DialPool(size_t workers) {
  for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) {
    workers_.emplace_back([this](std::stop_token st) { work(st); });
  }
}

DialPool::~DialPool() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins
}

DialPool& DialPool::Shared() {
  static DialPool* pool = new DialPool(4);
  return *pool;
}

void DialPool::Schedule(const void* owner, std::chrono::steady_clock::time_point due, std::function<void()> job) {
  {
    base::MutexLock lock(&mu_);
    queue_.push_back(Job{due, seq_++, owner, std::move(job)});
    std::push_heap(queue_.begin(), queue_.end(), [](const Job& a, const Job& b) { return laterJob(a, b); });
  }
  cv_.notify_all();
}

void DialPool::Cancel(const void* owner) {
  base::CondVarLock lock(&mu_);
  std::erase_if(queue_, [&](const Job& j) { return j.owner == owner; });
  std::make_heap(queue_.begin(), queue_.end(), [](const Job& a, const Job& b) { return laterJob(a, b); });
  cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return std::find(running_.begin(), running_.end(), owner) == running_.end();
  });
}

void DialPool::work(std::stop_token st) {
  auto later = [](const Job& a, const Job& b) { return laterJob(a, b); };
  base::CondVarLock lock(&mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty(); });
      continue;
    }
    const auto due = queue_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, st, due,
                     [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() && queue_.front().due < due; });
      continue;
    }
    std::pop_heap(queue_.begin(), queue_.end(), later);
    Job job = std::move(queue_.back());
    queue_.pop_back();
    running_.push_back(job.owner);
    lock.unlock();
    job.fn();
    job.fn = nullptr;  // whatever it holds goes before its owner may
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), job.owner));
    cv_.notify_all();
  }
}

// ---- PeerConn ----------------------------------------------------------------

PeerConn::PeerConn(std::string addr, std::string origin, logging::Logger logger, OnMessage onMessage,
                   base::Clock& clock, PeerConnOptions options)
    : addr_(std::move(addr)),
      origin_(std::move(origin)),
      logger_(logger.With({logging::String("peer", addr_)})),
      onMessage_(std::move(onMessage)),
      clock_(clock),
      opts_(options),
      pool_(options.pool != nullptr ? *options.pool : DialPool::Shared()),
      backoff_(options.minBackoff) {}

PeerConn::~PeerConn() { stop(); }

void PeerConn::start() {
  base::MutexLock lock(&mu_);
  if (closed_ || started_) return;
  started_ = true;
  scheduleDial(0ms);
}

bool PeerConn::connected() const {
  base::MutexLock lock(&mu_);
  return wire_ != nullptr;
}

uint64_t PeerConn::ackedThrough(uint64_t session) const {
  base::MutexLock lock(&mu_);
  return wire_ != nullptr && wire_->session == session ? wire_->acked.load() : 0;
}

void PeerConn::stop() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    if (conn_) conn_->Shutdown();
  }
  // No dial runs or waits after this; a session started before it ends
  // with the shut-down socket.
  pool_.Cancel(this);
  std::jthread session;
  {
    base::MutexLock lock(&mu_);
    session = std::move(session_);
  }
  if (session.joinable()) {
    session.request_stop();
    session.join();
  }
}

void PeerConn::scheduleDial(std::chrono::milliseconds after) {
  pool_.Schedule(this, std::chrono::steady_clock::now() + after, [this] { dial(); });
}

void PeerConn::dial() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
  }
  std::shared_ptr<TcpStream> conn;
  try {
    conn = TcpStream::Dial(addr_, opts_.dialTimeout);
  } catch (const std::exception& e) {
    dialFailures_.fetch_add(1);
    logger_.Debug("Failed to connect to peer", {logging::Err(e)});
    base::MutexLock lock(&mu_);
    if (closed_) return;
    scheduleDial(backoff_);
    backoff_ = NextBackoff(backoff_, opts_);
    return;
  }
  std::jthread previous;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;  // the socket closes with conn
    conn_ = conn;
    sessions_.fetch_add(1);
    logger_.Info("Connected to peer");
    previous = std::move(session_);  // ended: it scheduled this dial
    session_ = std::jthread([this, conn](std::stop_token st) { runSession(st, conn); });
  }
  if (previous.joinable()) previous.join();
}

Message PeerConn::heartbeat() const {
  Message hb;
  hb.Type = std::string(kTypeHeartbeat);
  hb.Origin = origin_;
  hb.Timestamp = base::UnixSeconds(clock_.Now());
  return hb;
}

int64_t PeerConn::steadyNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch()).count();
}

bool PeerConn::handshake(std::stop_token st, Wire& wire) {
  const std::string expected = opts_.expectedPeer ? opts_.expectedPeer().substr(0, kMaxChallengeName) : std::string();
  try {
    const std::string hello = EncodeHello(opts_.sharedKey, Hello::Fresh(base::UnixSeconds(clock_.Now()), expected));
    wire.stream->SetWriteDeadline(opts_.writeTimeout);
    wire.stream->WriteAll(hello.data(), hello.size());
  } catch (const std::exception& e) {
    logger_.Debug("Hello write failed", {logging::Err(e)});
    return false;
  }
  wire.stream->SetReadDeadline(opts_.handshakeTimeout);
  ChallengeResult ch = readChallenge(*wire.stream, opts_.sharedKey);
  wire.stream->SetReadDeadline(0ms);
  if (ch.status == FrameStatus::Unauthenticated) {
    framesUnauthenticated_.fetch_add(1);
    logger_.Warn("Refused peer challenge without a valid tag - closing connection", {logging::Err(ch.error)});
    return false;
  }
  if (!ch.ok()) {
    // A peer without the key (or an earlier version) sends no challenge.
    if (!st.stop_requested()) logger_.Warn("Peer sent no challenge - closing connection", {logging::Err(ch.error)});
    return false;
  }
  // A challenge under the key may still come from another edge than the
  // one dialled: this edge's own, played back to it by something on the
  // path, or another edge's. Frames tagged for either act nowhere they
  // were meant to.
  const std::string self = origin_.substr(0, kMaxChallengeName);
  if (ch.binding.receiver == self || (!expected.empty() && ch.binding.receiver != expected)) {
    challengesRefused_.fetch_add(1);
    const bool reflected = ch.binding.receiver == self;
    logger_.Warn(reflected ? "Refused peer challenge that names this edge itself - closing connection"
                           : "Refused peer challenge from another edge than this link's - closing connection",
                 {logging::String("edge", ch.binding.receiver.substr(0, 64)),
                  logging::String("expected", expected.substr(0, 64))});
    return false;
  }
  wire.binding = std::move(ch.binding);
  wire.lastAck.store(steadyNanos());
  try {
    writeFrame(wire, heartbeat());  // the first frame, which shows the key
  } catch (const std::exception& e) {
    logger_.Debug("Heartbeat write failed", {logging::Err(e)});
    return false;
  }
  return true;
}

void PeerConn::readUntilEnd(std::stop_token st, Wire& wire) {
  TcpStream& conn = *wire.stream;
  if (!opts_.sharedKey.empty()) {
    // Keyed, the receiver writes only its acknowledgements after its
    // challenge, each of a frame given to the wire and later than the last.
    std::string ack(kAckSize, '\0');
    while (true) {
      try {
        conn.ReadExact(ack.data(), ack.size());
      } catch (const std::exception& e) {
        if (!st.stop_requested()) logger_.Debug("Read from peer failed", {logging::Err(e)});
        return;
      }
      const auto seq = DecodeAck(wire.binding, ack);
      if (!seq || *seq <= wire.acked.load() || *seq > wire.sent.load()) {
        framesUnauthenticated_.fetch_add(1);
        logger_.Warn("Refused peer acknowledgement without a valid tag - closing connection",
                     {logging::Err(seq ? "not of a frame written and not yet acknowledged" : "tag does not match")});
        return;
      }
      wire.acked.store(*seq);
      wire.lastAck.store(steadyNanos());
      if (opts_.onAck) {
        logging::CarryOn(logger_, logging::Level::Error, "Peer acknowledgement handler failed",
                         [&] { opts_.onAck(wire.session, *seq); });
      }
    }
  }
  while (true) {
    FrameResult frame = readMessage(conn);
    if (!frame.ok()) {
      if (!st.stop_requested()) logger_.Debug("Read from peer failed", {logging::Err(frame.error)});
      return;
    }
    const Message& m = frame.message;
    if (m.Type == kTypeHeartbeat) continue;
    if (!onMessage_) continue;
    logging::CarryOn(logger_, logging::Level::Error, "Peer message handler failed", [&] { onMessage_(m); },
                     {logging::String("type", m.Type.substr(0, 64))});
  }
}

void PeerConn::runSession(std::stop_token st, const std::shared_ptr<TcpStream>& conn) {
  const auto began = clock_.SteadyNow();
  auto wire = std::make_shared<Wire>();
  wire->stream = conn;
  wire->session = sessions_.load();
  if (opts_.sharedKey.empty() || handshake(st, *wire)) {
    {
      base::MutexLock lock(&mu_);
      if (!closed_) wire_ = wire;
    }
    if (opts_.onSession) {
      logging::CarryOn(logger_, logging::Level::Error, "Peer session handler failed",
                       [&] { opts_.onSession(wire->session); });
    }
    std::jthread heartbeat([this, wire](std::stop_token hst) { heartbeatLoop(hst, wire); });
    readUntilEnd(st, *wire);
    conn->Shutdown();
    heartbeat.request_stop();
    heartbeat.join();
  }
  conn->Shutdown();
  if (wire->binding.keyed()) {
    // Frames the receiver did not take on this session, if any, say why
    // the link went (a refused frame closes the connection at once).
    logger_.Info("Disconnected from peer",
                 {logging::Int("unacknowledged", static_cast<int64_t>(wire->sent.load() - wire->acked.load()))});
  } else {
    logger_.Info("Disconnected from peer");
  }

  base::MutexLock lock(&mu_);
  conn_.reset();
  wire_.reset();
  if (closed_) return;
  // Nothing of this task touches the link after the next dial is queued
  // but its own end: that dial joins it.
  if (auto wait = PauseAfterSession(backoff_, clock_.SteadyNow() - began, opts_)) {
    scheduleDial(*wait);
    backoff_ = NextBackoff(backoff_, opts_);
  } else {
    backoff_ = opts_.minBackoff;
    scheduleDial(0ms);
  }
}

uint64_t PeerConn::writeFrame(Wire& wire, const Message& m) {
  std::lock_guard lock(wire.writeMu);
  const uint64_t seq = wire.sent.load() + 1;
  const std::string frame = EncodeFrame(m, wire.binding, seq);  // throws before a byte is written
  // Its number is known before its bytes go: the acknowledgement may come
  // back before the write returns.
  wire.sent.store(seq);
  wire.stream->SetWriteDeadline(opts_.writeTimeout);
  try {
    wire.stream->WriteAll(frame.data(), 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write length", e);
  }
  try {
    wire.stream->WriteAll(frame.data() + 4, frame.size() - 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write payload", e);
  }
  return wire.binding.keyed() ? seq : 0;
}

void PeerConn::heartbeatLoop(std::stop_token st, const std::shared_ptr<Wire>& wire) {
  const auto ackTimeout = opts_.ackTimeout.count() > 0 ? opts_.ackTimeout : 2 * opts_.heartbeatInterval;
  const int64_t ackLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(ackTimeout).count();
  while (base::SleepFor(st, opts_.heartbeatInterval)) {
    if (wire->binding.keyed() && steadyNanos() - wire->lastAck.load() > ackLimit) {
      // The frames go somewhere that does not take them: another edge, or
      // nowhere. A new session finds the peer again.
      unacknowledged_.fetch_add(1);
      logger_.Warn(
          "Peer link frames not acknowledged - dialling again",
          {logging::Int("unacknowledged", static_cast<int64_t>(wire->sent.load() - wire->acked.load())),
           logging::Int("waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ackTimeout).count())});
      wire->stream->Shutdown();
      return;
    }
    try {
      writeFrame(*wire, heartbeat());
    } catch (const std::exception& e) {
      logger_.Debug("Heartbeat write failed", {logging::Err(e)});
      wire->stream->Shutdown();  // the session's read fails and ends it
      return;
    }
  }
}

Sent PeerConn::send(const Message& m) {
  std::shared_ptr<Wire> wire;
  {
    base::MutexLock lock(&mu_);
    wire = wire_;
  }
  if (!wire) throw base::Error("not connected to " + addr_);
  return Sent{wire->session, writeFrame(*wire, m)};
}

}  // namespace torvane::peer
