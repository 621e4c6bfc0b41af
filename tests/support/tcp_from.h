// A TCP connection to a port on 127.0.0.1 from a chosen loopback source
// address, for tests and benchmarks that play several remote hosts; and a
// listening socket at a port the kernel picks, for their relays and listeners.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace torvane::testing {

// The connected socket, or -1 when it cannot be made. The source port is
// chosen at connect, not at bind (IP_BIND_ADDRESS_NO_PORT): a port bound
// unconnected is held from every destination, so tests that open
// thousands of connections side by side would run out of ports (each
// closed one waits a minute in TIME_WAIT), while one chosen at connect is
// shared by destinations and reused from TIME_WAIT on loopback.
inline int ConnectFrom(const std::string& src, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 (or, with everyAddress, on every
// interface) at a port the kernel chose, and that port; `type` adds socket
// flags (SOCK_NONBLOCK, ...). Throws std::runtime_error naming `what` when
// it cannot be made.
struct ListeningSocket {
  int fd = -1;
  uint16_t port = 0;
};
inline ListeningSocket ListenTCP(const char* what, int backlog = 64, int type = 0, bool everyAddress = false) {
  ListeningSocket l{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type, 0), 0};
  if (l.fd < 0) throw std::runtime_error(std::string(what) + ": socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(l.fd);
    throw std::runtime_error(std::string(what) + ": listen");
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace torvane::testing
