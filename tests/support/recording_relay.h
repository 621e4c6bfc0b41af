// A TCP relay on 127.0.0.1 in front of a port on 127.0.0.1, as a process
// on the path between two programs would run one: it passes every byte on,
// both ways, and records what each connection carried towards the target,
// so that a test can play the bytes again. It connects to the target from
// 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcp_from.h"

namespace torvane::testing {

class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t targetPort) : target_(targetPort) {
    const auto l = testing::ListenTCP("recording relay");
    fd_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RecordingRelay() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(fd_);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard lock(mu_);
    return upstream_.size();
  }
  // What connection n (from 0, in the order they came) has carried towards
  // the target so far.
  std::string upstream(size_t n) {
    std::lock_guard lock(mu_);
    return n < upstream_.size() ? *upstream_[n] : std::string();
  }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (stop_.load()) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(target_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      upstream_.push_back(std::make_unique<std::string>());
      std::string* record = upstream_.back().get();
      pumps_.emplace_back([this, client, server, record] { pump(client, server, record); });
      pumps_.emplace_back([this, client, server] { pump(server, client, nullptr); });
    }
  }
  // Passes what `from` sends on to `to` until either end goes; then both go.
  void pump(int from, int to, std::string* record) {
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (record != nullptr) {
        std::lock_guard lock(mu_);
        record->append(buf, static_cast<size_t>(n));
      }
      ssize_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  const uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;                                // closed when the relay goes
  std::vector<std::unique_ptr<std::string>> upstream_;  // per connection, towards the target
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace torvane::testing
