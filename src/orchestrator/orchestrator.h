// The Orchestrator owns every component and store of the node for the life
// of the process: it decides from the mode and the configuration which
// components exist, builds and wires them in one fixed order (Start), waits
// for SIGINT or SIGTERM (Run) and stops them in roughly the reverse order
// (Stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "config/config.h"
#include "config/store.h"
#include "ipfix/types.h"
#include "log/logger.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "orchestrator/status.h"

namespace torvane::storage {
class Database;
class MitigationDBStore;
class ProtectedDBStore;
class UserDBStore;
class AttackDBStore;
class RuleDBStore;
class WebhookDBStore;
class APIKeyStore;
class NetworkPrefixDBStore;
class ServiceProfileDBStore;
class ScrubRuleDBStore;
class WhitelistDBStore;
class SetupStateDBStore;
class TrafficHistoryStore;
class IPTrafficHistoryStore;
class IPLabelDBStore;
class RuleHitStatsDBStore;
class IPBandwidthDBStore;
class BaselineDBStore;
class TrafficSignatureDBStore;
class TrafficObservationDBStore;
}  // namespace torvane::storage
namespace torvane::ipfix {
class NetworkMatcher;
class Collector;
class FlowTracker;
}  // namespace torvane::ipfix
namespace torvane::redis {
class RedisClient;
class Publisher;
class Subscriber;
struct Command;
}  // namespace torvane::redis
namespace torvane::bgp {
class Speaker;
}
namespace torvane::mitigation {
class BGPSpeaker;
class Engine;
class ScrubbingEngine;
class ScrubRuleGenerator;
class WhitelistMatcher;
}  // namespace torvane::mitigation
namespace torvane::detection {
class Engine;
class RuleEnforcer;
class TemporalTracker;
class ReputationTracker;
class PatternMatcher;
class BaselinePersistence;
class ServiceProfileCache;
class TrafficClassifier;
class AutoProfiler;
class AIClassifier;
}  // namespace torvane::detection
namespace torvane::recorders {
class RuleHitCounter;
class TrafficHistoryRecorder;
class IPHistoryRecorder;
class BandwidthAccountant;
}  // namespace torvane::recorders
namespace torvane::geoip {
class Tracker;
}
namespace torvane::webhook {
class Manager;
}
namespace torvane::api {
class Server;
}
namespace torvane::mesh {
class Node;
class AttackCorrelator;
class StatusSyncManager;
struct MeshMessage;
}  // namespace torvane::mesh
namespace torvane::storage {
class GlobalAttackDBStore;
}
namespace torvane::peer {
class Manager;
class SyncCoordinator;
struct Message;
}  // namespace torvane::peer

namespace torvane::update {
class Server;
class Manager;
}  // namespace torvane::update

