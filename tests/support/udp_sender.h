// Sends datagrams to a port on the loopback address (IPv4 or IPv6), from
// an ephemeral port of the given source address (any when none is given).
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
  explicit UdpSender(int family = AF_INET, const char* source = nullptr)
      : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {
    if (fd_ < 0 || source == nullptr) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      len = ::inet_pton(AF_INET, source, &a.sin_addr) == 1 ? sizeof a : 0;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      len = ::inet_pton(AF_INET6, source, &a.sin6_addr) == 1 ? sizeof a : 0;
    }
    if (len == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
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
