#include "http/server.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/error.h"

namespace http {

std::string UnmapAddress(const std::string& addr) {
  static constexpr std::string_view kMapped = "::ffff:";
  if (addr.size() > kMapped.size() && addr.compare(0, kMapped.size(), kMapped) == 0 &&
      addr.find('.') != std::string::npos) {
    return addr.substr(kMapped.size());
  }
  return addr;
}

namespace {

void serveOne(const Router& router, const httplib::Request& hreq, httplib::Response& hres) {
  ServerRequest req;
  req.Method = hreq.method;
  req.Path = hreq.path;
  if (size_t q = hreq.target.find('?'); q != std::string::npos) req.RawQuery = hreq.target.substr(q + 1);
  req.Header.reserve(hreq.headers.size());
  for (const auto& [k, v] : hreq.headers) {
    // The transport adds the peer as pseudo-headers; a client may send the
    // same names, so none of them is passed on.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.Header.emplace_back(k, v);
  }
  req.Body = hreq.body;
  req.RemoteAddr = UnmapAddress(hreq.remote_addr);
  req.RemotePort = hreq.remote_port;

  ServerResponse res;
  router.Serve(req, res);

  hres.status = res.Status;
  std::string contentType;
  for (auto& [k, v] : res.Header) {
    if (k == "Content-Type") {
      contentType = v;
      continue;
    }
    hres.headers.emplace(k, v);
  }
  if (!res.Body.empty() || !contentType.empty()) {
    hres.body = std::move(res.Body);
    if (!contentType.empty()) hres.set_header("Content-Type", contentType);
  }
}

}  // namespace

Server::Server(const Router& router, ServerOptions options) : router_(router), options_(std::move(options)) {}

Server::~Server() = default;

void Server::ListenAndServe() {
  auto impl = std::make_unique<httplib::Server>();
  size_t threads = options_.Threads == 0 ? 1 : options_.Threads;
  impl->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl->set_read_timeout(options_.ReadTimeout.count(), 0);
  impl->set_write_timeout(options_.WriteTimeout.count(), 0);
  impl->set_keep_alive_timeout(options_.IdleTimeout.count());
  impl->set_keep_alive_max_count(options_.MaxRequestsPerConnection == 0 ? 1 : options_.MaxRequestsPerConnection);
  impl->set_payload_max_length(options_.MaxBodyBytes);
  // The transport's default shares the port with any other listener
  // (SO_REUSEPORT), so a second node on the same port would start
  // silently. Only TIME_WAIT reuse is wanted; "::" also serves IPv4.
  auto listenFd = std::make_shared<std::atomic<int>>(-1);
  impl->set_socket_options([listenFd](int sock) {
    listenFd->store(sock);
    int yes = 1, no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // Answers go out as header and body writes; without this each small
    // answer waits for the peer's delayed ACK. Accepted sockets inherit it.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serveOne(router_, req, res); };
  impl->Get(".*", handler);
  impl->Post(".*", handler);
  impl->Put(".*", handler);
  impl->Delete(".*", handler);
  impl->Options(".*", handler);
  impl->Patch(".*", handler);
  impl->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
  });

  std::string shown = options_.Host + ":" + std::to_string(options_.Port);
  int port = -1;
  errno = 0;
  auto bindTo = [&](const std::string& host) {
    if (options_.Port == 0) return impl->bind_to_any_port(host);
    return impl->bind_to_port(host, options_.Port) ? options_.Port : -1;
  };
  if (options_.Host.empty()) {
    port = bindTo("::");
    if (port < 0) port = bindTo("0.0.0.0");
  } else {
    port = bindTo(options_.Host);
  }
  int err = errno;
  if (port < 0) {
    {
      std::lock_guard lock(mu_);
      bindFailed_ = true;
      done_ = true;
    }
    cv_.notify_all();
    std::string cause = err ? base::ErrnoText(err) : std::string("cannot bind");
    throw base::Error("listen tcp " + shown + ": " + cause, err);
  }
  // The transport listens with a backlog of 5, so a burst of clients
  // connecting at once would wait for SYN retries; widen it.
  if (int fd = listenFd->load(); fd >= 0) ::listen(fd, SOMAXCONN);
  httplib::Server* raw = impl.get();
  {
    std::lock_guard lock(mu_);
    impl_ = std::move(impl);
    boundPort_ = port;
    serving_ = true;
    if (stopRequested_) {
      done_ = true;
      cv_.notify_all();
      return;
    }
  }
  cv_.notify_all();
  raw->listen_after_bind();
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  httplib::Server* impl = nullptr;
  {
    std::lock_guard lock(mu_);
    // Noted even before the listener exists, so a ListenAndServe that is
    // about to bind returns instead of serving on.
    stopRequested_ = true;
    if (!serving_) return;
    impl = impl_.get();
    if (done_) return;
  }
  // The transport ignores stop() until its accept loop runs; ask until it
  // either runs and stops or has ended.
  while (true) {
    if (impl->is_running()) {
      impl->stop();
      break;
    }
    std::unique_lock lock(mu_);
    if (done_) return;
    if (cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return done_; })) return;
    if (std::chrono::steady_clock::now() >= until) throw base::Error("context deadline exceeded");
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, until, [this] { return done_; })) throw base::Error("context deadline exceeded");
}

int Server::BoundPort() const {
  std::lock_guard lock(mu_);
  return boundPort_;
}

bool Server::WaitBound(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return serving_ || bindFailed_ || done_; });
  return serving_;
}

}  // namespace http
