// Sends datagrams to a port on the loopback address (IPv4 or IPv6).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace torvane::testing {

class UdpSender {
 public:
  explicit UdpSender(int family = AF_INET) : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {}
  ~UdpSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Whether the whole datagram was sent.
  bool send(const std::vector<uint8_t>& b, uint16_t port) {
    if (family_ == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
             static_cast<ssize_t>(b.size());
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
  }

 private:
  int family_;
  int fd_;
};

}  // namespace torvane::testing
