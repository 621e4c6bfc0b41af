// A real gobgpd started on loopback for BGP interoperability tests.
//
// The daemon gets a passive iBGP neighbour (the speaker under test, which
// connects from `neighbor`) with IPv4 unicast and IPv4 FlowSpec, listens
// for BGP on 127.0.0.1 with a free port and serves its gRPC API on another
// free port. Its tables are read with the `gobgp` command line tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace torvane::testing {

class Gobgpd {
 public:
  struct Options {
    uint32_t as = 65000;
    std::string routerId = "10.255.0.1";
    std::string neighbor = "127.0.0.2";
    int holdTime = 9;
    // false: gobgpd also connects to the neighbour, at `remotePort`.
    bool passive = true;
    int remotePort = 0;
    // Where gobgpd itself listens for BGP and connects from; port 0 picks a
    // free one. A node that dials its neighbours at the BGP port finds a
    // daemon on an address of its own at port 179 (binding it needs root).
    std::string address = "127.0.0.1";
    int port = 0;

    // The router of a node on this host: it dials the node's BGP port.
    static Options DialingNode(int nodePort) {
      Options o;
      o.neighbor = "127.0.0.1";
      o.passive = false;
      o.remotePort = nodePort;
      return o;
    }
  };

  // Starts gobgpd and waits until its API answers. Throws std::runtime_error
  // when the binary is missing or the daemon does not come up.
  Gobgpd();
  explicit Gobgpd(Options options);
  ~Gobgpd();
  Gobgpd(const Gobgpd&) = delete;
  Gobgpd& operator=(const Gobgpd&) = delete;

  int BgpPort() const { return bgpPort_; }
  int ApiPort() const { return apiPort_; }

  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  // Kills the daemon and starts it again on the same ports.
  void Restart();

  // `gobgp -j global rib -a <family>` ("ipv4" or "ipv4-flowspec"): an object
  // from prefix (or rule text) to a list of paths.
  nlohmann::json Rib(const std::string& family) const;
  size_t RibSize(const std::string& family) const;
  // Number of destinations from `gobgp global rib -a <family> summary`
  // (cheap for large tables).
  size_t RibCount(const std::string& family) const;
  // `gobgp -j neighbor <neighbor>`.
  nlohmann::json Neighbor() const;
  // The neighbour's session state in lower case ("idle", "active", "established").
  std::string NeighborState() const;
  // `gobgp neighbor <neighbor> <command> [--reason <reason>]`: "shutdown"
  // (Cease, administrative shutdown, the reason as its RFC 9003 text),
  // "reset" (administrative reset), "enable". Throws std::runtime_error
  // when the command fails.
  void NeighborCommand(const std::string& command, const std::string& reason = "") const;

  // Polls `cond` until it holds or `deadline` passes; returns the last result.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(60));

  // The daemon's log, for failure messages (its last few kilobytes).
  std::string Log() const;
  // How often `text` occurs in the whole log ("Peer Up": sessions that
  // came up).
  size_t LogCount(const std::string& text) const;

 private:
  void start();
  void kill();
  std::string cli(const std::string& args) const;

  Options options_;
  TempDir dir_;
  int bgpPort_ = 0;
  int apiPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace torvane::testing
