// A TCP relay on 127.0.0.1 that stands for a WAN path between two edges:
// each byte reaches the other side `delay` after it left, and a connection
// reaches the target only after that delay too (as a peer's connection and
// its first bytes arrive together, one way after they left). What it
// passes on can be changed while it runs: the port it connects to (another
// edge, or the dialler's own), and whether it swallows what goes towards
// the target (a path that drops the frames and keeps the connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcp_from.h"

namespace torvane::peer::test {

class DelayRelay {
 public:
  DelayRelay(uint16_t targetPort, std::chrono::milliseconds delay) : target_(targetPort), delay_(delay) {
    const auto l = testing::ListenTCP("delay relay");
    fd_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayRelay() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->shut();
    }
    for (auto& c : conns_) c->join();
    ::close(fd_);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections made from now on go to this port.
  void Target(uint16_t port) { target_.store(port); }
  // What goes towards the target is dropped (true) or passed on.
  void Swallow(bool on) { swallow_.store(on); }
  // Ends every connection it carries now.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->shut();
  }

 private:
  // One direction of a connection: bytes with the time they are due.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> queue;
    bool ended = false;
  };
  struct Conn {
    int client = -1;
    int server = -1;
    std::atomic<bool> done{false};
    Pipe up, down;
    std::vector<std::thread> threads;
    void shut() {
      done.store(true);
      if (client >= 0) ::shutdown(client, SHUT_RDWR);
      if (server >= 0) ::shutdown(server, SHUT_RDWR);
      for (Pipe* p : {&up, &down}) {
        std::lock_guard lock(p->mu);
        p->ended = true;
        p->cv.notify_all();
      }
    }
    void join() {
      for (auto& t : threads) t.join();
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
    }
  };

  void acceptLoop() {
    while (!stop_.load()) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (stop_.load()) return;
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->client = client;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      // Reads from the dialler at once (its bytes are timed from here), and
      // connects to the target one delay later.
      c->threads.emplace_back([this, c] { read(c->client, c->up, *c, true); });
      c->threads.emplace_back([this, c] { connectAndWrite(*c); });
    }
  }

  void read(int from, Pipe& pipe, Conn& c, bool upstream) {
    char buf[65536];
    while (!c.done.load()) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (upstream && swallow_.load()) continue;
      std::lock_guard lock(pipe.mu);
      pipe.queue.emplace_back(std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      pipe.cv.notify_all();
    }
    std::lock_guard lock(pipe.mu);
    pipe.queue.emplace_back(std::chrono::steady_clock::now() + delay_, std::string());  // the end, delayed too
    pipe.cv.notify_all();
  }

  // Writes what the pipe holds as each part falls due; false once it ended.
  static bool drain(int to, Pipe& pipe) {
    std::unique_lock lock(pipe.mu);
    while (true) {
      if (pipe.ended) return false;
      if (pipe.queue.empty()) {
        pipe.cv.wait(lock);
        continue;
      }
      const auto due = pipe.queue.front().first;
      if (std::chrono::steady_clock::now() < due) {
        pipe.cv.wait_until(lock, due);
        continue;
      }
      std::string bytes = std::move(pipe.queue.front().second);
      pipe.queue.pop_front();
      if (bytes.empty()) return false;
      lock.unlock();
      size_t off = 0;
      while (off < bytes.size()) {
        const ssize_t w = ::send(to, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
      }
      lock.lock();
    }
  }

  void connectAndWrite(Conn& c) {
    {
      std::unique_lock lock(c.up.mu);
      c.up.cv.wait_for(lock, delay_, [&] { return c.up.ended; });
      if (c.up.ended) return;
    }
    c.server = testing::ConnectFrom("127.0.0.1", target_.load());
    if (c.server < 0) {
      c.shut();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!stop_.load()) {
        c.threads.emplace_back([this, &c] { read(c.server, c.down, c, false); });
        c.threads.emplace_back([&c] {
          drain(c.client, c.down);
          c.shut();
        });
      }
    }
    drain(c.server, c.up);
    c.shut();
  }

  std::atomic<uint16_t> target_;
  const std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swallow_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace torvane::peer::test
