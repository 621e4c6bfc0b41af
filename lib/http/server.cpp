#include "http/server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <cstring>
#include <functional>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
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

struct Link;

// One accepted socket, from the transport's connect notice to its close
// notice. fd, address and port never change; phase and headDeadline are
// guarded by the transport's connection lock; the rest belongs to the
// event thread of the connection, or to the worker while the request is
// dispatched.
struct Conn {
  MHD_Connection* mhd = nullptr;
  int fd = -1;  // the transport's end of the pair from the relay
  std::shared_ptr<Link> link;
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
    case 505:
      return "HTTP Version Not Supported";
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
// relay reads every head first and decides from it where the body ends;
// this check refuses every head on which this server and another reader
// of it (a proxy in front of this server) could disagree, so that no byte
// of one request is ever taken as a request of its own. The relay and the
// transport's head callback both run it, on the same fields.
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

// A Content-Length value (RFC 9110 section 8.6): digits only; one past
// what 64 bits hold is read as the largest length, which no body cap admits.
std::optional<uint64_t> parseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + d;
  }
  return n;
}

// The length of a Content-Length line checkFraming has admitted: its first
// element (any others are equal to it).
uint64_t declaredLength(std::string_view v) {
  return parseLength(base::TrimChars(v.substr(0, v.find(',')), kOWS)).value_or(0);
}