namespace torvane::orchestrator {

class FlowPath;

// The deployment's setting for the default admin account's initial
// password: the variable itself, or a file (readable only by the service)
// that holds it. Without either, the node generates a password and leaves it
// in a file of mode 0600 beside the database. The password is never logged.
inline constexpr const char* kAdminPasswordEnv = "TORVANE_ADMIN_PASSWORD";
inline constexpr const char* kAdminPasswordFileEnv = "TORVANE_ADMIN_PASSWORD_FILE";
// File, beside the database, that receives a generated initial password when
// neither variable is set.
inline constexpr const char* kGeneratedAdminPasswordFile = "admin-initial-password";

// Tells others of this node's attacks: the peer links and the mesh each
// install one once they exist (the peer links ignore updates).
class AttackAnnouncer {
 public:
  virtual ~AttackAnnouncer() = default;
  virtual void AttackDetected(const models::Attack& attack) = 0;
  virtual void AttackUpdated(const models::Attack& attack) = 0;
  virtual void AttackEnded(const models::Attack& attack) = 0;
};

// Request id of an automatic mitigation, and the id an attack carries once
// it is mitigated automatically.
std::string AutoMitigationRequestID(const std::string& attackID);  // "detection:" + id
std::string AutoMitigationID(const std::string& attackID);         // "auto:" + id

// A block or unblock order from outside (the Redis channel, a peer link,
// the mesh), as the mitigation engine gets it.
struct MitigationOrder {
  std::string Channel;  // "redis", "peer", "mesh": for the log
  std::string Action;
  std::string TargetIP;
  std::string Mode;
  std::vector<std::string> SourceIPs;
  std::string RequestID;  // what the engine records after "redis:"
};

// A handler of received peer messages (the peer manager's PeerMessageHandler).
using PeerHandler = std::function<void(const peer::Message&)>;
// The handler that hands messages of the listed types to `consumer` and
// every other message to `next` (either may be empty: nothing is done).
PeerHandler ChainPeerHandler(std::vector<std::string> types, PeerHandler consumer, PeerHandler next);

class Orchestrator {
 public:
  // `store` publishes the running configuration; every edit (REST API,
  // console, setup wizard) goes through it and reaches the components that
  // take live changes.
  Orchestrator(std::string mode, std::shared_ptr<config::Store> store, logging::Logger logger, std::string version,
               std::string configPath, base::Clock& clock = base::SystemClock::Instance());
  // A store of its own, seeded with a copy of `cfg`.
  Orchestrator(std::string mode, std::shared_ptr<const config::Config> cfg, logging::Logger logger,
               std::string version, std::string configPath, base::Clock& clock = base::SystemClock::Instance());
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // A dry run (before Start): the mitigation engine runs in its log-only
  // mode, with no speaker attached, so no order becomes a route.
  void SetDryRun(bool on) { dryRun_ = on; }
  // Runs the start steps; a fatal failure ends the process from inside.
  void Start();
  // Start, then wait for SIGINT or SIGTERM, then Stop.
  void Run();
  // The stop sequence; every component that was built is stopped once.
  void Stop();

  const std::string& Mode() const { return mode_; }
  // The mode table: whether the component of that name runs on this node.
  bool needsComponent(std::string_view name) const;

  base::Time StartTime() const { return startTime_; }
  const std::string& ConfigPath() const { return configPath_; }
  // The configuration in force (one snapshot; take a new one per use).
  config::Snapshot Config() const { return store_->Current(); }
  config::Store& ConfigStore() const { return *store_; }

  // Components built by Start (nullptr while absent).
  storage::Database* db() const { return db_.get(); }
  redis::RedisClient* redisClient() const { return redisClient_.get(); }
  storage::UserDBStore* userStore() const { return userStore_.get(); }
  storage::NetworkPrefixDBStore* networkPrefixStore() const { return networkPrefixStore_.get(); }
  const std::shared_ptr<ipfix::NetworkMatcher>& networkMatcher() const { return networkMatcher_; }
  bgp::Speaker* bgpSpeaker() const { return bgpSpeaker_.get(); }
  mitigation::Engine* mitigator() const { return mitigator_.get(); }
  mitigation::ScrubbingEngine* scrubbingEngine() const { return scrubbingEngine_.get(); }
  webhook::Manager* webhookMgr() const { return webhookMgr_.get(); }
  detection::Engine* detectionEngine() const { return detectionEngine_.get(); }
  detection::RuleEnforcer* ruleEnforcer() const { return ruleEnforcer_.get(); }
  // Detection's companions (console and peer sync read and exchange them).
  detection::TemporalTracker* temporalTracker() const { return temporalTracker_.get(); }
  detection::ReputationTracker* reputationTracker() const { return reputationTracker_.get(); }
  detection::PatternMatcher* patternMatcher() const { return patternMatcher_.get(); }
  recorders::RuleHitCounter* ruleHitCounter() const { return ruleHitCounter_.get(); }
  recorders::TrafficHistoryRecorder* trafficHistoryRecorder() const { return trafficHistoryRecorder_.get(); }
  recorders::IPHistoryRecorder* ipHistoryRecorder() const { return ipHistoryRecorder_.get(); }
  recorders::BandwidthAccountant* bandwidthAccountant() const { return bandwidthAccountant_.get(); }
  detection::ServiceProfileCache* serviceProfileCache() const { return serviceProfileCache_.get(); }
  detection::TrafficClassifier* trafficClassifier() const { return trafficClassifier_.get(); }
  detection::AutoProfiler* autoProfiler() const { return autoProfiler_.get(); }
  detection::AIClassifier* aiClassifier() const { return aiClassifier_.get(); }
  geoip::Tracker* geoTracker() const { return geoTracker_.get(); }
  ipfix::Collector* collector() const { return collector_.get(); }
  ipfix::FlowTracker* flowTracker() const { return flowTracker_.get(); }
  api::Server* apiServer() const { return apiServer_.get(); }
  redis::Publisher* redisPublisher() const { return redisPublisher_.get(); }
  redis::Subscriber* redisSubscriber() const { return redisSubscriber_.get(); }

