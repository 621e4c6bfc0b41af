// A raw HTTP/1.1 client over one TCP connection to a loopback port: the
// bytes go out exactly as given (half a head, a byte at a time, pipelined
// requests, endless chunks), and answers are read back one at a time.
// Header-only, so benchmarks can use it too.
//
//   RawHTTP c(port);                       // from 127.0.0.1
//   RawHTTP other(port, "127.0.0.2");      // another client address
//   c.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto a = c.ReadAnswer(30s);            // nullopt: closed or no answer
//
// Every wait is bounded by the caller's limit; nothing sleeps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvane::testing {

struct RawAnswer {
  int Status = 0;
  std::string Head;  // status line and headers, without the blank line
  std::string Body;
  // The first value of a header (name without regard to case), or "".
  std::string Get(std::string_view name) const {
    size_t pos = Head.find("\r\n");
    while (pos != std::string::npos) {
      size_t start = pos + 2;
      size_t end = Head.find("\r\n", start);
      std::string_view line(Head.data() + start, (end == std::string::npos ? Head.size() : end) - start);
      size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = end;
    }
    return "";
  }
};

class RawHTTP {
 public:
  // Connects to host:port (127.0.0.1 or ::1), from the source address when
  // given. Throws std::runtime_error when the connect fails.
  explicit RawHTTP(int port, const std::string& source = "", const std::string& host = "127.0.0.1") {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      connectTo(reinterpret_cast<sockaddr*>(&a), sizeof a);
      return;
    }
    if (!source.empty()) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &s.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) fail("bind " + source);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    connectTo(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawHTTP() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHTTP(const RawHTTP&) = delete;
  RawHTTP& operator=(const RawHTTP&) = delete;

  int fd() const { return fd_; }

  // False once the peer has closed or reset the connection. Waits at most
  // limit for room in the send buffer.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLOUT, until)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // One answer with a Content-Length body (or none); nullopt when the
  // connection closed or nothing complete came within limit. The answer to
  // a HEAD request has no body whatever its Content-Length says: pass
  // bodyless for it.
  std::optional<RawAnswer> ReadAnswer(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                      bool bodyless = false) {
    auto until = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    RawAnswer a;
    a.Head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (a.Head.size() > 12 && a.Head.compare(0, 5, "HTTP/") == 0) a.Status = std::atoi(a.Head.c_str() + 9);
    if (a.Status == 100) return ReadAnswer(limit, bodyless);
    if (bodyless) return a;
    size_t length = 0;
    if (std::string cl = a.Get("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (buf_.size() < length)
      if (!fill(until)) return std::nullopt;
    a.Body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // True when the peer closes (or resets) the connection within limit;
  // whatever it sends meanwhile is read and dropped.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (!waitFor(POLLIN, until)) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
  }

  // Raises the soft limit of open files to the hard one, for tests that
  // hold thousands of connections.
  static void RaiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    std::string msg = what + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(msg);
  }

  void connectTo(const sockaddr* a, socklen_t len) {
    if (::connect(fd_, a, len) != 0) fail("connect");
  }

  bool waitFor(short events, std::chrono::steady_clock::time_point until) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool fill(std::chrono::steady_clock::time_point until) {
    while (true) {
      if (!waitFor(POLLIN, until)) return false;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EAGAIN && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace torvane::testing