// Where the body ends (RFC 9112 section 6.3): one length, however often
// it is repeated, or a single Transfer-Encoding line of exactly "chunked"
// (white space around a value is no part of it). Every other form (an
// empty list, stray commas, a length beside a coding) is one that readers
// take differently, and is refused here before any body byte is read.
HeadFault checkFraming(const HeaderList& headers) {
  bool lengthGiven = false, lengthInvalid = false, lengthsDiffer = false;
  uint64_t length = 0;
  forEachListElement(headers, "Content-Length", [&](std::string_view v) {
    auto n = parseLength(v);
    if (!n) {
      lengthInvalid = true;
      return;
    }
    if (lengthGiven && *n != length) lengthsDiffer = true;
    lengthGiven = true;
    length = *n;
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
// ("Content-Length : 5") is no Content-Length to one reader but could be
// one to another (RFC 9112 section 5.1). An HTTP/1.1 request has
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
  return parseLength(base::TrimChars(s, kOWS));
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

// ---- request stream reader -------------------------------------------------------

// A refusal by the reader, and which counter it belongs to.
enum class FaultKind { Head, Framing, Header, Body };

struct StreamFault {
  int status = 0;
  std::string_view text;
  FaultKind kind = FaultKind::Head;
};

// Reads the request stream of one connection the way the transport then
// reads what it is given: every head is parsed, checked and written out
// again in one plain form (one space after each colon, no white space
// around a value, one Content-Length, "Transfer-Encoding: chunked"), and
// each body is delimited here, so the transport never sees a byte this
// reader could take otherwise. A chunked body is passed on without its
// chunk extensions and trailer fields, which nothing here reads.
class RequestReader {
 public:
  struct Limits {
    size_t maxHeaderBytes = 0;
    size_t maxHeaderCount = 0;
    size_t maxBodyBytes = 0;
  };
  explicit RequestReader(Limits limits) : lim_(limits) {}

  // Moves what can be read of `in` (from `pos`) to `out`. Returns false
  // with the fault set when the stream cannot be read on; the bytes of
  // the request at fault are never passed on.
  bool Read(const std::string& in, size_t& pos, std::string& out, StreamFault& fault) {
    while (pos < in.size()) {
      size_t before = pos;
      bool ok = true;
      switch (state_) {
        case State::Head:
          ok = readHead(in, pos, out, fault);
          break;
        case State::Length: {
          size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - pos));
          out.append(in, pos, n);
          pos += n;
          left_ -= n;
          if (left_ == 0) state_ = State::Head;
          break;
        }
        case State::ChunkSize:
          ok = readChunkSize(in, pos, out, fault);
          break;
        case State::ChunkData: {
          size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - pos));
          out.append(in, pos, n);
          pos += n;
          left_ -= n;
          if (left_ == 0) state_ = State::ChunkEnd;
          break;
        }
        case State::ChunkEnd:
          if (in.size() - pos < 2) return true;
          if (in.compare(pos, 2, "\r\n") != 0) {
            fault = {400, "invalid chunk", FaultKind::Framing};
            return false;
          }
          pos += 2;
          out += "\r\n";
          state_ = State::ChunkSize;
          break;
        case State::Trailer:
          ok = readTrailer(in, pos, out, fault);
          break;
      }
      if (!ok) return false;
      if (pos == before) return true;  // needs more bytes
    }
    return true;
  }

  // Requests whose head has been passed on.
  uint64_t Heads() const { return heads_; }
  // Between requests: no byte of a request is pending.
  bool Idle() const { return state_ == State::Head; }

 private:
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer };

  // A chunk-size line with its extensions, and a trailer line, are at most
  // this long.
  static constexpr size_t kMaxChunkLine = 4096;

  // The next line of `in` from `pos` without its CRLF; nullopt while it
  // is incomplete. A bare LF or CR is refused: readers disagree on them.
  static std::optional<std::string_view> line(const std::string& in, size_t pos, size_t& end, bool& bad) {
    size_t lf = in.find('\n', pos);
    if (lf == std::string::npos) return std::nullopt;
    if (lf == pos || in[lf - 1] != '\r') {
      bad = true;
      return std::nullopt;
    }
    end = lf + 1;
    return std::string_view(in).substr(pos, lf - 1 - pos);
  }

  // The raw head may be somewhat larger than its plain form (white space
  // around values, empty lines before it); past this it is refused.
  size_t rawHeadCap() const { return lim_.maxHeaderBytes + lim_.maxHeaderCount * 8 + 1024; }

  bool readHead(const std::string& in, size_t& pos, std::string& out, StreamFault& fault) {
    std::string_view rest = std::string_view(in).substr(pos);
    // Empty lines before a request line are skipped (RFC 9112 section 2.2).
    size_t skip = 0;
    while (rest.size() - skip >= 2 && rest.compare(skip, 2, "\r\n") == 0) skip += 2;
    if (skip > 64) {
      fault = {400, "invalid request line", FaultKind::Head};
      return false;
    }
    size_t endOfHead = rest.find("\r\n\r\n", skip);
    if (endOfHead == std::string_view::npos) {
      if (rest.size() - skip > rawHeadCap()) {
        fault = {431, "request header too large", FaultKind::Header};
        return false;
      }
      // A request line that cannot be one is refused at once, rather than
      // at the head deadline (a TLS handshake, binary noise).
      std::string_view first = rest.substr(skip);
      size_t eol = first.find("\r\n");
      for (unsigned char ch : first.substr(0, eol)) {
        if ((ch < 0x20 && ch != '\r') || ch == 0x7f) {
          fault = {400, "invalid request line", FaultKind::Head};
          return false;
        }
      }
      if (eol != std::string_view::npos) {
        Parsed p;
        if (!parseHead(first.substr(0, eol + 2), p, fault)) return false;
      }
      // A bare LF anywhere in what has come is refused at once.
      if (rest.find('\n') != std::string_view::npos) {
        for (size_t i = skip; i < rest.size(); ++i) {
          if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) {
            fault = {400, "invalid line ending", FaultKind::Head};
            return false;
          }
        }
      }
      return true;
    }
    if (endOfHead - skip > rawHeadCap()) {
      fault = {431, "request header too large", FaultKind::Header};
      return false;
    }
    std::string_view head = rest.substr(skip, endOfHead + 2 - skip);  // every line with its CRLF
    Parsed p;
    if (!parseHead(head, p, fault)) return false;
    if (!checkParsed(p, fault)) return false;
    // The plain form.
    out.append(p.method).append(" ").append(p.target).append(" ").append(p.version).append("\r\n");
    bool lengthDone = false;
    for (const auto& [k, v] : p.headers) {
      if (base::EqualFold(k, "Content-Length")) {
        if (lengthDone) continue;
        lengthDone = true;
        out.append("Content-Length: ").append(std::to_string(p.length)).append("\r\n");
        continue;
      }
      if (base::EqualFold(k, "Transfer-Encoding")) {
        out.append("Transfer-Encoding: chunked\r\n");
        continue;
      }
      out.append(k).append(": ").append(v).append("\r\n");
    }
    out.append("\r\n");
    pos += endOfHead + 4;
    ++heads_;
    body_ = 0;
    if (p.chunked) {
      state_ = State::ChunkSize;
    } else if (p.length > 0) {
      state_ = State::Length;
      left_ = p.length;
    }
    return true;
  }

  struct Parsed {
    std::string_view method, target, version;
    HeaderList headers;
    bool chunked = false;
    uint64_t length = 0;
  };

  static bool parseHead(std::string_view head, Parsed& p, StreamFault& fault) {
    size_t eol = head.find("\r\n");
    std::string_view requestLine = head.substr(0, eol);
    // method SP request-target SP HTTP-version, single spaces
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
      fault = {400, "invalid request line", FaultKind::Head};
      return false;
    }
    p.method = requestLine.substr(0, sp1);
    p.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    p.version = requestLine.substr(sp2 + 1);
    if (!base::IsHTTPToken(p.method) || p.target.empty()) {
      fault = {400, "invalid request line", FaultKind::Head};
      return false;
    }
    if (p.version != "HTTP/1.1" && p.version != "HTTP/1.0") {
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      const auto& v = p.version;
      bool wellFormed = v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
      fault = wellFormed ? StreamFault{505, "HTTP version not supported", FaultKind::Head}
                         : StreamFault{400, "invalid request line", FaultKind::Head};
      return false;
    }
    for (size_t at = eol + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      std::string_view fieldLine = head.substr(at, end - at);
      at = end + 2;
      // A line folded onto the one before (RFC 9112 section 5.2).
      if (fieldLine.front() == ' ' || fieldLine.front() == '\t') {
        fault = {400, "folded header line", FaultKind::Head};
        return false;
      }
      size_t colon = fieldLine.find(':');
      if (colon == std::string_view::npos) {
        fault = {400, "invalid header line", FaultKind::Head};
        return false;
      }
      p.headers.emplace_back(std::string(fieldLine.substr(0, colon)),
                             std::string(base::TrimChars(fieldLine.substr(colon + 1), kOWS)));
    }
    return true;
  }

  // The checks the transport's head callback makes, in its order.
  bool checkParsed(Parsed& p, StreamFault& fault) const {
    size_t bytes = p.method.size() + p.target.size() + 12;
    for (const auto& [k, v] : p.headers) bytes += k.size() + v.size() + 4;
    if (p.headers.size() > lim_.maxHeaderCount || bytes > lim_.maxHeaderBytes) {
      fault = {431, "request header too large", FaultKind::Header};
      return false;
    }
    if (!targetPath(p.method, p.target)) {
      fault = {400, "invalid request target", FaultKind::Head};
      return false;
    }
    if (auto f = checkHeaders(p.version, p.headers); f.status != 0) {
      fault = {f.status, f.text, f.framing ? FaultKind::Framing : FaultKind::Head};
      return false;
    }
    for (const auto& [k, v] : p.headers) {
      if (base::EqualFold(k, "Transfer-Encoding")) p.chunked = true;
      if (base::EqualFold(k, "Content-Length")) p.length = declaredLength(v);
    }
    if (p.length > lim_.maxBodyBytes) {
      fault = {413, "request body too large", FaultKind::Body};
      return false;
    }
    return true;
  }

  bool readChunkSize(const std::string& in, size_t& pos, std::string& out, StreamFault& fault) {
    size_t end = 0;
    bool bad = false;
    auto l = line(in, pos, end, bad);
    if (!l) {
      if (bad) {
        fault = {400, "invalid chunk size line", FaultKind::Framing};
        return false;
      }
      if (in.size() - pos > kMaxChunkLine) {
        fault = {400, "chunk extension too long", FaultKind::Framing};
        return false;
      }
      return true;
    }
    if (l->size() > kMaxChunkLine) {
      fault = {400, "chunk extension too long", FaultKind::Framing};
      return false;
    }
    // chunk-size = 1*HEXDIG, then optional extensions after white space
    // and ";" (RFC 9112 section 7.1.1).
    uint64_t size = 0;
    size_t i = 0;
    for (; i < l->size(); ++i) {
      char c = (*l)[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) break;
      if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
        fault = {413, "request body too large", FaultKind::Body};
        return false;
      }
      size = (size << 4) | static_cast<uint64_t>(d);
    }
    std::string_view ext = l->substr(i);
    std::string_view afterWS = base::TrimChars(ext, kOWS);
    if (i == 0 || (!ext.empty() && afterWS.front() != ';') || !validFieldValue(ext)) {
      fault = {400, "invalid chunk size line", FaultKind::Framing};
      return false;
    }
    if (size > lim_.maxBodyBytes - std::min(body_, lim_.maxBodyBytes)) {
      fault = {413, "request body too large", FaultKind::Body};
      return false;
    }
    pos = end;
    if (size == 0) {
      state_ = State::Trailer;
      trailerBytes_ = trailerCount_ = 0;
      return true;
    }
    body_ += size;
    char hex[24];
    int n = std::snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(size));
    out.append(hex, static_cast<size_t>(n));
    left_ = size;
    state_ = State::ChunkData;
    return true;
  }

  bool readTrailer(const std::string& in, size_t& pos, std::string& out, StreamFault& fault) {
    size_t end = 0;
    bool bad = false;
    auto l = line(in, pos, end, bad);
    if (!l) {
      if (bad) {
        fault = {400, "invalid trailer", FaultKind::Framing};
        return false;
      }
      if (in.size() - pos > kMaxChunkLine) {
        fault = {431, "request trailer too large", FaultKind::Header};
        return false;
      }
      return true;
    }
    pos = end;
    if (l->empty()) {
      out += "0\r\n\r\n";
      state_ = State::Head;
      return true;
    }
    size_t colon = l->find(':');
    if (colon == std::string_view::npos || !base::IsHTTPToken(l->substr(0, colon)) ||
        !validFieldValue(l->substr(colon + 1))) {
      fault = {400, "invalid trailer", FaultKind::Framing};
      return false;
    }
    trailerBytes_ += l->size() + 2;
    if (++trailerCount_ > lim_.maxHeaderCount || trailerBytes_ > lim_.maxHeaderBytes) {
      fault = {431, "request trailer too large", FaultKind::Header};
      return false;
    }
    return true;
  }

  Limits lim_;
  State state_ = State::Head;
  uint64_t left_ = 0;  // bytes left of the body or of the chunk
  uint64_t body_ = 0;  // chunk data of the current body so far
  size_t trailerBytes_ = 0, trailerCount_ = 0;
  uint64_t heads_ = 0;
};