  // Handler of the Redis channel's commands.
  void redisCommandHandler(const redis::Command& cmd);
  // The Redis publisher's status probes.
  int64_t getActiveBlocks() const;
  bool getRouterConnected() const;
  // This edge's figures for its peers.
  EdgeStatusFigures statusFigures() const;
  // Orders refused for their target.
  uint64_t CommandsRefused() const { return commandsRefused_.load(); }
  // The mesh node stays after a failed start (the API still lists it).
  mesh::Node* meshNode() const { return meshNode_.get(); }
  mesh::AttackCorrelator* attackCorrelator() const { return correlator_.get(); }
  // Kept after a failed start (without listener or tasks).
  peer::Manager* peerManager() const { return peerMgr_.get(); }
  // The end of the peer handler chain: block, unblock and the two attack
  // messages; every other type is ignored.
  void peerCommandHandler(const peer::Message& m);
  // This edge's status for its peers.
  peer::EdgeStatusData peerStatus() const;

 private:
  friend struct OrchestratorTestAccess;

  // The first steps (storage_steps.cpp): storage, Redis and the default
  // account.
  void initDatabase();
  void initStores();
  void initRedis();
  void initNetworkMatcher();
  void initDefaultAdmin();

  // The component assembly, in start order, each in the file of what it
  // starts (*_steps.cpp). Each checks its own condition.
  void initBGP();
  void initMitigation();
  void initRedisSubscriber();
  void initPeer();
  void initUpdate();
  void initWebhooks();
  void initDetection();
  void initSignatures();
  void initGeoIP();
  void initIPFIX();
  void initTrafficHistory();
  void initISPIntelligence();
  void initPeerSync();
  void initMesh();
  void initAPI();
  void stopAPI();
  void stopRedis();

  // The block and unblock orders of every channel: the target must be a
  // unicast address (otherwise the order is refused, logged and counted:
  // false); the sources are trimmed to single addresses and the filter
  // bound; a target another party mitigates is left as it is, with a log
  // line. Engine failures are thrown.
  std::optional<std::string> orderTarget(const MitigationOrder& order) const;
  bool executeBlockOrder(const MitigationOrder& order);
  bool executeUnblockOrder(const MitigationOrder& order, const std::string& reason);
  void stopMesh();
  void stopPeer();
  // A sensor's handler of "mitigation_command" envelopes.
  void mitigationCommandHandler(const mesh::MeshMessage& msg);

