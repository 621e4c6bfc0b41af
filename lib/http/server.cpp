#include "http/server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <deque>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/periodic.h"
#include "base/text.h"

namespace http {

std::string UnmapAddress(const std::string& addr) {
  static constexpr std::string_view kMapped = "::ffff:";
  if (addr.size() > kMapped.size() && addr.compare(0, kMapped.size(), kMapped) == 0 &&
      addr.find('.') != std::string::npos) {
    return addr.substr(kMapped.size());
  }
  return addr;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// Where a connection's current request stands.
enum class Phase {
  Head,        // waiting for (the rest of) a request head
  Body,        // head read; reading the body
  Dispatched,  // with a handler worker; the connection is suspended
  Refused,     // answered by the transport before the body; never dispatched
};

// The request a connection is serving; one at a time per connection.
struct Exchange {
  bool started = false;  // the head was complete and counted as active
  ServerRequest req;
  ServerResponse res;
  size_t bodyLimit = 0;  // the declared length, else MaxBodyBytes
  size_t charged = 0;    // body buffer bytes counted against MaxBufferedBodyBytes
  std::atomic<bool> answered{false};
};

// One accepted socket, from the transport's connect notice to its close
// notice. fd, address and port never change; phase and headDeadline are
// guarded by the transport's connection lock; the rest belongs to the
// event thread of the connection, or to the worker while the request is
// dispatched.
struct Conn {
  MHD_Connection* mhd = nullptr;
  int fd = -1;
  std::string addr;
  int port = 0;
  Phase phase = Phase::Head;
  SteadyClock::time_point headDeadline = kNoDeadline;
  std::string target;  // raw request target of the current request
  // Suspended for a worker and not yet back on the event loop. Only the
  // event thread reads and writes it.
  bool suspended = false;
  Exchange ex;
};

std::string peerText(const sockaddr* sa, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  return UnmapAddress(buf);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Writes a whole refusal on the socket itself and ends the sending side.
// Used while a body is being received, when the transport takes no answer:
// the connection is closed right after, without reading the rest.
void refuseOnSocket(int fd, int status, std::string_view text, const HeaderList& headers) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
  msg += "\r\n";
  msg += text;
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

struct HeaderTally {
  std::vector<std::pair<std::string, std::string>>* out;
  size_t bytes = 0;
  size_t count = 0;
  size_t maxCount = 0;
  size_t maxBytes = 0;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  auto* t = static_cast<HeaderTally*>(cls);
  ++t->count;
  t->bytes += keySize + valueSize + 4;  // "name: value\r\n"
  if (t->count > t->maxCount || t->bytes > t->maxBytes) return MHD_NO;
  t->out->emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

// A refusal of a request head that could be read more than one way. The
// transport reads every head first and decides from it where the body
// ends; this check refuses every head on which the transport and another
// reader of it (a proxy in front of this server) could disagree, so that
// no byte of one request is ever taken as a request of its own.
struct HeadFault {
  int status = 0;  // 0: the head is sound
  std::string_view text;
  bool framing = false;  // about where the body ends (RFC 9112 section 6)
};

// Optional white space (RFC 9110 section 5.6.3): space and tab only.
constexpr std::string_view kOWS = " \t";

// A field value holds no control character but tab (RFC 9110 section
// 5.5); the transport has already taken the white space before it off.
bool validFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A Host value is an authority without user information (RFC 9110
// section 7.2): host name, IPv4 or bracketed IPv6 address, and a port.
bool validHost(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Calls f with each element of the comma-separated lists of every header
// of that name, without the optional white space around it, empty ones
// included.
template <class F>
void forEachListElement(const HeaderList& headers, std::string_view name, F&& f) {
  for (const auto& [k, v] : headers) {
    if (!base::EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      f(base::TrimChars(rest.substr(0, comma), kOWS));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Where the body ends. The transport takes the first Content-Length line
// (it refuses one that is not all digits itself) and reads a body as
// chunked only when the one Transfer-Encoding line says exactly "chunked":
// any other spelling of that header (an empty list, stray commas, white
// space after the coding) it reads as a body that runs to the close of the
// connection. So every other form is refused here, before any body byte
// is read.
HeadFault checkFraming(const HeaderList& headers) {
  bool lengthGiven = false, lengthInvalid = false, lengthsDiffer = false;
  uint64_t length = 0;
  forEachListElement(headers, "Content-Length", [&](std::string_view v) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || v.front() == '+' || v.front() == '-') {
      lengthInvalid = true;
      return;
    }
    if (lengthGiven && n != length) lengthsDiffer = true;
    lengthGiven = true;
    length = n;
  });
  // Only chunked is known; it may be applied once, as the final coding.
  size_t codingLines = 0;
  std::string_view codingLine;
  for (const auto& [k, v] : headers) {
    if (!base::EqualFold(k, "Transfer-Encoding")) continue;
    ++codingLines;
    codingLine = v;
  }
  bool chunked = false, unknownCoding = false, chunkedTwice = false;
  forEachListElement(headers, "Transfer-Encoding", [&](std::string_view coding) {
    if (coding.empty()) return;
    if (!base::EqualFold(coding, "chunked"))
      unknownCoding = true;
    else if (chunked)
      chunkedTwice = true;
    chunked = true;
  });
  if (lengthInvalid) return {400, "invalid Content-Length", true};
  if (lengthsDiffer) return {400, "conflicting Content-Length values", true};
  if (codingLines > 0 && lengthGiven) return {400, "Content-Length and Transfer-Encoding together", true};
  if (unknownCoding) return {501, "transfer coding not supported", true};
  if (chunkedTwice) return {400, "chunked applied more than once", true};
  if (codingLines > 0 && !(codingLines == 1 && base::EqualFold(codingLine, "chunked")))
    return {400, "invalid Transfer-Encoding", true};
  return {};
}

// The path and query of a request target (RFC 9112 section 3.2): the
// origin form as it is, the absolute form ("http://host/path?query")
// without its scheme and authority, "*" of OPTIONS as it is; nullopt for
// any other target.
std::optional<std::string_view> targetPath(std::string_view method, std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f || c == '#') return std::nullopt;
  }
  if (!target.empty() && target.front() == '/') return target;
  if (target == "*") return method == "OPTIONS" ? std::optional(target) : std::nullopt;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !base::EqualFold(target.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !validHost(authority)) return std::nullopt;
    if (end == std::string_view::npos) return std::string_view("/");
    return rest.substr(end);
  }
  return std::nullopt;
}

// Header names are tokens: a name with white space before its colon
// ("Content-Length : 5") is no Content-Length to the transport but could
// be one to another reader (RFC 9112 section 5.1). An HTTP/1.1 request has
// exactly one Host line, an HTTP/1.0 one at most (RFC 9112 section 3.2).
HeadFault checkHeaders(std::string_view version, const HeaderList& headers) {
  size_t hosts = 0;
  std::string_view host;
  for (const auto& [k, v] : headers) {
    if (!base::IsHTTPToken(k)) return {400, "invalid header name"};
    if (!validFieldValue(v)) return {400, "invalid header value"};
    if (base::EqualFold(k, "Host")) {
      ++hosts;
      host = v;
    }
  }
  if (hosts > 1) return {400, "more than one Host header"};
  if (hosts == 1 && !validHost(base::TrimChars(host, kOWS))) return {400, "invalid Host header"};
  if (hosts == 0 && version != MHD_HTTP_VERSION_1_0) return {400, "missing Host header"};
  return checkFraming(headers);
}

std::optional<uint64_t> contentLength(MHD_Connection* c) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

void deleteString(void* p) { delete static_cast<std::string*>(p); }

// Fixed pool of handler workers over one queue. The queue needs no bound
// of its own: a connection has at most one request in it.
class WorkerPool {
 public:
  WorkerPool(size_t threads, std::function<void(Conn*)> run) : run_(std::move(run)) {
    threads = std::max<size_t>(threads, 1);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this](std::stop_token st) { loop(st); });
  }
  ~WorkerPool() { Stop(); }

  void Post(Conn* c) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(c);
    }
    cv_.notify_one();
  }

