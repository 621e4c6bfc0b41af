#include "base/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error.h"

namespace base {

std::optional<HostPort> SplitHostPort(std::string_view addr, EmptyPort empty, std::string* why) {
  const auto fail = [why](const char* reason) -> std::optional<HostPort> {
    if (why) *why = reason;
    return std::nullopt;
  };
  HostPort out;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    out.host = addr.substr(1, close - 1);
    out.port = addr.substr(close + 2);
    if (out.port.find(':') != std::string::npos) return fail("too many colons in address");
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    out.host = addr.substr(0, colon);
    out.port = addr.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
  }
  if (out.port.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
  if (out.port.empty() && empty == EmptyPort::Refused) return fail("missing port in address");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return std::string("[").append(host).append("]:").append(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

// Waits for a non-blocking connect on `fd` to finish; 0 or the errno.
int awaitConnect(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return ETIMEDOUT;
    // Rounded up, so a wait never ends just short of the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }
}

}  // namespace

int DialTCP(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Error("lookup " + host + ": " + ::gai_strerror(rc));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::string lastError = "no address";
  int lastErrno = 0;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      lastError = ErrnoText(lastErrno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno == EINPROGRESS ? awaitConnect(fd, deadline) : errno;
    }
    if (err == 0) return fd;
    lastErrno = err;
    lastError = err == ETIMEDOUT ? "i/o timeout" : ErrnoText(err);
    ::close(fd);
  }
  throw Error(lastError, lastErrno);
}

}  // namespace base
