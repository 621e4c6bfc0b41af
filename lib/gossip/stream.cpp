#include "gossip/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace gossip {

StreamConn::StreamConn(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), deadline_(std::chrono::steady_clock::now() + timeout) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

StreamConn::StreamConn(StreamConn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

StreamConn::~StreamConn() {
  if (fd_ >= 0) ::close(fd_);
}

StreamConn StreamConn::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) throw base::Error("failed to resolve " + host + ": " + gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    StreamConn c(fd, timeout);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      try {
        c.wait(POLLOUT);
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          freeaddrinfo(res);
          return c;
        }
        lastError = base::ErrnoText(err);
      } catch (const std::exception& e) {
        lastError = e.what();
      }
    } else {
      lastError = base::ErrnoText(errno);
    }
  }
  freeaddrinfo(res);
  throw base::Error("dial tcp " + host + ":" + portText + ": " + lastError);
}

void StreamConn::wait(short events) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw base::Error("i/o timeout");
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) throw base::Error::FromErrno("poll", errno);
  }
}

void StreamConn::FillMore() {
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return;
    }
    if (n == 0) throw base::Error("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw base::Error::FromErrno("read", errno);
    wait(POLLIN);
  }
}

void StreamConn::Fill(size_t n) {
  while (buf_.size() < n) FillMore();
}

void StreamConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait(POLLOUT);
      continue;
    }
    throw base::Error::FromErrno("write", errno);
  }
}

}  // namespace gossip
