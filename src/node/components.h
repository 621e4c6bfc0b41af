// The node's components as the API server and the console see them: raw,
// non-owning pointers, grouped by subsystem. The orchestrator owns every
// component for the life of the process and fills one Components value
// before it builds the API server; the server and the console keep a
// reference to it (or to the group a page family needs), so the value must
// outlive them. Any pointer may be null: a component the node does not run
// is absent, and whoever serves it leaves its routes out.
//
// This unit knows only names (forward declarations), so every unit that
// serves the node may include it without including the units it names.
// Each member has the name the orchestrator gives the component in its own
// groups and accessors.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/time.h"

namespace base {
class Clock;
}
namespace http {
struct ServerOptions;
}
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
class SetupStateStorer;
class TrafficSignatureStorer;
class TrafficObservationStorer;
class IPTrafficHistoryStore;
class IPLabelStorer;
class IPBandwidthStorer;
class RuleHitStatsStorer;
}  // namespace torvane::storage
namespace torvane::ipfix {
class NetworkMatcher;
class Collector;
class FlowTracker;
}  // namespace torvane::ipfix
namespace torvane::mitigation {
class Engine;
class WhitelistMatcher;
}  // namespace torvane::mitigation
namespace torvane::bgp {
class Speaker;
}
namespace torvane::webhook {
class Manager;
}
namespace torvane::detection {
class Engine;
class TrafficClassifier;
}  // namespace torvane::detection
namespace torvane::geoip {
class Tracker;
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

namespace torvane::node {

// The stores over the node's database, and the network matcher loaded from
// the prefix store.
struct StorageParts {
  storage::MitigationStorer* mitigationStore = nullptr;
  storage::ProtectedStorer* protectedStore = nullptr;
  storage::UserStorer* userStore = nullptr;
  storage::AttackStorer* attackStore = nullptr;
  storage::RuleStorer* ruleStore = nullptr;
  storage::WebhookStorer* webhookStore = nullptr;  // with the webhook manager only
  storage::APIKeyStore* apiKeyStore = nullptr;
  storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
  storage::ServiceProfileStorer* serviceProfileStore = nullptr;
  storage::ScrubRuleStorer* scrubRuleStore = nullptr;
  storage::WhitelistStorer* whitelistStore = nullptr;
  // Where the console keeps the first-run setup's completion.
  storage::SetupStateStorer* setupStateStore = nullptr;
  // With the traffic classifier only.
  storage::TrafficSignatureStorer* sigStore = nullptr;
  storage::TrafficObservationStorer* obsStore = nullptr;
  // The recorders' stores.
  storage::IPTrafficHistoryStore* ipTrafficHistoryStore = nullptr;
  storage::IPLabelStorer* ipLabelStore = nullptr;
  storage::IPBandwidthStorer* ipBandwidthStore = nullptr;
  storage::RuleHitStatsStorer* ruleHitStatsStore = nullptr;
  std::shared_ptr<ipfix::NetworkMatcher> networkMatcher;
};

// Mitigation and BGP, and the webhook manager that reports them.
struct MitigationParts {
  mitigation::Engine* mitigator = nullptr;  // absent on a controller
  bgp::Speaker* bgpSpeaker = nullptr;
  mitigation::WhitelistMatcher* whitelistMatcher = nullptr;  // may be absent with a whitelist store
  webhook::Manager* webhookMgr = nullptr;
};

struct DetectionParts {
  detection::Engine* detectionEngine = nullptr;
  detection::TrafficClassifier* trafficClassifier = nullptr;
};

// Flow collection and the trackers it feeds.
struct FlowParts {
  ipfix::Collector* collector = nullptr;
  ipfix::FlowTracker* flowTracker = nullptr;
  geoip::Tracker* geoTracker = nullptr;
};

// The links between edges.
struct ClusterParts {
  peer::Manager* peerManager = nullptr;
  mesh::Node* meshNode = nullptr;
  mesh::AttackCorrelator* attackCorrelator = nullptr;
};

struct UpdateParts {
  // Serves this node's executable to other edges.
  update::Server* updateServer = nullptr;
};

struct Components {
  StorageParts storage;
  MitigationParts mitigation;
  DetectionParts detection;
  FlowParts flows;
  ClusterParts cluster;
  UpdateParts update;
};

// How the node runs, as the API server and the console read it.
struct Settings {
  std::string version = "dev";
  // "standalone", "sensor" or "controller"; a sensor has no console.
  std::string mode;
  // The configuration file that PUT /config, the setup wizard and the
  // console's editor write; empty when the node runs without one.
  std::string configPath;
  // The save path those writers share; when absent the API server makes one
  // over configPath.
  std::shared_ptr<config::SavePath> configFile;
  // The console's session signing key (see web/session.h); without one the
  // API server makes a key for this process only. Never logged.
  std::optional<std::string> sessionKey;
  base::Clock* clock = nullptr;  // the system clock when null
  // When the node started (the console's uptime); the API server sets it
  // for the console.
  base::Time startTime{};
  // The initial admin password (the deployment's setting or the generated
  // file's contents) that the setup wizard asks for; empty when unknown.
  std::string initialAdminPassword;
  // Where the API server listens and how its transport is bounded; when
  // absent it listens on every interface at api.port.
  std::shared_ptr<const http::ServerOptions> transport;

  // The session signing key, empty when none was given; never logged or
  // shown.
  const std::string& SessionSecret() const {
    static const std::string none;
    return sessionKey ? *sessionKey : none;
  }
};

}  // namespace torvane::node
