// Plain-HTTP listener that hands every request to a Router, over
// libmicrohttpd as transport.
//
// Shape: a few event threads (EventThreads, each an epoll loop) own every
// socket, read request heads and bodies and write answers; a connection
// costs a worker only while its handler runs. A complete request is handed
// to a fixed pool of Threads handler workers, so a slow handler stalls
// neither the event loops nor other connections (requests for InlinePaths
// are answered on the event loop itself); each connection has at most one
// request with a worker at a time, so the queue of waiting requests is
// bounded by MaxConnections. Pipelined requests of one
// connection are answered in the order they were sent.
//
// Bounds, each refused by the transport before the router sees the request:
// - the whole request head (request line and headers) must arrive within
//   HeadTimeout of the connection's accept or of the previous answer on it,
//   so a client sending a byte now and then (or nothing at all after an
//   answer) is closed then; a connection on which nothing moves in either
//   direction for ReadTimeout is closed as well;
// - head over MaxHeaderBytes or with more than MaxHeaderCount header lines:
//   431; the event loop buffers at most ConnectionMemoryLimit bytes of a
//   connection's head, so a head that never ends costs no more than that;
// - a head whose body cannot be delimited safely (RFC 9112 section 6.3):
//   differing Content-Length values, an invalid one, Content-Length
//   together with Transfer-Encoding, chunked applied twice, or a
//   Transfer-Encoding line other than exactly one "chunked" (which the
//   transport would read as a body up to the close): 400; a transfer
//   coding other than chunked: 501. Either is answered before any
//   body byte is read and the connection is closed, so no byte of the body
//   is ever read as a request of its own;
// - a head that another reader could take otherwise than the transport: a
//   header name that is no token (white space before its colon), a
//   control character in a value, no Host line on HTTP/1.1 or more than
//   one, a target neither in origin form nor in absolute form (whose path
//   is routed): 400 and the connection closed;
// - a body over MaxBodyBytes: 413, whatever its transfer encoding. A
//   declared Content-Length over the cap is refused before any body byte
//   is read; a chunked body is refused as soon as its received bytes pass
//   the cap, without reading the rest (the connection is closed);
// - the bodies being received at once share MaxBufferedBodyBytes: a
//   request whose received bytes would pass that is refused with 503 and
//   its connection closed, so parallel large bodies cannot hold more;
// - at most MaxConnectionsPerAddress connections from one client address
//   and MaxConnections in all; a connection past either is closed at once.
// Refusals are counted (Counters).
//
// Listening: an empty Host binds every interface, IPv6 and IPv4 on one
// socket (IPv4 alone where the host has no IPv6); the address is reused
// after TIME_WAIT but never shared with another listener.
//
// Start blocks while serving; Shutdown may be called from any thread. It
// stops accepting at once (a connection accepted from then on is closed at
// once; the port is released when ListenAndServe returns), closes connections that are between requests
// or still sending a head, lets the requests already read finish until the
// deadline, and reports a deadline that passed; ListenAndServe returns once
// those requests have been answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/router.h"