  // Detection's three attack callbacks (run under the detection engine's
  // lock; their work is bounded).
  void wireAttackDetectedHandler();
  void wireAttackUpdatedHandler();
  void wireAttackEndedHandler();
  void onAttackDetected(models::Attack& attack);
  void autoMitigate(models::Attack& attack);
  void onAttackUpdated(models::Attack& attack);
  void onAttackEnded(models::Attack& attack);
  // The mitigation engine's callbacks (run under its lock).
  void onMitigationApplied(const models::MitigationAction& m);
  void onMitigationRemoved(const models::MitigationAction& m);
  // Runs autoMitigate again for an attack whose decision a failed store
  // lookup put off; false when the attack is not waiting for one.
  bool retryUndecided(models::Attack& attack);
  void forgetUndecided(const models::Attack& attack);
  // Writes the attack with its new mitigation id; a failure is logged.
  void storeMitigationID(const models::Attack& attack);
  // Rebuilds protectedScope_ from the protected-prefix store.
  void refreshProtectedScope();
  // The target's active mitigation when this attack created it.
  std::optional<models::MitigationAction> ownMitigation(const models::Attack& attack) const;
  // Attacks a previous run left pending or active can no longer end: they
  // are ended now.
  void closePreviousRunAttacks();
  // Restored mitigations made by an attack of the previous run are removed
  // unless a new attack takes them over within the adoption grace period.
  void limitRestoredAttackMitigations();
  base::Duration adoptionGrace() const;

  // Hands the sections that may change while the node runs to the
  // components built from them (a subscriber of the configuration store).
  void applyConfig(const config::Config& previous, const config::Config& next);

  // Logs at fatal level with the cause and ends the process with status 1.
  [[noreturn]] void fatal(logging::Msg message, const std::exception& cause) const;

  // The deployment's admin password setting (kAdminPasswordEnv, else the
  // file named by kAdminPasswordFileEnv); empty when neither is set.
  std::string adminPasswordSetting() const;

  std::string mode_;
  std::shared_ptr<config::Store> store_;
  // The snapshot the start steps build from; live changes arrive through
  // configSub_ once Start has built everything.
  config::Snapshot cfg_;
  config::Store::Subscription configSub_;
  logging::Logger logger_;
  std::string version_;
  std::string configPath_;
  base::Clock& clock_;

  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<redis::RedisClient> redisClient_;
  std::unique_ptr<storage::MitigationDBStore> mitigationStore_;
  std::unique_ptr<storage::ProtectedDBStore> protectedStore_;
  std::unique_ptr<storage::UserDBStore> userStore_;
  std::unique_ptr<storage::AttackDBStore> attackStore_;
  std::unique_ptr<storage::RuleDBStore> ruleStore_;
  std::unique_ptr<storage::WebhookDBStore> webhookStore_;
  std::unique_ptr<storage::APIKeyStore> apiKeyStore_;
  std::unique_ptr<storage::NetworkPrefixDBStore> networkPrefixStore_;
  std::unique_ptr<storage::ServiceProfileDBStore> serviceProfileStore_;
  std::unique_ptr<storage::ScrubRuleDBStore> scrubRuleStore_;
  std::unique_ptr<storage::WhitelistDBStore> whitelistStore_;
  std::unique_ptr<storage::SetupStateDBStore> setupStateStore_;
  std::shared_ptr<ipfix::NetworkMatcher> networkMatcher_;
  // The protected prefixes of detection's scope (with detection only).
  std::shared_ptr<ipfix::NetworkMatcher> protectedScope_;
  std::mutex protectedScopeMu_;

