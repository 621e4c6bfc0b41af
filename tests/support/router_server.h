// Serves an http::Router on 127.0.0.1 with a free port on its own thread
// for the life of the object. Header-only: targets that include it link
// torvane_lib_http themselves.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace torvane::testing {

class RouterServer {
 public:
  explicit RouterServer(const http::Router& router, http::ServerOptions opts = {}) {
    opts.Host = "127.0.0.1";
    opts.Port = 0;
    server_ = std::make_unique<http::Server>(router, opts);
    thread_ = std::thread([this] {
      try {
        server_->ListenAndServe();
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
    if (!server_->WaitBound(std::chrono::seconds(30))) {
      thread_.join();
      throw std::runtime_error("router server: cannot listen: " + error_);
    }
  }
  ~RouterServer() {
    try {
      server_->Shutdown(std::chrono::seconds(30));
    } catch (const std::exception& e) {
      // A test that left a handler blocked has failed already; the join
      // below waits for that handler.
      std::fprintf(stderr, "router server: %s\n", e.what());
    }
    thread_.join();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  http::Server& server() { return *server_; }
  int port() const { return server_->BoundPort(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string error_;
};

}  // namespace torvane::testing
