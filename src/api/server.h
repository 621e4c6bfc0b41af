// The API server: owner of the node's one router and HTTP listener.
//
// NewServer takes the node's components as one Collaborators value and its
// running settings as one Settings value; a collaborator that is absent
// leaves its routes out, so a client sees 404 for a feature the node lacks.
// Each handler family registers its own routes (handlers/*_handler.h); the
// server fixes the order of the families. Routes are fixed
// once NewServer returns. Start serves on its caller's thread until Stop;
// Stop is a graceful shutdown within 5 seconds.
//
// Configuration is read through snapshots: every use takes the current
// immutable record from the ConfigSource; nothing edits a record in place.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"

namespace torvane::config {
class SavePath;
}
namespace torvane::storage {
class MitigationStorer;
class ProtectedStorer;
class UserStorer;
class AttackStorer;
class RuleStorer;
class WebhookStorer;
class APIKeyStore;
class NetworkPrefixStorer;
class ServiceProfileStorer;
class ScrubRuleStorer;
class WhitelistStorer;
class IPLabelStorer;
class IPTrafficHistoryStore;
class IPBandwidthStorer;
class RuleHitStatsStorer;
class SetupStateStorer;
}  // namespace torvane::storage
namespace torvane::mitigation {
class Engine;
class WhitelistMatcher;
}  // namespace torvane::mitigation
namespace torvane::ipfix {
class Collector;
class NetworkMatcher;
class FlowTracker;
}  // namespace torvane::ipfix
namespace torvane::detection {
class Engine;
}
namespace torvane::geoip {
class Tracker;
}
namespace torvane::webhook {
class Manager;
}
namespace torvane::bgp {
class Speaker;
}
namespace torvane::web {
class Sessions;
class WebConsole;
}
namespace torvane::storage {
class TrafficSignatureStorer;
class TrafficObservationStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class TrafficClassifier;
}
namespace torvane::peer {
class Manager;
}
namespace torvane::mesh {
class Node;
class AttackCorrelator;
}  // namespace torvane::mesh

namespace torvane::update {
class Server;
}

