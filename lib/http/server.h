// Plain-HTTP listener that hands every request to a Router, over
// cpp-httplib as transport.
//
// Limits: each connection is served by one worker of a fixed pool for as
// long as it stays open, so the pool is sized well above the number of
// clients expected at once, and every wait on a client is bounded: a read
// or write that makes no progress for ReadTimeout/WriteTimeout ends the
// connection, an idle keep-alive connection is closed after IdleTimeout, a
// connection serves at most MaxRequestsPerConnection requests, and a body
// over MaxBodyBytes is refused with 413 before it is read. Request line
// and headers are capped at 8 KiB each by the transport.
//
// Start blocks while serving; Stop may be called from any thread. Stop
// stops accepting at once, lets running requests finish until the
// deadline, and reports a deadline that passed; Start then returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "http/router.h"

namespace httplib {
class Server;
}

namespace http {

struct ServerOptions {
  // Host to bind; empty means every interface (IPv6 and IPv4).
  std::string Host;
  int Port = 8080;  // 0 picks a free port (see BoundPort)
  size_t Threads = 128;
  std::chrono::seconds ReadTimeout{10};
  std::chrono::seconds WriteTimeout{10};
  std::chrono::seconds IdleTimeout{2};
  size_t MaxRequestsPerConnection = 1000;
  size_t MaxBodyBytes = 8 << 20;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Stop. Throws base::Error when the address cannot
  // be bound ("listen tcp :8080: address already in use"); returns normally
  // after Stop.
  void ListenAndServe();
  // Graceful stop; throws base::Error("context deadline exceeded") when
  // requests are still running at the deadline. Before ListenAndServe has
  // bound there is nothing to wait for; a later ListenAndServe then binds
  // and returns at once.
  void Shutdown(std::chrono::milliseconds deadline);
  // The bound port once ListenAndServe has bound; 0 before.
  int BoundPort() const;
  // Blocks until the listener is bound or failed (for callers that start
  // ListenAndServe on another thread); false when it failed or timed out.
  bool WaitBound(std::chrono::milliseconds timeout) const;

 private:
  const Router& router_;
  ServerOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unique_ptr<httplib::Server> impl_;
  int boundPort_ = 0;
  bool bindFailed_ = false;
  bool serving_ = false;
  bool done_ = false;
  bool stopRequested_ = false;
};

// The address text with an IPv4-mapped IPv6 form ("::ffff:1.2.3.4") unmapped.
std::string UnmapAddress(const std::string& addr);

}  // namespace http
