// What the tests of the start steps share: nodes of one process, their
// captured logs, waiting on a condition, and API keys of a running node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orchestrator_access.h"
#include "config/config.h"
#include "log/logger.h"
#include "models/attack.h"
#include "base/clock.h"
#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "peer/sync.h"
#include "api_keys.h"
#include "models/user.h"
#include "storage/api_keys_db.h"
#include "storage/users_db.h"
#include "temp_dir.h"

namespace torvane::orchestrator {

namespace steps {

// A node's log lines, kept for checks and for the message of a failed one.
struct Captured {
  // Lines holding `skipInDump` are left out of dump() (not out of count()).
  explicit Captured(std::string skipInDump = "") : skip(std::move(skipInDump)) {}

  std::mutex mu;
  std::vector<std::string> lines;
  std::string skip;

  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  std::string dump() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines)
      if (skip.empty() || l.find(skip) == std::string::npos) out += l;
    return out;
  }
  int count(std::string_view text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The settings every node of these tests starts from: Redis off, the API
// on any free port, its database in `dir`, one protected prefix, detection
// on, and the mesh (when a test enables it) on loopback at any port.
inline std::shared_ptr<config::Config> nodeConfig(const testing::TempDir& dir, const std::string& name) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Edge.Name = name;
  cfg->Edge.Region = "eu-west";
  cfg->Redis.Enabled = false;
  cfg->API.Port = 0;  // any free port
  cfg->Database.Path = dir.file(name + ".db");
  cfg->Network.Prefixes = {"203.0.113.0/24"};
  cfg->Detection.Enabled = true;
  cfg->Mesh.BindAddr = "127.0.0.1";
  cfg->Mesh.BindPort = 0;
  return cfg;
}

// A node's BGP towards its own gobgpd on loopback, which dials it at
// `bgpPort` (testing::Gobgpd::Options::DialingNode).
inline void withRouter(config::Config& cfg, int bgpPort) {
  cfg.BGP.Enabled = true;
  cfg.BGP.LocalASN = 65000;
  cfg.BGP.RouterID = "192.0.2.254";  // also the next hop; gobgpd refuses 127.x
  cfg.BGP.Neighbors = {"127.0.0.1"};
  cfg.BGP.ListenPort = bgpPort;
  cfg.BGP.HoldTime = 9;
}

// A real peer manager's settings for a peer of these tests: on loopback,
// quick to dial again and to notice a dead link.
inline peer::ManagerOptions quickPeerOptions() {
  peer::ManagerOptions o;
  o.listenHost = "127.0.0.1";
  o.conn.minBackoff = std::chrono::milliseconds(20);
  o.conn.maxBackoff = std::chrono::milliseconds(200);
  o.conn.heartbeatInterval = std::chrono::milliseconds(50);
  return o;
}

// Stores a new API key of that role in the node's key store, owned by the
// account "admin" (made an active admin unless it exists: a key acts for
// its owner); returns the key as a client sends it.
inline std::string addAPIKey(Orchestrator& node, const std::string& role) {
  if (auto* users = node.userStore(); users && !users->Exists("admin")) {
    models::User u;
    u.ID = "admin";
    u.Username = "admin";
    u.PasswordHash = "unused";
    u.Role = models::UserRoleAdmin;
    u.Active = true;
    users->Save(u);
  }
  auto issued = testing::IssueAPIKey(role, base::SystemClock::Instance().Now());
  OrchestratorTestAccess::apiKeys(node).Save(issued.Record);
  return issued.Key;
}

}  // namespace steps
}  // namespace torvane::orchestrator