  std::unique_ptr<bgp::Speaker> bgpSpeaker_;
  std::unique_ptr<mitigation::BGPSpeaker> speakerAdapter_;  // bgpSpeaker_ for the engines
  std::unique_ptr<mitigation::WhitelistMatcher> whitelistMatcher_;
  std::unique_ptr<mitigation::ScrubRuleGenerator> scrubRuleGen_;
  std::unique_ptr<mitigation::ScrubbingEngine> scrubbingEngine_;
  std::unique_ptr<mitigation::Engine> mitigator_;
  std::unique_ptr<webhook::Manager> webhookMgr_;
  std::unique_ptr<detection::Engine> detectionEngine_;
  std::shared_ptr<detection::RuleEnforcer> ruleEnforcer_;
  std::shared_ptr<detection::TemporalTracker> temporalTracker_;
  std::shared_ptr<detection::ReputationTracker> reputationTracker_;
  std::shared_ptr<detection::PatternMatcher> patternMatcher_;
  std::unique_ptr<storage::BaselineDBStore> baselineStore_;
  std::unique_ptr<detection::BaselinePersistence> baselinePersistence_;
  std::shared_ptr<detection::ServiceProfileCache> serviceProfileCache_;
  // Signatures, classifier, auto-profiler and AI classifier.
  std::unique_ptr<storage::TrafficSignatureDBStore> sigStore_;
  std::unique_ptr<storage::TrafficObservationDBStore> obsStore_;
  std::shared_ptr<detection::TrafficClassifier> trafficClassifier_;
  std::unique_ptr<detection::AutoProfiler> autoProfiler_;
  std::unique_ptr<detection::AIClassifier> aiClassifier_;
  std::unique_ptr<geoip::Tracker> geoTracker_;
  std::unique_ptr<ipfix::FlowTracker> flowTracker_;
  // The collector's flow handler (and the flow tracker's ASN resolver).
  std::unique_ptr<FlowPath> flowPath_;
  std::unique_ptr<ipfix::Collector> collector_;
  // Traffic recorders and their stores.
  std::unique_ptr<storage::TrafficHistoryStore> trafficHistoryStore_;
  std::unique_ptr<storage::IPTrafficHistoryStore> ipTrafficHistoryStore_;
  std::unique_ptr<storage::IPLabelDBStore> ipLabelStore_;
  std::unique_ptr<storage::RuleHitStatsDBStore> ruleHitStatsStore_;
  std::unique_ptr<storage::IPBandwidthDBStore> ipBandwidthStore_;
  std::unique_ptr<recorders::TrafficHistoryRecorder> trafficHistoryRecorder_;
  std::shared_ptr<recorders::RuleHitCounter> ruleHitCounter_;
  std::unique_ptr<recorders::IPHistoryRecorder> ipHistoryRecorder_;
  std::unique_ptr<recorders::BandwidthAccountant> bandwidthAccountant_;
  std::unique_ptr<api::Server> apiServer_;
  std::jthread apiTask_;  // runs apiServer_->Start until Stop
  // Installed by the peer links and the mesh once they exist, possibly
  // while detection already calls back.
  std::atomic<std::shared_ptr<AttackAnnouncer>> peerAnnouncer_;
  std::atomic<std::shared_ptr<AttackAnnouncer>> meshAnnouncer_;
  // Destroyed before the engine their orders reach.
  std::unique_ptr<redis::Subscriber> redisSubscriber_;
  std::unique_ptr<redis::Publisher> redisPublisher_;
  // Outlives the manager whose handler chain it heads.
  std::unique_ptr<peer::SyncCoordinator> syncCoordinator_;
  // Destroyed before the engine its handlers reach.
  std::unique_ptr<peer::Manager> peerMgr_;
  std::unique_ptr<update::Server> updateServer_;
  std::unique_ptr<update::Manager> updateMgr_;
  mutable std::atomic<uint64_t> commandsRefused_{0};
  // Destroyed in reverse: the sync task ends, then the node stops calling
  // handlers, then the correlator and its store go.
  std::unique_ptr<storage::GlobalAttackDBStore> globalAttackStore_;
  std::unique_ptr<mesh::AttackCorrelator> correlator_;
  std::unique_ptr<mesh::Node> meshNode_;
  bool meshStarted_ = false;
  std::unique_ptr<mesh::StatusSyncManager> meshStatusSync_;

  // Attacks whose automatic mitigation waits for the stores to answer.
  std::mutex undecidedMu_;
  std::unordered_set<std::string> undecided_;

  base::Time startTime_;
  std::mutex mu_;  // held for the whole of Start
  bool stopped_ = false;
  bool dryRun_ = false;
};

// Installs handlers for SIGINT and SIGTERM and blocks until one arrives;
// returns its number. Later signals are absorbed by the handlers.
int WaitForShutdownSignal();
// The signal's name as the platform spells it ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace torvane::orchestrator