namespace http {

struct ServerOptions {
  // Host to bind; empty means every interface (IPv6 and IPv4).
  std::string Host;
  int Port = 8080;  // 0 picks a free port (see BoundPort)
  // Handler workers.
  size_t Threads = 64;
  // Event loops that read and write the sockets.
  size_t EventThreads = 4;
  std::chrono::milliseconds HeadTimeout{10000};
  std::chrono::seconds ReadTimeout{10};
  size_t MaxHeaderBytes = 16 << 10;
  size_t MaxHeaderCount = 100;
  size_t ConnectionMemoryLimit = 32 << 10;
  size_t MaxBodyBytes = 8 << 20;
  size_t MaxBufferedBodyBytes = 64 << 20;
  size_t MaxConnections = 4096;
  size_t MaxConnectionsPerAddress = 128;
  // Exact paths whose GET and HEAD requests without a body are answered on
  // the event loop that read them rather than by a worker, so they wait
  // neither for a free worker nor for the loop to be woken again: only for
  // handlers that answer at once and never block (a liveness probe).
  std::vector<std::string> InlinePaths;
  // Headers of the answers the transport makes itself, which no router
  // middleware sees: its refusals (400, 413, 431, 501, 503) and the 500 of
  // a handler that threw. The owner passes the headers its middleware sets
  // on every other answer.
  std::vector<std::pair<std::string, std::string>> AnswerHeaders;
};

// What the transport refused since the server was made.
struct ServerCounters {
  uint64_t HeadTimeouts = 0;     // heads not complete within HeadTimeout
  uint64_t HeaderRefusals = 0;   // 431: header bytes or count over the caps
  uint64_t BodyRefusals = 0;     // 413: bodies over MaxBodyBytes
  uint64_t BusyRefusals = 0;     // 503: MaxBufferedBodyBytes in use, or stopping
  uint64_t FramingRefusals = 0;  // 400 or 501: a body that cannot be delimited safely
  uint64_t HeadRefusals = 0;     // 400: a request target, header name, value or Host line not read one way
  size_t BodyBytesBuffered = 0;  // now: body bytes received and not yet handled
};

// A bound, listening socket of the address and port of ServerOptions,
// claimed before the Server that serves it exists: its owner can hold the
// port while it builds what the server is to serve. Closed when dropped
// unless a Server took it.
class Listener {
 public:
  // Binds and listens as ListenAndServe does; throws base::Error when the
  // address cannot be bound ("listen tcp :8080: address already in use").
  static Listener Open(const ServerOptions& options);
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Port() const { return port_; }

 private:
  friend class Server;
  int fd_ = -1;
  int port_ = 0;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown. Throws base::Error when the address
  // cannot be bound ("listen tcp :8080: address already in use"); returns
  // normally after Shutdown.
  void ListenAndServe() ABSL_LOCKS_EXCLUDED(mu_);
  // Serves on a listener already claimed (Listener::Open) until Shutdown.
  void Serve(Listener listener) ABSL_LOCKS_EXCLUDED(mu_);
  // Graceful stop; throws base::Error("context deadline exceeded") when
  // requests are still running at the deadline. Before ListenAndServe has
  // bound there is nothing to wait for; a later ListenAndServe then binds
  // and returns at once.
  void Shutdown(std::chrono::milliseconds deadline) ABSL_LOCKS_EXCLUDED(mu_);
  // The bound port once ListenAndServe has bound; 0 before.
  int BoundPort() const ABSL_LOCKS_EXCLUDED(mu_);
  // Blocks until the listener is bound or failed (for callers that start
  // ListenAndServe on another thread); false when it failed or timed out.
  bool WaitBound(std::chrono::milliseconds timeout) const ABSL_LOCKS_EXCLUDED(mu_);
  ServerCounters Counters() const ABSL_LOCKS_EXCLUDED(mu_);

  class Transport;

 private:
  const Router& router_;
  ServerOptions options_;
  // Wakes the waiters of cv_ once the state has changed; it notifies
  // holding wakeMu_, so a waiter neither misses the change nor returns (and
  // lets the server go) before the notify is done.
  void wake() const ABSL_LOCKS_EXCLUDED(mu_);

  mutable base::Mutex mu_;
  std::unique_ptr<Transport> impl_ ABSL_GUARDED_BY(mu_);
  int boundPort_ ABSL_GUARDED_BY(mu_) = 0;
  bool bindFailed_ ABSL_GUARDED_BY(mu_) = false;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  bool stopRequested_ ABSL_GUARDED_BY(mu_) = false;
  mutable std::mutex wakeMu_;  // guards no member: only pairs with cv_
  mutable std::condition_variable cv_;
};

// The address text with an IPv4-mapped IPv6 form ("::ffff:1.2.3.4") unmapped.
std::string UnmapAddress(const std::string& addr);

}  // namespace http
