// A TCP listener on 127.0.0.1 (or, with everyAddress, on every interface,
// as a program holding a port the node binds on all of them) at a port the
// system picks, for tests that point a setting at an address of their own
// and check that nothing came, or that hold a port the node wants. It never
// accepts on its own: a client's connect is queued and left unanswered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tcp_from.h"

namespace torvane::testing {

class TCPListener {
 public:
  explicit TCPListener(bool everyAddress = false) {
    const auto l = ListenTCP("tcp listener", 16, SOCK_NONBLOCK, everyAddress);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~TCPListener() { ::close(fd_); }
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  uint16_t port() const { return port_; }

  // Accepts (and closes) every connection that has come so far; returns
  // how many there were. It does not wait.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace torvane::testing