namespace torvane::api {

namespace middleware {
class KeyUseRecorder;
}

// Where the server reads the running configuration (one snapshot per use)
// and, for configuration updates, publishes a new one.
struct ConfigAccess {
  std::function<std::shared_ptr<const config::Config>()> Snapshot;
  // Publishes a whole new record to the node; empty when the node takes no
  // updates at run time.
  std::function<void(std::shared_ptr<const config::Config>)> Publish;
  // Applies `edit` to a copy of the record in force and publishes the
  // result, serialised with every other edit of the node; when `edit`
  // throws, nothing is published and the error leaves. When empty, the
  // server builds it from Snapshot and Publish (serialised only among its
  // own edits).
  std::function<void(const std::function<void(config::Config&)>&)> Update;
};

// The node's components that the server may serve; each may be absent
// (nullptr), and an absent one leaves its routes out. The orchestrator owns
// them all; the server only references them.
struct Collaborators {
  storage::MitigationStorer* mitigationStore = nullptr;
  mitigation::Engine* mitigator = nullptr;  // absent on a controller
  storage::ProtectedStorer* protectedStore = nullptr;
  storage::UserStorer* userStore = nullptr;
  storage::AttackStorer* attackStore = nullptr;
  storage::RuleStorer* ruleStore = nullptr;
  storage::WebhookStorer* webhookStore = nullptr;
  webhook::Manager* webhookMgr = nullptr;
  ipfix::Collector* collector = nullptr;
  detection::Engine* detector = nullptr;
  geoip::Tracker* geoTracker = nullptr;
  ipfix::FlowTracker* flowTracker = nullptr;
  storage::IPLabelStorer* ipLabelStore = nullptr;
  storage::IPTrafficHistoryStore* ipTrafficHistory = nullptr;
  storage::IPBandwidthStorer* ipBWStore = nullptr;
  storage::RuleHitStatsStorer* ruleHitStatsStore = nullptr;
  storage::APIKeyStore* apiKeyStore = nullptr;
  storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
  std::shared_ptr<ipfix::NetworkMatcher> networkMatcher;
  storage::ServiceProfileStorer* serviceProfileStore = nullptr;
  storage::ScrubRuleStorer* scrubRuleStore = nullptr;
  storage::WhitelistStorer* whitelistStore = nullptr;
  mitigation::WhitelistMatcher* whitelistMatcher = nullptr;  // may be absent with a whitelist store
  bgp::Speaker* bgpSpeaker = nullptr;
  detection::TrafficClassifier* trafficClassifier = nullptr;
  storage::TrafficSignatureStorer* sigStore = nullptr;
  storage::TrafficObservationStorer* obsStore = nullptr;
  peer::Manager* peerMgr = nullptr;
  mesh::Node* meshNode = nullptr;
  mesh::AttackCorrelator* attackCorrelator = nullptr;
  // Serves this node's executable to other edges under "/internal".
  update::Server* updateServer = nullptr;
  // Where the console keeps the first-run setup's completion.
  storage::SetupStateStorer* setupStateStore = nullptr;
};

// How the server runs.
struct Settings {
  std::string version = "dev";
  // The configuration file that PUT /config writes; empty when the node
  // runs without one.
  std::string configPath;
  // The save path that PUT /config and the console's writers share; when
  // absent the server makes one over configPath and the configuration
  // edit of its ConfigAccess.
  std::shared_ptr<config::SavePath> configFile;
  // "standalone", "sensor" or "controller"; a sensor has no console.
  std::string mode;
  // The console's session signing key (see web/session.h); without one the
  // console signs with a key made for this process only. Never logged.
  std::optional<std::string> sessionKey;
  // Where to listen and how the transport is bounded; when absent the
  // server listens on every interface at api.port.
  std::optional<http::ServerOptions> transport;
  base::Clock* clock = nullptr;  // the system clock when null
};

class Server {
 public:
  static std::unique_ptr<Server> NewServer(ConfigAccess config, logging::Logger logger, Collaborators deps,
                                           Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on ":" + api.port and serves until Stop; throws base::Error
  // when the listener fails (port in use). Returns normally after Stop.
  void Start();
  // Graceful shutdown within 5 seconds; throws base::Error("context
  // deadline exceeded") when requests still ran at the deadline. Before
  // Start created the listener there is nothing to shut down; a Start that
  // comes later returns at once.
  void Stop();
  // The port bound by Start (0 before), and a wait for it: true once the
  // listener is bound, false when the timeout passed or the server stopped
  // first. The wait holds no lock of the server.
  int Port() const;
  bool WaitListening(std::chrono::milliseconds timeout) const;

  const http::Router& Router() const { return router_; }
  const std::string& Version() const { return settings_.version; }
  base::Time StartTime() const { return startTime_; }
  // The console's session checker; nullptr on a node without console.
  const web::Sessions* Sessions() const { return sessions_.get(); }

  const Collaborators& Deps() const { return deps_; }

 private:
  struct Handlers;

  Server(ConfigAccess config, logging::Logger logger, Collaborators deps, Settings settings);
  void buildHandlers();
  void setupRouter();
  void registerRESTRoutes(http::RouterGroup& v1);
  void mountConsole();
  // The configuration edit of ConfigAccess, or one built from its Snapshot
  // and Publish.
  std::function<void(const std::function<void(config::Config&)>&)> configEdit() const;

  ConfigAccess config_;
  // configEdit(), made once, so every editor of the server shares its lock.
  std::function<void(const std::function<void(config::Config&)>&)> edit_;
  std::shared_ptr<config::SavePath> configFile_;
  logging::Logger logger_;
  base::Clock* clock_;
  http::Router router_;
  Collaborators deps_;
  Settings settings_;
  base::Time startTime_;
  std::unique_ptr<web::Sessions> sessions_;
  std::unique_ptr<web::WebConsole> console_;
  std::unique_ptr<middleware::KeyUseRecorder> keyUses_;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<http::Server> httpServer_;
  mutable std::mutex mu_;  // guards httpServer_ and stopped_
  // Signalled when httpServer_ is created or the server stops. httpServer_
  // is never replaced once set, so a waiter may use it after unlocking.
  mutable std::condition_variable created_;
  bool stopped_ = false;
};

// A new random version-4 UUID (36 characters).
std::string generateID();

}  // namespace torvane::api
