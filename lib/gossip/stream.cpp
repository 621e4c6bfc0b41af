#include "gossip/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/net.h"

namespace gossip {

bool ReadBudget::Take(const std::string& addr, size_t n) {
  base::MutexLock lk(&mu_);
  size_t& mine = byAddr_[addr];
  if (n > total_ - inUse_ || n > perAddr_ - mine) {
    if (mine == 0) byAddr_.erase(addr);
    ++refused_;
    return false;
  }
  mine += n;
  inUse_ += n;
  peak_ = std::max(peak_, inUse_);
  return true;
}

void ReadBudget::Give(const std::string& addr, size_t n) {
  if (n == 0) return;
  base::MutexLock lk(&mu_);
  inUse_ -= n;
  auto it = byAddr_.find(addr);
  if (it != byAddr_.end() && (it->second -= n) == 0) byAddr_.erase(it);
}

size_t ReadBudget::InUse() const {
  base::MutexLock lk(&mu_);
  return inUse_;
}

size_t ReadBudget::Peak() const {
  base::MutexLock lk(&mu_);
  return peak_;
}

uint64_t ReadBudget::Refused() const {
  base::MutexLock lk(&mu_);
  return refused_;
}

void ReadBudget::Hold::Give(size_t n) {
  n = std::min(n, held_);
  budget_.Give(addr_, n);
  held_ -= n;
}

void ReadBudget::Hold::Take(size_t n) {
  if (!budget_.Take(addr_, n)) throw base::Error("too many bytes buffered for unverified connections from " + addr_);
  held_ += n;
}

StreamConn::StreamConn(int fd, std::chrono::milliseconds timeout)
    : StreamConn(fd, std::chrono::steady_clock::now() + timeout) {}

StreamConn::StreamConn(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

StreamConn::StreamConn(StreamConn&& o) noexcept
    : fd_(o.fd_), deadline_(o.deadline_), buf_(std::move(o.buf_)), maxBuffered_(o.maxBuffered_), hold_(o.hold_) {
  o.fd_ = -1;
  o.hold_ = nullptr;
}

void StreamConn::LimitReads(size_t maxBuffered, ReadBudget::Hold* hold) {
  maxBuffered_ = maxBuffered;
  hold_ = hold;
}

void StreamConn::reserveMore(size_t want) {
  const size_t need = buf_.size() + want;
  const size_t cap = buf_.capacity();
  if (need <= cap) return;
  const size_t grown = std::min(std::max({need, cap * 2, size_t{4096}}), maxBuffered_);
  // While the bytes move, the old buffer and the new one both exist.
  if (hold_) hold_->Take(grown);
  buf_.reserve(grown);
  if (hold_) hold_->Give(cap);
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
  // Never more than the limit leaves room for, so a sender cannot make us
  // read past it.
  const size_t room = std::min(sizeof tmp, maxBuffered_ - std::min(maxBuffered_, buf_.size()));
  if (room == 0) throw base::Error("stream message larger than limit");
  while (true) {
    ssize_t n = ::recv(fd_, tmp, room, 0);
    if (n > 0) {
      reserveMore(static_cast<size_t>(n));
      buf_.insert(buf_.end(), tmp, tmp + n);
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