  // Ends the workers once the queue is empty.
  void Stop() {
    for (auto& w : workers_) w.request_stop();
    cv_.notify_all();
    workers_.clear();
  }

 private:
  void loop(std::stop_token st) {
    while (true) {
      Conn* c = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;
        c = queue_.front();
        queue_.pop_front();
      }
      run_(c);
    }
  }

  std::function<void(Conn*)> run_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Conn*> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace

// ---- transport ------------------------------------------------------------------

class Server::Transport {
 public:
  Transport(const Router& router, const ServerOptions& options)
      : router_(router), opts_(options), pool_(options.Threads, [this](Conn* c) { serve(c); }) {}

  ~Transport() {
    if (daemon_) Finish();
  }

  // Starts the event loops on a bound, listening socket; false when the
  // transport cannot start.
  bool Start(int listenFd) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    auto timeout = static_cast<unsigned>(std::max<int64_t>(opts_.ReadTimeout.count(), 0));
    daemon_ = MHD_start_daemon(
        flags, 0, &Transport::onAccept, this, &Transport::onAccess, this,                               //
        MHD_OPTION_LISTEN_SOCKET, listenFd,                                                             //
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max<size_t>(opts_.EventThreads, 1)),    //
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(std::max<size_t>(opts_.MaxConnections, 1)),  //
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(opts_.MaxConnectionsPerAddress),      //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, opts_.ConnectionMemoryLimit,                                //
        MHD_OPTION_CONNECTION_TIMEOUT, timeout,                                                         //
        MHD_OPTION_NOTIFY_CONNECTION, &Transport::onConnection, this,                                   //
        MHD_OPTION_NOTIFY_COMPLETED, &Transport::onCompleted, this,                                     //
        MHD_OPTION_URI_LOG_CALLBACK, &Transport::onRequestLine, this,                                   //
        MHD_OPTION_END);
    if (!daemon_) return false;
    auto tick = std::clamp<std::chrono::milliseconds>(opts_.HeadTimeout / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(250));
    reaper_ = std::jthread([this, tick](std::stop_token st) { reap(st, tick); });
    return true;
  }

  // Stops accepting, closes every connection whose request has not reached
  // a handler, and answers later heads with 503.
  //
  // The listener is not quiesced: with a pool of epoll loops the library's
  // quiesce races each loop for the removal of the listening socket from
  // its epoll set and aborts the process when it loses. Instead a
  // connection accepted from now on is closed at once (onAccept), and the
  // listening socket is closed by MHD_stop_daemon.
  void BeginStop() {
    if (stopping_.exchange(true)) return;
    std::lock_guard lock(connMu_);
    for (Conn* c : conns_) {
      if (c->phase != Phase::Dispatched) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->headDeadline = kNoDeadline;
      }
    }
  }

  // True once no request is with a handler or being read.
  bool WaitDrained(SteadyClock::time_point until) {
    std::unique_lock lock(activeMu_);
    return activeCv_.wait_until(lock, until, [this] { return active_ == 0; });
  }

  // Every request has been answered once drained, so no connection is
  // suspended any more (one with a handler is suspended until its answer),
  // as MHD_stop_daemon requires. The daemon closes the listening socket.
  void Finish() {
    WaitDrained(kNoDeadline);
    reaper_ = {};
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    pool_.Stop();
  }

  ServerCounters Counters() const {
    ServerCounters c;
    c.HeadTimeouts = headTimeouts_.load();
    c.HeaderRefusals = headerRefusals_.load();
    c.BodyRefusals = bodyRefusals_.load();
    c.BusyRefusals = busyRefusals_.load();
    c.FramingRefusals = framingRefusals_.load();
    c.HeadRefusals = headRefusals_.load();
    c.BodyBytesBuffered = buffered_.load();
    return c;
  }

 private:
  static Conn* connOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  // ---- connection life

  static MHD_Result onAccept(void* cls, const sockaddr*, socklen_t) {
    return static_cast<Transport*>(cls)->stopping_.load() ? MHD_NO : MHD_YES;
  }

  static void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Transport*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Without its state (out of memory) a connection's requests are
      // refused: connOf finds nothing.
      std::unique_ptr<Conn> conn;
      try {
        conn = std::make_unique<Conn>();
        conn->mhd = c;
        if (const auto* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) conn->fd = fd->connect_fd;
        if (const auto* a = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
          conn->addr = peerText(a->client_addr, conn->port);
        std::lock_guard lock(self->connMu_);
        conn->headDeadline = SteadyClock::now() + self->opts_.HeadTimeout;
        self->conns_.insert(conn.get());
        // Accepted before the stop began, but not in the set BeginStop
        // closed: closed here instead (BeginStop sets stopping_ before it
        // takes the lock).
        if (self->stopping_.load()) {
          ::shutdown(conn->fd, SHUT_RDWR);
          conn->headDeadline = kNoDeadline;
        }
      } catch (const std::exception&) {
        return;
      }
      *socketContext = conn.release();
      return;
    }
    auto* conn = static_cast<Conn*>(*socketContext);
    if (!conn) return;
    self->finishRequest(*conn, true);
    {
      // The socket is still open here; once it is out of the set no one
      // else touches its descriptor.
      std::lock_guard lock(self->connMu_);
      self->conns_.erase(conn);
    }
    delete conn;
    *socketContext = nullptr;
  }

  static void* onRequestLine(void*, const char* uri, MHD_Connection* c) {
    Conn* conn = connOf(c);
    if (!conn) return nullptr;
    conn->target.clear();
    try {
      conn->target = uri ? uri : "";
    } catch (const std::exception&) {
      // Without the raw target the decoded path of the transport is used.
    }
    return nullptr;
  }

  static void onCompleted(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
    auto* self = static_cast<Transport*>(cls);
    if (Conn* conn = connOf(c)) self->finishRequest(*conn, false);
  }

  // Ends the current request of a connection (answered, refused or cut
  // off): frees its body, and the next head's deadline starts.
  //
  // A request the library reports ended while its connection is suspended
  // for a worker (as it may when the client has closed meanwhile) is still
  // the worker's, and the connection stays suspended until the worker
  // resumes it: such a request is ended by the close notice, which comes
  // after the resume, and counts as active until then, so the stop waits
  // for it (the library must not be stopped with a suspended connection).
  void finishRequest(Conn& conn, bool closed) {
    if (!conn.ex.started) return;
    if (conn.suspended && !closed) return;
    conn.suspended = false;
    freeBody(conn.ex.req.Body);
    release(conn.ex);
    conn.ex.req = {};
    conn.ex.res = {};
    conn.ex.started = false;
    conn.ex.answered.store(false);
    {
      std::lock_guard lock(connMu_);
      conn.phase = Phase::Head;
      conn.headDeadline = SteadyClock::now() + opts_.HeadTimeout;
    }
    std::lock_guard lock(activeMu_);
    if (--active_ == 0) activeCv_.notify_all();
  }

  // ---- requests

  // Nothing may unwind into the transport: a failure here (out of memory)
  // ends the connection.
  static MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                             const char* data, size_t* dataSize, void**) {
    try {
      return static_cast<Transport*>(cls)->step(c, url, method, version, data, dataSize);
    } catch (const std::exception&) {
      return MHD_NO;
    }
  }

  MHD_Result step(MHD_Connection* c, const char* url, const char* method, const char* version, const char* data,
                  size_t* dataSize) {
    Conn* conn = connOf(c);
    if (!conn) return MHD_NO;
    Exchange& ex = conn->ex;
    if (!ex.started) return beginRequest(*conn, url, method, version ? version : "");
    Phase phase;
    {
      std::lock_guard lock(connMu_);
      phase = conn->phase;
    }
    if (phase == Phase::Refused) {
      // The refusal is queued; the library may still hand over body bytes
      // or end the request, which must not reach a handler.
      *dataSize = 0;
      return MHD_YES;
    }
    if (*dataSize > 0) {
      size_t n = *dataSize;
      *dataSize = 0;
      return takeBody(*conn, data, n);
    }
    if (phase != Phase::Dispatched) return dispatch(*conn);
    if (!ex.answered.load(std::memory_order_acquire)) return MHD_YES;
    conn->suspended = false;  // resumed: back on the event loop
    return answer(*conn);
  }

  MHD_Result beginRequest(Conn& conn, const char* url, const char* method, std::string_view version) {
    Exchange& ex = conn.ex;
    ex.started = true;
    {
      std::lock_guard lock(activeMu_);
      ++active_;
    }
    {
      std::lock_guard lock(connMu_);
      conn.phase = Phase::Body;
      conn.headDeadline = kNoDeadline;
    }
    if (stopping_.load()) {
      ++busyRefusals_;
      return refuse(conn, 503, "server shutting down");
    }
    ServerRequest& req = ex.req;
    req.Method = method ? method : "";
    req.RemoteAddr = conn.addr;
    req.RemotePort = conn.port;

    HeaderTally tally{&req.Header};
    tally.maxCount = opts_.MaxHeaderCount;
    tally.bytes = req.Method.size() + conn.target.size() + 12;  // request line
    tally.maxBytes = opts_.MaxHeaderBytes;
    MHD_get_connection_values_n(conn.mhd, MHD_HEADER_KIND, collectHeader, &tally);
    if (tally.count > tally.maxCount || tally.bytes > tally.maxBytes) {
      ++headerRefusals_;
      return refuse(conn, 431, "request header too large");
    }
    std::string_view target = conn.target;
    if (target.empty() && url) target = url;
    auto path = targetPath(req.Method, target);
    if (!path) {
      ++headRefusals_;
      return refuse(conn, 400, "invalid request target");
    }
    if (auto fault = checkHeaders(version, req.Header); fault.status != 0) {
      ++(fault.framing ? framingRefusals_ : headRefusals_);
      return refuse(conn, fault.status, fault.text);
    }
    size_t q = path->find('?');
    req.Path = URLDecode(path->substr(0, q), false);
    if (q != std::string_view::npos) req.RawQuery = std::string(path->substr(q + 1));
    if (auto length = contentLength(conn.mhd)) {
      if (*length > opts_.MaxBodyBytes) {
        ++bodyRefusals_;
        return refuse(conn, 413, "request body too large");
      }
      ex.bodyLimit = static_cast<size_t>(*length);
    } else {
      ex.bodyLimit = opts_.MaxBodyBytes;
    }
    return MHD_YES;
  }

  // The buffer grows with the bytes received (doubling, up to the declared
  // length), and what it holds is what counts against the shared budget.
  MHD_Result takeBody(Conn& conn, const char* data, size_t n) {
    Exchange& ex = conn.ex;
    std::string& body = ex.req.Body;
    size_t need = body.size() + n;
    if (need > opts_.MaxBodyBytes) {
      ++bodyRefusals_;
      refuseOnSocket(conn.fd, 413, "request body too large", opts_.AnswerHeaders);
      return MHD_NO;
    }
    if (need > body.capacity()) {
      size_t cap = ex.bodyLimit >= need ? ex.bodyLimit : opts_.MaxBodyBytes;
      size_t grown = std::min(std::max({need, body.capacity() * 2, size_t{16} << 10}), cap);
      if (grown > ex.charged && !charge(grown - ex.charged)) {
        ++busyRefusals_;
        refuseOnSocket(conn.fd, 503, "server busy", opts_.AnswerHeaders);
        return MHD_NO;
      }
      body.reserve(grown);
      ex.charged = std::max(ex.charged, grown);
    }
    body.append(data, n);
    return MHD_YES;
  }

  MHD_Result dispatch(Conn& conn) {
    {
      std::lock_guard lock(connMu_);
      conn.phase = Phase::Dispatched;
    }
    if (answersInline(conn.ex.req)) {
      // On the event loop itself: no hand-over to a worker and back.
      handle(conn.ex);
      conn.ex.answered.store(true, std::memory_order_release);
      return answer(conn);
    }
    conn.suspended = true;
    MHD_suspend_connection(conn.mhd);
    pool_.Post(&conn);
    return MHD_YES;
  }

  bool answersInline(const ServerRequest& req) const {
    if (req.Method != "GET" && req.Method != "HEAD") return false;
    if (!req.Body.empty()) return false;
    return std::find(opts_.InlinePaths.begin(), opts_.InlinePaths.end(), req.Path) != opts_.InlinePaths.end();
  }

  // Runs the router on a request and frees its body.
  void handle(Exchange& ex) {
    try {
      router_.Serve(ex.req, ex.res);
    } catch (const std::exception&) {
      internalError(ex.res);
    } catch (...) {
      internalError(ex.res);
    }
    freeBody(ex.req.Body);
    release(ex);
  }

  // On a handler worker.
  void serve(Conn* conn) {
    Exchange& ex = conn->ex;
    handle(ex);
    ex.answered.store(true, std::memory_order_release);
    MHD_resume_connection(conn->mhd);
  }

  void internalError(ServerResponse& res) const {
    res = {};
    res.Status = 500;
    res.Header = {{"Content-Type", "text/plain"}};
    res.Header.insert(res.Header.end(), opts_.AnswerHeaders.begin(), opts_.AnswerHeaders.end());
    res.Body = "Internal Server Error";
  }

  MHD_Result answer(Conn& conn) {
    ServerResponse& res = conn.ex.res;
    auto* body = new std::string(std::move(res.Body));
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), deleteString, body);
    if (!r) {
      delete body;
      return MHD_NO;
    }
    // The transport refuses header values with line breaks and the headers
    // it writes itself (Content-Length); those are left out.
    for (const auto& [k, v] : res.Header) (void)MHD_add_response_header(r, k.c_str(), v.c_str());
    if (stopping_.load()) (void)MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ok = MHD_queue_response(conn.mhd, static_cast<unsigned>(res.Status), r);
    MHD_destroy_response(r);
    return ok;
  }

  // Answers before the body is read; the transport closes the connection
  // after the answer instead of reading on.
  MHD_Result refuse(Conn& conn, int status, std::string_view text) {
    {
      std::lock_guard lock(connMu_);
      conn.phase = Phase::Refused;
    }
    auto* body = new std::string(text);
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), deleteString, body);
    if (!r) {
      delete body;
      return MHD_NO;
    }
    (void)MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    (void)MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto& [k, v] : opts_.AnswerHeaders) (void)MHD_add_response_header(r, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(conn.mhd, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return ok;
  }

  // ---- body memory

  bool charge(size_t n) {
    size_t cur = buffered_.load();
    do {
      if (cur + n > opts_.MaxBufferedBodyBytes) return false;
    } while (!buffered_.compare_exchange_weak(cur, cur + n));
    return true;
  }

  // A large freed buffer would otherwise stay with the allocator, which
  // keeps freed memory of that size for reuse: give it back to the system
  // (at most every 100 ms, as that walks the allocator's free lists).
  void freeBody(std::string& body) {
    size_t size = body.capacity();
    std::string().swap(body);
    if (size < (1u << 20)) return;
    auto now = SteadyClock::now().time_since_epoch().count();
    auto last = lastTrim_.load();
    if (now - last < std::chrono::nanoseconds(std::chrono::milliseconds(100)).count()) return;
    if (lastTrim_.compare_exchange_strong(last, now)) ::malloc_trim(0);
  }

  void release(Exchange& ex) {
    if (ex.charged == 0) return;
    buffered_.fetch_sub(ex.charged);
    ex.charged = 0;
  }

  // ---- head deadline

  void reap(std::stop_token st, std::chrono::milliseconds tick) {
    do {
      {
        auto now = SteadyClock::now();
        std::lock_guard lock(connMu_);
        for (Conn* c : conns_) {
          if (c->headDeadline <= now) {
            // Counted before the close, so a client that has seen its
            // connection end finds it counted. The event loop sees the
            // socket end and closes the connection.
            ++headTimeouts_;
            c->headDeadline = kNoDeadline;
            ::shutdown(c->fd, SHUT_RDWR);
          }
        }
      }
    } while (base::SleepFor(st, tick));
  }

  const Router& router_;
  ServerOptions opts_;
  WorkerPool pool_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> buffered_{0};
  std::atomic<int64_t> lastTrim_{0};

  std::mutex connMu_;
  std::unordered_set<Conn*> conns_;

  std::mutex activeMu_;
  std::condition_variable activeCv_;
  size_t active_ = 0;

  std::atomic<uint64_t> headTimeouts_{0}, headerRefusals_{0}, bodyRefusals_{0}, busyRefusals_{0}, framingRefusals_{0},
      headRefusals_{0};
  std::jthread reaper_;
};

