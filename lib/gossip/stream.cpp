#include "gossip/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/net.h"

namespace gossip {

StreamConn::StreamConn(int fd, std::chrono::milliseconds timeout)
    : StreamConn(fd, std::chrono::steady_clock::now() + timeout) {}

StreamConn::StreamConn(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string portText = std::to_string(port);
  try {
    return StreamConn(base::DialTCP(host, portText, deadline), deadline);
  } catch (const base::Error& e) {
    throw base::Error::Wrap("dial tcp " + base::JoinHostPort(host, portText), e);
  }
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
