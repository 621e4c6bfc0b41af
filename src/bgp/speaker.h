// The BGP speaker: internal BGP sessions to the configured routers, the
// blackhole routes and FlowSpec rules announced to them, and the book of
// announced paths keyed by rule name.
//
// The book's lock is the last lock taken by any caller (after the
// mitigation engine's and the scrubbing engine's) and is never held during
// a call into the BGP-4 library.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "bgp/path.h"
#include "bgp4/server.h"
#include "config/config.h"
#include "log/logger.h"
#include "models/mitigation.h"

namespace torvane::bgp {

// One booked path, as the console and the REST API show it.
struct ActivePath {
  std::string RuleName;
  std::string PathType;  // "blackhole" or "flowspec"
  std::string TargetIP;
  std::string Action;
  std::string Protocol;
  int64_t SourcePort = 0;
  std::string SourceIP;
  base::Time CreatedAt;

  base::Json ToJson() const;
};

struct AfiSafiStatus {
  std::string Family;  // "unicast", "flow_spec_unicast" or "unknown"
  uint32_t Advertised = 0;
  uint32_t Received = 0;
  uint32_t Accepted = 0;

  base::Json ToJson() const;
};

// One BGP neighbour.
struct PeerStatus {
  std::string NeighborAddress;
  uint32_t PeerASN = 0;
  std::string SessionState;  // "IDLE" ... "ESTABLISHED"
  int64_t Uptime = 0;        // Unix seconds of the last session start; 0 when none
  uint64_t MessagesSent = 0;
  uint64_t MessagesReceived = 0;
  uint32_t PrefixesSent = 0;
  uint32_t PrefixesReceived = 0;
  std::vector<AfiSafiStatus> AfiSafis;
  bool AdminDown = false;
  uint64_t KeepalivesSent = 0, KeepalivesRecv = 0;
  uint64_t UpdatesSent = 0, UpdatesRecv = 0;
  uint64_t NotificationsSent = 0, NotificationsRecv = 0;
  // Why the session last closed or failed to open (a NOTIFICATION, an OPEN
  // we refused, a refused connection); empty once it is established. Shown
  // by the console, not part of the JSON record.
  std::string LastError;

  base::Json ToJson() const;
};

// Settings that tests change; production keeps the defaults.
struct SpeakerOptions {
  uint16_t RemotePort = 179;   // TCP port of the neighbours
  std::string LocalAddress;    // source address of outbound sessions; empty: any
  uint16_t ConnectRetry = 10;  // seconds
  std::string ListenAddress = "0.0.0.0";
};

class Speaker {
 public:
  // New: an unstarted speaker with an empty book. `cfg` is copied: the
  // session settings hold until the node starts again.
  Speaker(const config::BGPConfig& cfg, logging::Logger logger, SpeakerOptions options = {},
          base::Clock& clock = base::SystemClock::Instance());
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Starts the BGP-4 server and adds every neighbour as an internal peer.
  // Throws "failed to start BGP: %w"; a refused neighbour is only logged.
  void Start();
  // Withdraws every booked path and stops the server. A stopped speaker
  // does not start again.
  void Stop();

  // Returns the rule name "NR-" + ip; throws base::Error.
  std::string AddBlackhole(const std::string& ip);
  // The same route booked under a name of the caller's (the console's
  // manual paths); a name booked to the same route shares it. Returns the
  // name; throws base::Error.
  std::string AddBlackholeNamed(const std::string& ip, const std::string& ruleName);
  // Returns rule.RuleName; throws base::Error.
  std::string AddFlowSpec(const models::ScrubRule& rule);
  // Withdraws the booked path of that name; an unbooked name is no error.
  // The name leaves the book even when the withdrawal fails (and throws).
  void removePath(const std::string& ruleName);

  // The settings the sessions were started with.
  const config::BGPConfig& Config() const { return cfg_; }
  bool IsEstablished() const;
  int64_t ActivePathCount() const;
  // Whether a path is booked under that name.
  bool HasPath(const std::string& ruleName) const;
  std::vector<ActivePath> ListActivePaths() const;
  // enabled, established, local_asn, router_id, active_paths, peer_count.
  base::Json GetStatus() const;
  std::vector<PeerStatus> ListPeers() const;

 private:
  struct activePathEntry {
    std::string PathKey;  // the announced path this name owns a share of
    std::string TargetIP;
    std::string PathType;
    std::string Action;
    std::string Protocol;
    int64_t SourcePort = 0;
    std::string SourceIP;
    base::Time CreatedAt;
  };

  // One path in the server's store. Names whose paths have one NLRI share
  // it (the server keeps one path per NLRI): it is withdrawn when the last
  // of them goes.
  struct announcedPath {
    bgp4::PathId ID = 0;
    size_t Owners = 0;
  };

  bgp4::Server* running() const;  // the server, or throws when not running
  void withdraw(const std::string& ruleName) ABSL_LOCKS_EXCLUDED(changeMu_);
  // Announces the path and books the name to it; a name booked to another
  // path gives that share up (withdrawing the path when it was the last).
  void announce(const std::string& name, const Path& path, activePathEntry entry) ABSL_LOCKS_EXCLUDED(changeMu_);
  void deleteFromServer(bgp4::PathId id, const std::string& ruleName);

  const config::BGPConfig cfg_;
  logging::Logger logger_;
  SpeakerOptions options_;
  base::Clock& clock_;
  std::unique_ptr<bgp4::Server> server_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  // Serialises announcements and withdrawals so the book and the server's
  // store change together; taken before activePathsMu_ and held across the
  // server calls (the server calls nothing back).
  base::Mutex changeMu_;
  mutable base::Mutex activePathsMu_ ABSL_ACQUIRED_AFTER(changeMu_);
  absl::flat_hash_map<std::string, activePathEntry> activePaths_ ABSL_GUARDED_BY(activePathsMu_);
  absl::flat_hash_map<std::string, announcedPath> paths_ ABSL_GUARDED_BY(activePathsMu_);
};

}  // namespace torvane::bgp
