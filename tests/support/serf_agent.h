// A real `serf agent` started on loopback for gossip interoperability tests.
//
// Each agent binds 127.0.0.1 on a port free for both UDP and TCP, serves its
// RPC on another free port and logs at debug level into a temp dir. Members
// are read with `serf members -format=json`. The process is stopped by its
// id (and dies with the test process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace torvane::testing {

class SerfAgent {
 public:
  struct Options {
    std::string name;
    std::string encryptKey;  // base64, as `serf keygen` prints it; empty: plain
    std::string join;        // "host:port" to join at start, or empty
    std::string profile = "local";
  };

  // Starts the agent and waits until its RPC answers. Throws
  // std::runtime_error when serf is missing or does not come up.
  explicit SerfAgent(Options options);
  ~SerfAgent();
  SerfAgent(const SerfAgent&) = delete;
  SerfAgent& operator=(const SerfAgent&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Name() const { return options_.name; }

  // `serf members -format=json`: the "members" list (name, addr, status, tags...).
  nlohmann::json Members() const;
  // The status ("alive", "failed", "left", ...) of a member, or "" when not listed.
  std::string StatusOf(const std::string& member) const;
  // `serf leave` (graceful), then waits for the process to end.
  void Leave();
  // `serf event NAME PAYLOAD`; the command's exit status.
  int Event(const std::string& name, const std::string& payload) const;
  void Kill();    // SIGKILL
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  bool Running() const { return pid_ > 0; }
  std::string Log() const;

  // A new 32-byte key in base64 (`serf keygen`).
  static std::string Keygen();
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30));

 private:
  std::string rpc() const { return "-rpc-addr=127.0.0.1:" + std::to_string(rpcPort_); }
  void reap();

  Options options_;
  TempDir dir_;
  int port_ = 0;
  int rpcPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace torvane::testing