// ---- relay -----------------------------------------------------------------------

// What the relay of a connection and the transport share: the transport
// counts the answers it has written in full, so the relay knows when the
// answers to the requests before a refused one have all passed.
struct Link {
  std::atomic<uint64_t> answered{0};
  int wakeFd = -1;  // the relay loop's eventfd
  void Answered() {
    answered.fetch_add(1, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
};

// One client connection: the client's socket and our end of the socket
// pair whose other end the transport serves.
struct RelayConn {
  RelayConn(int c, int i, std::shared_ptr<Link> l, RequestReader::Limits lim)
      : client(c), inner(i), link(std::move(l)), reader(lim) {}
  int client;
  int inner;
  std::shared_ptr<Link> link;
  RequestReader reader;
  std::string in;  // from the client, not yet read by the reader
  size_t inPos = 0;
  std::string up;  // read, for the transport
  size_t upPos = 0;
  std::string down;  // from the transport, for the client
  size_t downPos = 0;
  bool clientEnded = false;  // the client sent its FIN
  bool innerEnded = false;   // the transport closed or ended its side
  bool innerGone = false;    // the transport takes no more bytes
  bool upShut = false;       // our FIN passed on to the transport
  // A refusal waiting for the answers to the requests before it.
  bool refusing = false;
  uint64_t answersBefore = 0;
  std::string refusal;
  // Every answer is out: the sending side is shut and what the client
  // still sends is read and dropped until it closes or lingerUntil.
  bool lingering = false;
  SteadyClock::time_point lingerUntil{};
  size_t lingerBudget = 1 << 20;  // bytes dropped at most before the close
  // What each socket may take or give without blocking, as far as known:
  // set by its events (edge-triggered), cleared when a call came short.
  // A short read empties a socket, unless its end has been signalled too:
  // then it is read until the end.
  bool clientIn = true, clientOut = true, innerIn = true, innerOut = true;
  bool clientHup = false, innerHup = false;
  bool dead = false;  // closed; freed at the end of the loop's round
};

class RelayLoop {
 public:
  static constexpr size_t kBuffer = 64 << 10;  // per direction and connection
  static constexpr auto kLinger = std::chrono::seconds(2);

  // accept runs for each connection taken from the listener; it returns
  // the relay's end of the pair, or -1 when the connection is not served.
  RelayLoop(int listenFd, std::function<std::shared_ptr<Link>(int client, int wakeFd, int& inner)> accept,
            std::function<void(StreamFault)> refused, const HeaderList& answerHeaders, RequestReader::Limits limits)
      : listenFd_(listenFd),
        accept_(std::move(accept)),
        refused_(std::move(refused)),
        answerHeaders_(answerHeaders),
        limits_(limits) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || wakeFd_ < 0) throw base::Error("relay: " + base::ErrnoText(errno), errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeFd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    listenOn();
  }

  ~RelayLoop() {
    Stop();
    std::vector<RelayConn*> left(conns_.begin(), conns_.end());
    for (RelayConn* c : left) closeConn(c);
    freeDead();
    if (ep_ >= 0) ::close(ep_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  int WakeFd() const { return wakeFd_; }
  void Start() {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  // Ends the loop: connections still passing answers get until `until`.
  void Stop(SteadyClock::time_point until = SteadyClock::now()) {
    if (!thread_.joinable()) return;
    stopUntil_.store(until.time_since_epoch().count());
    thread_.request_stop();
    wake();
    thread_.join();
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  void listenOn() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    listening_ = ::epoll_ctl(ep_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  }

  void run(std::stop_token st) {
    epoll_event events[128];
    SteadyClock::time_point resumeAccept{};
    while (true) {
      bool stopping = st.stop_requested();
      if (stopping) {
        if (listening_) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, listenFd_, nullptr);
          listening_ = false;
        }
        auto until = SteadyClock::time_point(SteadyClock::duration(stopUntil_.load()));
        // Lingering connections have had their answers: they end now.
        for (auto it = conns_.begin(); it != conns_.end();) {
          RelayConn* c = *it++;
          if (c->lingering || SteadyClock::now() >= until) closeConn(c);
        }
        freeDead();
        if (conns_.empty()) return;
      }
      int timeout = 250;
      int n = ::epoll_wait(ep_, events, 128, timeout);
      auto now = SteadyClock::now();
      if (!listening_ && !stopping && resumeAccept != SteadyClock::time_point{} && now >= resumeAccept) {
        resumeAccept = {};
        listenOn();
      }
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        uint32_t what = events[i].events;
        if (p == &wakeFd_) {
          uint64_t v;
          (void)!::read(wakeFd_, &v, sizeof v);
          std::vector<RelayConn*> waiting(waiting_.begin(), waiting_.end());
          for (RelayConn* c : waiting) pump(c);
        } else if (p == nullptr) {
          if (!acceptSome()) {
            // Out of descriptors: stop taking connections for a moment
            // rather than spin on the listener.
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, listenFd_, nullptr);
            listening_ = false;
            resumeAccept = now + std::chrono::milliseconds(100);
          }
        } else {
          // The low bit tells the transport's socket from the client's.
          auto bits = reinterpret_cast<uintptr_t>(p);
          auto* c = reinterpret_cast<RelayConn*>(bits & ~uintptr_t{1});
          if (c->dead) continue;
          bool in = (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
          bool out = (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
          bool hup = (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
          if (bits & 1) {
            c->innerIn |= in;
            c->innerOut |= out;
            c->innerHup |= hup;
          } else {
            c->clientIn |= in;
            c->clientOut |= out;
            c->clientHup |= hup;
          }
          pump(c);
        }
      }
      // Lingering connections past their time.
      for (auto it = lingering_.begin(); it != lingering_.end();) {
        RelayConn* c = *it++;
        if (now >= c->lingerUntil) closeConn(c);
      }
      freeDead();
    }
  }

  // False when the process or system is out of descriptors.
  bool acceptSome() {
    for (int i = 0; i < 64; ++i) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return false;
        return true;  // EAGAIN: another loop took it; or the client is gone already
      }
      int inner = -1;
      std::shared_ptr<Link> link;
      try {
        link = accept_(fd, wakeFd_, inner);
      } catch (const std::exception&) {
      }
      if (!link) {
        ::close(fd);
        continue;
      }
      RelayConn* c = nullptr;
      try {
        c = new RelayConn(fd, inner, std::move(link), limits_);
        conns_.insert(c);
      } catch (const std::exception&) {
        delete c;
        ::close(fd);
        ::close(inner);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = c;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(c) | 1);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, inner, &ev);
      pump(c);
    }
    return true;
  }

  // Moves every byte that can move, in both directions, until nothing
  // does; then closes the connection if it is done.
  void pump(RelayConn* c) {
    if (c->dead) return;
    bool moved = true;
    while (moved) {
      moved = false;
      // client -> reader
      if (!c->clientEnded && c->clientIn &&
          (c->lingering || (!c->refusing && c->in.size() - c->inPos < kBuffer && c->up.size() - c->upPos < kBuffer))) {
        char buf[16 << 10];
        ssize_t n = ::recv(c->client, buf, sizeof buf, 0);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && !c->clientHup) c->clientIn = false;  // all there was
        if (n > 0) {
          moved = true;
          if (!c->lingering) {
            c->in.append(buf, static_cast<size_t>(n));
          } else if (static_cast<size_t>(n) >= c->lingerBudget) {
            closeConn(c);
            return;
          } else {
            c->lingerBudget -= static_cast<size_t>(n);
          }
        } else if (n == 0) {
          c->clientEnded = true;
          moved = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c->clientIn = false;
        } else if (errno != EINTR) {
          closeConn(c);
          return;
        }
      }
      if (c->lingering) {
        if (c->clientEnded) {
          closeConn(c);
          return;
        }
        if (!moved) return;
        continue;
      }
      // reader -> up
      if (!c->refusing && c->inPos < c->in.size()) {
        StreamFault fault;
        size_t before = c->up.size();
        bool ok = c->reader.Read(c->in, c->inPos, c->up, fault);
        if (c->inPos == c->in.size()) {
          emptyBuffer(c->in, c->inPos);
        } else if (c->inPos > kBuffer) {
          c->in.erase(0, c->inPos);
          c->inPos = 0;
        }
        if (c->up.size() != before) moved = true;
        if (!ok) beginRefusal(c, fault);
      }
      // up -> transport
      if (c->upPos < c->up.size() && c->innerOut && !c->innerEnded && !c->innerGone) {
        size_t want = c->up.size() - c->upPos;
        ssize_t n = ::send(c->inner, c->up.data() + c->upPos, want, MSG_NOSIGNAL);
        if (n > 0) {
          moved = true;
          if (static_cast<size_t>(n) < want) c->innerOut = false;
          c->upPos += static_cast<size_t>(n);
          if (c->upPos == c->up.size()) emptyBuffer(c->up, c->upPos);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c->innerOut = false;
        } else if (n < 0 && errno != EINTR) {
          c->innerGone = true;  // the transport closed; its last answers are still read
          moved = true;
        }
      }
      // The client's FIN goes on once everything before it has.
      if (c->clientEnded && !c->upShut && !c->refusing && c->upPos == c->up.size()) {
        c->upShut = true;
        ::shutdown(c->inner, SHUT_WR);
      }
      // transport -> down
      if (!c->innerEnded && c->innerIn && c->down.size() - c->downPos < kBuffer) {
        char buf[16 << 10];
        ssize_t n = ::recv(c->inner, buf, sizeof buf, 0);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && !c->innerHup) c->innerIn = false;  // all there was
        if (n > 0) {
          moved = true;
          c->down.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c->innerIn = false;
        } else if (n == 0 || errno != EINTR) {
          c->innerEnded = true;
          moved = true;
        }
      }
      // Our refusal, once the answers before it are all out of the
      // transport (and none for the refused request came).
      if (c->refusing && c->downPos == c->down.size()) {
        uint64_t answered = c->link->answered.load(std::memory_order_acquire);
        if (answered >= c->answersBefore || c->innerEnded) {
          // What the transport wrote before its count rose is in the pair.
          drainInner(c);
          if (!c->innerEnded && answered == c->answersBefore) c->down += c->refusal;
          c->refusing = false;
          c->innerEnded = true;
          waiting_.erase(c);
          moved = true;
        }
      }
      // down -> client
      if (c->downPos < c->down.size() && c->clientOut) {
        size_t want = c->down.size() - c->downPos;
        ssize_t n = ::send(c->client, c->down.data() + c->downPos, want, MSG_NOSIGNAL);
        if (n > 0) {
          moved = true;
          if (static_cast<size_t>(n) < want) c->clientOut = false;
          c->downPos += static_cast<size_t>(n);
          if (c->downPos == c->down.size()) emptyBuffer(c->down, c->downPos);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c->clientOut = false;
        } else if (n < 0 && errno != EINTR) {
          closeConn(c);
          return;
        }
      }
      // The transport is done with the connection and every byte it wrote
      // has gone to the client.
      if (c->innerEnded && !c->refusing && c->downPos == c->down.size()) {
        startLinger(c);
        return;
      }
    }
  }

  // An idle connection keeps no large buffer.
  static void emptyBuffer(std::string& b, size_t& pos) {
    pos = 0;
    if (b.capacity() > (32u << 10))
      std::string().swap(b);
    else
      b.clear();
  }

  void drainInner(RelayConn* c) {
    char buf[16 << 10];
    while (true) {
      ssize_t n = ::recv(c->inner, buf, sizeof buf, 0);
      if (n <= 0) return;
      c->down.append(buf, static_cast<size_t>(n));
    }
  }

  void beginRefusal(RelayConn* c, const StreamFault& f) {
    refused_(f);
    std::string msg =
        "HTTP/1.1 " + std::to_string(f.status) + " " + reasonPhrase(f.status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(f.text.size()) +
        "\r\nConnection: close\r\n";
    for (const auto& [k, v] : answerHeaders_) msg += k + ": " + v + "\r\n";
    msg += "\r\n";
    msg += f.text;
    c->refusal = std::move(msg);
    c->refusing = true;
    // The requests before the refused one: every head passed on, but the
    // one whose body was being read when the fault came.
    c->answersBefore = c->reader.Heads() - (c->reader.Idle() ? 0 : 1);
    c->in.clear();
    c->inPos = 0;
    waiting_.insert(c);
  }

  void startLinger(RelayConn* c) {
    if (c->inner >= 0) {
      ::close(c->inner);  // leaves the epoll set with it
      c->inner = -1;
    }
    if (c->clientEnded) {
      closeConn(c);
      return;
    }
    ::shutdown(c->client, SHUT_WR);
    c->lingering = true;
    c->lingerUntil = SteadyClock::now() + kLinger;
    lingering_.insert(c);
    // Whatever is already waiting is read now.
    pump(c);
  }

  // Closes both sockets at once; the state is freed once no event of
  // this round can name it any more.
  void closeConn(RelayConn* c) {
    if (c->dead) return;
    c->dead = true;
    if (c->inner >= 0) ::close(c->inner);
    ::close(c->client);
    c->inner = c->client = -1;
    waiting_.erase(c);
    lingering_.erase(c);
    conns_.erase(c);
    dead_.push_back(c);
  }

  void freeDead() {
    for (RelayConn* c : dead_) delete c;
    dead_.clear();
  }

  int listenFd_;
  std::function<std::shared_ptr<Link>(int, int, int&)> accept_;
  std::function<void(StreamFault)> refused_;
  HeaderList answerHeaders_;
  RequestReader::Limits limits_;
  int ep_ = -1;
  int wakeFd_ = -1;
  bool listening_ = false;
  std::atomic<int64_t> stopUntil_{0};
  // Only the loop's thread touches these.
  std::unordered_set<RelayConn*> conns_;
  std::unordered_set<RelayConn*> waiting_;
  std::unordered_set<RelayConn*> lingering_;
  std::vector<RelayConn*> dead_;
  std::jthread thread_;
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
  // transport cannot start. The relay loops take the connections from the
  // listener and hand the library a socket pair for each, so the library
  // reads only what the relay has read first.
  bool Start(int listenFd) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    auto timeout = static_cast<unsigned>(std::max<int64_t>(opts_.ReadTimeout.count(), 0));
    daemon_ = MHD_start_daemon(
        flags, 0, &Transport::onAccept, this, &Transport::onAccess, this,                               //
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
    listenFd_ = listenFd;
    try {
      RequestReader::Limits limits{opts_.MaxHeaderBytes, opts_.MaxHeaderCount, opts_.MaxBodyBytes};
      for (size_t i = 0; i < std::max<size_t>(opts_.EventThreads, 1); ++i) {
        relays_.push_back(std::make_unique<RelayLoop>(
            listenFd, [this](int client, int wakeFd, int& inner) { return admit(client, wakeFd, inner); },
            [this](StreamFault f) { countRefusal(f); }, opts_.AnswerHeaders, limits));
      }
    } catch (const std::exception&) {
      relays_.clear();
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
      listenFd_ = -1;
      return false;
    }
    for (auto& r : relays_) r->Start();
    auto tick = std::clamp<std::chrono::milliseconds>(opts_.HeadTimeout / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(250));
    reaper_ = std::jthread([this, tick](std::stop_token st) { reap(st, tick); });
    return true;
  }

  // Stops accepting, closes every connection whose request has not reached
  // a handler, and answers later heads with 503.
  // A connection the relays accept from now on is closed at once (admit);
  // the listening socket is closed once the relays have ended (Finish).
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
  // as MHD_stop_daemon requires. The relays pass on the last answers and end after the library has
  // stopped (it writes to them until then); then the listener is closed.
  void Finish() {
    WaitDrained(kNoDeadline);
    reaper_ = {};
    {
      std::lock_guard lock(addMu_);
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
    }
    auto until = SteadyClock::now() + std::chrono::seconds(1);
    for (auto& r : relays_) r->Stop(until);
    relays_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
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

  // A connection the relay took: the library gets one end of a socket
  // pair with the client's own address, which its per-address cap, the
  // router and the logs see. Null when the connection is not served (it
  // is closed at once): stopping, over a cap, out of descriptors.
  std::shared_ptr<Link> admit(int client, int wakeFd, int& inner) {
    if (stopping_.load()) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    auto link = std::make_shared<Link>();
    link->wakeFd = wakeFd;
    {
      std::lock_guard lock(linksMu_);
      links_[pair[1]] = link;
    }
    bool added = false;
    {
      std::lock_guard lock(addMu_);
      if (daemon_ != nullptr) {
        // The library closes its end itself when it refuses it.
        added = MHD_add_connection(daemon_, pair[1], reinterpret_cast<sockaddr*>(&ss), len) == MHD_YES;
      } else {
        ::close(pair[1]);
      }
    }
    if (!added) {
      {
        std::lock_guard lock(linksMu_);
        auto it = links_.find(pair[1]);
        if (it != links_.end() && it->second == link) links_.erase(it);
      }
      ::close(pair[0]);
      return nullptr;
    }
    inner = pair[0];
    return link;
  }

  void countRefusal(const StreamFault& f) {
    switch (f.kind) {
      case FaultKind::Head:
        ++headRefusals_;
        break;
      case FaultKind::Framing:
        ++framingRefusals_;
        break;
      case FaultKind::Header:
        ++headerRefusals_;
        break;
      case FaultKind::Body:
        ++bodyRefusals_;
        break;
    }
  }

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
        {
          std::lock_guard lock(self->linksMu_);
          if (auto it = self->links_.find(conn->fd); it != self->links_.end()) {
            conn->link = std::move(it->second);
            self->links_.erase(it);
          }
        }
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

  static void onCompleted(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Transport*>(cls);
    Conn* conn = connOf(c);
    if (!conn) return;
    self->finishRequest(*conn, false);
    // The whole answer is in the pair now.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && conn->link) conn->link->Answered();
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

  int listenFd_ = -1;
  // Held while a connection is given to the library, and while it stops.
  std::mutex addMu_;
  // The relay's link of each pair end given to the library, until its
  // connect notice takes it.
  std::mutex linksMu_;
  std::unordered_map<int, std::shared_ptr<Link>> links_;
  std::vector<std::unique_ptr<RelayLoop>> relays_;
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