// ---- listener ------------------------------------------------------------------

namespace {

// A bound, listening, non-blocking socket, or -errno.
int openListener(const ServerOptions& o, int& port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dualStack = false;
  auto any6 = [&] {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  };
  auto any4 = [&] {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  };
  std::string host = o.Host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    any6();
    dualStack = true;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -EADDRNOTAVAIL;
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = static_cast<socklen_t>(res->ai_addrlen);
    ::freeaddrinfo(res);
    dualStack = ss.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && o.Host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    ss = {};
    any4();
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return -errno;
  uint16_t p = static_cast<uint16_t>(o.Port);
  if (ss.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
  // Reuse after TIME_WAIT only: no SO_REUSEPORT, so a second listener on
  // the same port fails instead of sharing it.
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  // Accepted sockets inherit it: small answers do not wait for the peer's
  // delayed ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace

// ---- server ------------------------------------------------------------------------

Server::Server(const Router& router, ServerOptions options) : router_(router), options_(std::move(options)) {}

Server::~Server() = default;

Listener Listener::Open(const ServerOptions& options) {
  int port = 0;
  int fd = openListener(options, port);
  if (fd < 0) {
    throw base::Error("listen tcp " + options.Host + ":" + std::to_string(options.Port) + ": " + base::ErrnoText(-fd),
                      -fd);
  }
  Listener l;
  l.fd_ = fd;
  l.port_ = port;
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

void Server::ListenAndServe() {
  Listener listener;
  try {
    listener = Listener::Open(options_);
  } catch (...) {
    {
      base::MutexLock lock(&mu_);
      bindFailed_ = true;
      done_ = true;
    }
    wake();
    throw;
  }
  Serve(std::move(listener));
}

void Server::Serve(Listener listener) {
  auto fail = [&](const std::string& cause) {
    {
      base::MutexLock lock(&mu_);
      bindFailed_ = true;
      done_ = true;
    }
    wake();
    throw base::Error("listen tcp " + options_.Host + ":" + std::to_string(options_.Port) + ": " + cause);
  };
  const int port = listener.port_;
  auto transport = std::make_unique<Transport>(router_, options_);
  if (!transport->Start(listener.fd_)) fail("cannot start the HTTP transport");
  listener.fd_ = -1;  // the transport's now
  Transport* t = transport.get();
  {
    base::MutexLock lock(&mu_);
    impl_ = std::move(transport);
    boundPort_ = port;
    serving_ = true;
    if (stopRequested_) t->BeginStop();
  }
  wake();
  {
    std::unique_lock wl(wakeMu_);
    cv_.wait(wl, [this] {
      base::MutexLock lock(&mu_);
      return stopRequested_;
    });
  }
  t->Finish();
  {
    base::MutexLock lock(&mu_);
    done_ = true;
  }
  wake();
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = SteadyClock::now() + deadline;
  Transport* t = nullptr;
  {
    base::MutexLock lock(&mu_);
    // Noted even before the listener exists, so a ListenAndServe that is
    // about to bind returns instead of serving on.
    stopRequested_ = true;
    if (serving_ && !done_) {
      t = impl_.get();
      t->BeginStop();
    }
  }
  wake();
  if (t == nullptr) return;
  if (!t->WaitDrained(until)) throw base::Error("context deadline exceeded");
  std::unique_lock wl(wakeMu_);
  if (!cv_.wait_until(wl, until, [this] {
        base::MutexLock lock(&mu_);
        return done_;
      })) {
    throw base::Error("context deadline exceeded");
  }
}

void Server::wake() const {
  {
    std::lock_guard wl(wakeMu_);
    cv_.notify_all();
  }
}

int Server::BoundPort() const {
  base::MutexLock lock(&mu_);
  return boundPort_;
}

bool Server::WaitBound(std::chrono::milliseconds timeout) const {
  {
    std::unique_lock wl(wakeMu_);
    cv_.wait_for(wl, timeout, [this] {
      base::MutexLock lock(&mu_);
      return serving_ || bindFailed_ || done_;
    });
  }
  base::MutexLock lock(&mu_);
  return serving_;
}

ServerCounters Server::Counters() const {
  base::MutexLock lock(&mu_);
  return impl_ ? impl_->Counters() : ServerCounters{};
}

}  // namespace http
