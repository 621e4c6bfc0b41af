// A cpp-httplib server on 127.0.0.1 with a free port, running on its own
// thread for the life of the object. Header-only: targets that include it
// link PkgConfig::HTTPLIB themselves.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace torvane::testing {

class HttpTestServer {
 public:
  // Routes must be registered before the server starts serving.
  explicit HttpTestServer(const std::function<void(httplib::Server&)>& routes)
      : HttpTestServer(std::make_unique<httplib::Server>(), routes, "http") {}
  ~HttpTestServer() {
    // stop() is a no-op until the accept loop runs; a short test can get here
    // before that, so wait for the loop (or its end) first.
    while (!server_->is_running() && !done_.load()) std::this_thread::yield();
    if (!done_.load()) server_->stop();
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 protected:
  HttpTestServer(std::unique_ptr<httplib::Server> server, const std::function<void(httplib::Server&)>& routes,
                 std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    if (!server_->is_valid()) throw std::runtime_error("http test server: cannot set up the server");
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("http test server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      done_ = true;
    });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The same over https, with a self-signed certificate for 127.0.0.1 made
// for it; a client trusts it through caFile().
class HttpsTestServer : public HttpTestServer {
 public:
  // Writes the certificate and its key into dir.
  HttpsTestServer(const std::string& dir, const std::function<void(httplib::Server&)>& routes)
      : HttpTestServer(makeServer(dir), routes, "https"), caFile_(dir + "/https-test-cert.pem") {}
  const std::string& caFile() const { return caFile_; }

 private:
  static std::unique_ptr<httplib::Server> makeServer(const std::string& dir) {
    const std::string cert = dir + "/https-test-cert.pem", key = dir + "/https-test-key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("https test server: openssl req failed");
    return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  }
  std::string caFile_;
};

// A gate that handler threads wait at until the test opens it, and that
// counts how many are waiting.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  // Blocks until at least n threads wait at the gate.
  void AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace torvane::testing
