// A private redis-server for tests: started on 127.0.0.1 with a free port,
// without persistence, in its own temporary directory. The process is stopped
// when the object dies.
#pragma once

#include <sys/types.h>

#include <string>

#include "temp_dir.h"

namespace torvane::testing {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING. Fails the calling
  // test with a clear message when redis-server is not installed. A
  // non-empty password turns on requirepass.
  explicit RedisServer(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  const std::string& password() const { return password_; }
  bool running() const { return pid_ > 0; }

  // Stops the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
  void Stop();
  // Starts it again on the same port (after Stop, or as a restart).
  void Start();
  void Restart();

 private:
  void spawn();
  bool answersPing() const;

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace torvane::testing
