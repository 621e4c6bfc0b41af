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
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "config/store.h"
#include "http/server.h"
#include "ipfix/types.h"
#include "log/logger.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "node/components.h"
#include "peer/message.h"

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
class AttackEventQueue;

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
// the mesh), before its target and sources are checked and it goes to the
// mitigation engine's one order path.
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
  Orchestrator(std::string mode, std::shared_ptr<const config::Config> cfg, logging::Logger logger, std::string version,
               std::string configPath, base::Clock& clock = base::SystemClock::Instance());
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // A dry run (before Start): the mitigation engine runs in its log-only
  // mode, with no speaker attached, so no order becomes a route.
  void SetDryRun(bool on) { dryRun_ = on; }
  // Runs the start steps; a fatal failure stops what the start has started
  // and ends the process from inside.
  void Start() ABSL_LOCKS_EXCLUDED(mu_);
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

  // Components built by Start (nullptr while absent), by subsystem.
  // Storage.
  storage::Database* db() const { return storage_.db.get(); }
  storage::UserDBStore* userStore() const { return storage_.userStore.get(); }
  storage::NetworkPrefixDBStore* networkPrefixStore() const { return storage_.networkPrefixStore.get(); }
  const std::shared_ptr<ipfix::NetworkMatcher>& networkMatcher() const { return storage_.networkMatcher; }
  // Mitigation and BGP.
  bgp::Speaker* bgpSpeaker() const { return mitigation_.bgpSpeaker.get(); }
  mitigation::Engine* mitigator() const { return mitigation_.mitigator.get(); }
  mitigation::ScrubbingEngine* scrubbingEngine() const { return mitigation_.scrubbingEngine.get(); }
  webhook::Manager* webhookMgr() const { return mitigation_.webhookMgr.get(); }
  // Detection and its companions (console and peer sync read and exchange
  // them).
  detection::Engine* detectionEngine() const { return detection_.detectionEngine.get(); }
  detection::RuleEnforcer* ruleEnforcer() const { return detection_.ruleEnforcer.get(); }
  detection::TemporalTracker* temporalTracker() const { return detection_.temporalTracker.get(); }
  detection::ReputationTracker* reputationTracker() const { return detection_.reputationTracker.get(); }
  detection::PatternMatcher* patternMatcher() const { return detection_.patternMatcher.get(); }
  detection::ServiceProfileCache* serviceProfileCache() const { return detection_.serviceProfileCache.get(); }
  detection::TrafficClassifier* trafficClassifier() const { return detection_.trafficClassifier.get(); }
  detection::AutoProfiler* autoProfiler() const { return detection_.autoProfiler.get(); }
  detection::AIClassifier* aiClassifier() const { return detection_.aiClassifier.get(); }
  // Flow collection.
  geoip::Tracker* geoTracker() const { return flows_.geoTracker.get(); }
  ipfix::Collector* collector() const { return flows_.collector.get(); }
  ipfix::FlowTracker* flowTracker() const { return flows_.flowTracker.get(); }
  // Recorders.
  recorders::RuleHitCounter* ruleHitCounter() const { return recorders_.ruleHitCounter.get(); }
  recorders::TrafficHistoryRecorder* trafficHistoryRecorder() const { return recorders_.trafficHistoryRecorder.get(); }
  recorders::IPHistoryRecorder* ipHistoryRecorder() const { return recorders_.ipHistoryRecorder.get(); }
  recorders::BandwidthAccountant* bandwidthAccountant() const { return recorders_.bandwidthAccountant.get(); }
  // API.
  api::Server* apiServer() const { return api_.apiServer.get(); }
  // Cluster. The mesh node stays after a failed start (the API still lists
  // it); so does the peer manager, without listener or tasks.
  redis::RedisClient* redisClient() const { return cluster_.redis.redisClient.get(); }
  redis::Publisher* redisPublisher() const { return cluster_.redis.redisPublisher.get(); }
  redis::Subscriber* redisSubscriber() const { return cluster_.redis.redisSubscriber.get(); }
  peer::Manager* peerManager() const { return cluster_.peers.peerManager.get(); }
  mesh::Node* meshNode() const { return cluster_.mesh.meshNode.get(); }
  mesh::AttackCorrelator* attackCorrelator() const { return cluster_.mesh.attackCorrelator.get(); }

  // Handler of the Redis channel's commands.
  void redisCommandHandler(const redis::Command& cmd);
  // The Redis publisher's status probes.
  int64_t getActiveBlocks() const;
  bool getRouterConnected() const;
  // This edge's status, as its peers receive it (the peer manager's status
  // provider).
  peer::EdgeStatusData statusFigures() const;
  // Orders refused for their target.
  uint64_t CommandsRefused() const { return commandsRefused_.load(); }
  // The end of the peer handler chain: block, unblock and the two attack
  // messages; every other type is ignored.
  void peerCommandHandler(const peer::Message& m);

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
  // Binds the API's port early in the start, before the BGP speaker
  // reaches the routers; initAPI serves on it.
  void claimAPIPort();
  void initAPI();
  // The fatal end of a start whose API port cannot be had.
  [[noreturn]] void failAPI(const std::string& error);
  // Where the console answers, once the API listens.
  void logConsoleAddress() const;
  // The description of the components built so far, for the API server.
  node::Components describeComponents() const;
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

  // Detection's three attack callbacks queue a copy of the attack (under
  // the detection engine's lock); the queue's task runs the handlers
  // (onAttackDetected, onAttackUpdated, onAttackEnded) in order.
  void initAttackEvents();
  void wireAttackDetectedHandler();
  void wireAttackUpdatedHandler();
  void wireAttackEndedHandler();
  void onAttackDetected(models::Attack& attack);
  void autoMitigate(models::Attack& attack);
  // autoMitigate's steps: whether the target is to be mitigated (and if so
  // whether it is protected), then the mitigation the engine found in force
  // for the target, which is the attack's own, taken over or left alone
  // (true: the attack now carries it).
  std::optional<bool> mitigableTarget(const models::Attack& attack) ABSL_LOCKS_EXCLUDED(undecidedMu_);
  bool settledByExisting(models::Attack& attack, const models::MitigationAction& existing,
                         const std::string& requestID);
  void onAttackUpdated(models::Attack& attack);
  void onAttackEnded(models::Attack& attack);
  // The mitigation engine's callbacks (run under its lock).
  void onMitigationApplied(const models::MitigationAction& m);
  void onMitigationRemoved(const models::MitigationAction& m);
  // Runs autoMitigate again for an attack whose decision a failed store
  // lookup put off; false when the attack is not waiting for one.
  bool retryUndecided(models::Attack& attack) ABSL_LOCKS_EXCLUDED(undecidedMu_);
  void forgetUndecided(const models::Attack& attack) ABSL_LOCKS_EXCLUDED(undecidedMu_);
  // Writes the attack with its new mitigation id; a failure is logged.
  void storeMitigationID(const models::Attack& attack);
  // Rebuilds detection_.protectedScope from the protected-prefix store.
  void refreshProtectedScope() ABSL_LOCKS_EXCLUDED(detection_.protectedScopeMu);
  // The target's active mitigation when this attack created it.
  std::optional<models::MitigationAction> ownMitigation(const models::Attack& attack) const;
  // Attacks a previous run left pending or active can no longer end: they
  // are ended now. Those whose mitigation was restored carry on instead
  // (holdRestoredAttackMitigations) and end in this run.
  void closePreviousRunAttacks();
  // Restored mitigations made by an attack of the previous run stay while
  // that attack goes on. An attack stored with its target's baseline from
  // before it is taken back among detection's active attacks
  // (ResumeAttack) and goes on and ends as one of this run's, its end
  // removing the mitigation. Without that baseline (a row of an older
  // version) detection holds the target (HoldTarget) while its traffic
  // stays at or above a floor, and the end of the hold removes the
  // mitigation and ends the attack, unless a new attack takes them over
  // first. Neither ends before the adoption grace period.
  void holdRestoredAttackMitigations();
  // Resumes `attack`, the stored attack of a restored mitigation; false
  // when it cannot be (not stored, ended, or stored without a baseline).
  bool resumeRestoredAttack(const models::MitigationAction& m, std::optional<models::Attack> attack,
                            base::Duration grace);
  // The stored attack that created a mitigation, if it can be read.
  std::optional<models::Attack> storedAttackOf(const models::MitigationAction& m);
  // The packet rate a restored mitigation's target must keep for its hold
  // to go on, beside the minimum packet rate.
  double restoredFloor(const std::optional<models::Attack>& attack);
  base::Duration adoptionGrace() const;
  // The hold handlers: a flooded held target's restored mitigation is kept
  // from lapsing, as an attack's own is; an ended hold removes it and ends
  // its attack.
  void onHeldTargetFlooded(const std::string& targetIP);
  void onHoldEnded(const std::string& targetIP);
  // The attack of a held target, taken out of heldAttacks_; empty when none.
  std::string takeHeldAttack(const std::string& targetIP) ABSL_LOCKS_EXCLUDED(heldAttacksMu_);
  // Records the end of a stored attack of the previous run that this run
  // did not track, and tells its end as onAttackEnded does.
  void endCarriedAttack(const std::string& attackID);
  // The end of an attack told to the webhooks, the peers and the mesh.
  void announceAttackEnded(const models::Attack& attack);

  // Hands the sections that may change while the node runs to the
  // components built from them (a subscriber of the configuration store).
  void applyConfig(const config::Config& previous, const config::Config& next);

  // Logs at fatal level with the cause, stops what the start has started
  // (the stop sequence) and ends the process with status 1.
  [[noreturn]] void fatal(logging::Msg message, const std::exception& cause);
  [[noreturn]] void failStart(logging::Msg message, const std::vector<logging::Field>& fields);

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

  // The node's components, one value per subsystem, each filled by the
  // start steps of its subsystem (a component that is not built stays
  // null). A component goes by one name: its member here, its accessor
  // above and, where the API server sees it, its member in
  // node::Components. Members are destroyed in reverse: the groups are
  // declared so that every component outlives the ones that call it (the
  // stores and the database last; the cluster links before the engines
  // their orders reach; the update manager before the Redis client and the
  // peer links it uses).

  // Every store over the one database, and the network matcher loaded from
  // the prefix store.
  struct StorageParts {
    std::unique_ptr<storage::Database> db;
    std::unique_ptr<storage::MitigationDBStore> mitigationStore;
    std::unique_ptr<storage::ProtectedDBStore> protectedStore;
    std::unique_ptr<storage::UserDBStore> userStore;
    std::unique_ptr<storage::AttackDBStore> attackStore;
    std::unique_ptr<storage::RuleDBStore> ruleStore;
    std::unique_ptr<storage::WebhookDBStore> webhookStore;
    std::unique_ptr<storage::APIKeyStore> apiKeyStore;
    std::unique_ptr<storage::NetworkPrefixDBStore> networkPrefixStore;
    std::unique_ptr<storage::ServiceProfileDBStore> serviceProfileStore;
    std::unique_ptr<storage::ScrubRuleDBStore> scrubRuleStore;
    std::unique_ptr<storage::WhitelistDBStore> whitelistStore;
    std::unique_ptr<storage::SetupStateDBStore> setupStateStore;
    // Built by the steps of the components that use them.
    std::unique_ptr<storage::BaselineDBStore> baselineStore;
    std::unique_ptr<storage::TrafficSignatureDBStore> sigStore;
    std::unique_ptr<storage::TrafficObservationDBStore> obsStore;
    std::unique_ptr<storage::TrafficHistoryStore> trafficHistoryStore;
    std::unique_ptr<storage::IPTrafficHistoryStore> ipTrafficHistoryStore;
    std::unique_ptr<storage::IPLabelDBStore> ipLabelStore;
    std::unique_ptr<storage::RuleHitStatsDBStore> ruleHitStatsStore;
    std::unique_ptr<storage::IPBandwidthDBStore> ipBandwidthStore;
    std::unique_ptr<storage::GlobalAttackDBStore> globalAttackStore;
    std::shared_ptr<ipfix::NetworkMatcher> networkMatcher;
  };

  // The BGP speaker and the engines that announce through it, and the
  // webhook manager that reports their mitigations (and detection's attacks).
  struct MitigationParts {
    std::unique_ptr<bgp::Speaker> bgpSpeaker;
    std::unique_ptr<mitigation::BGPSpeaker> speakerAdapter;  // bgpSpeaker for the engines
    std::unique_ptr<mitigation::WhitelistMatcher> whitelistMatcher;
    std::unique_ptr<mitigation::ScrubRuleGenerator> scrubRuleGen;
    std::unique_ptr<mitigation::ScrubbingEngine> scrubbingEngine;
    std::unique_ptr<mitigation::Engine> mitigator;
    std::unique_ptr<webhook::Manager> webhookMgr;
  };

  // The detection engine and its companions: rules, trackers, baseline
  // persistence, service profiles, signatures, auto-profiler, AI classifier.
  struct DetectionParts {
    std::unique_ptr<detection::Engine> detectionEngine;
    // The attack events off detection's lock; destroyed before the engine
    // it writes mitigation ids back to.
    std::unique_ptr<AttackEventQueue> attackEventQueue;
    std::shared_ptr<detection::RuleEnforcer> ruleEnforcer;
    std::shared_ptr<detection::TemporalTracker> temporalTracker;
    std::shared_ptr<detection::ReputationTracker> reputationTracker;
    std::shared_ptr<detection::PatternMatcher> patternMatcher;
    std::unique_ptr<detection::BaselinePersistence> baselinePersistence;
    std::shared_ptr<detection::ServiceProfileCache> serviceProfileCache;
    std::shared_ptr<detection::TrafficClassifier> trafficClassifier;
    std::unique_ptr<detection::AutoProfiler> autoProfiler;
    std::unique_ptr<detection::AIClassifier> aiClassifier;
    // The protected prefixes of detection's scope.
    std::shared_ptr<ipfix::NetworkMatcher> protectedScope;
    base::Mutex protectedScopeMu;  // guards no member: one refresh at a time
  };

  // Flow collection: the collector, the orchestrator's flow handler (and the
  // flow tracker's ASN resolver) and the trackers it feeds besides detection.
  struct FlowParts {
    std::unique_ptr<geoip::Tracker> geoTracker;
    std::unique_ptr<ipfix::FlowTracker> flowTracker;
    std::unique_ptr<FlowPath> flowPath;
    std::unique_ptr<ipfix::Collector> collector;
  };

  // The traffic recorders (their stores are in StorageParts).
  struct RecorderParts {
    std::unique_ptr<recorders::TrafficHistoryRecorder> trafficHistoryRecorder;
    std::shared_ptr<recorders::RuleHitCounter> ruleHitCounter;
    std::unique_ptr<recorders::IPHistoryRecorder> ipHistoryRecorder;
    std::unique_ptr<recorders::BandwidthAccountant> bandwidthAccountant;
  };

  // The API server with the console, and the task it serves on.
  struct APIParts {
    // What the server and the console serve; they keep a reference to it.
    node::Components components;
    std::unique_ptr<api::Server> apiServer;
    http::Listener claimed;  // the port, from claimAPIPort until the task serves on it
    std::jthread task;       // runs apiServer->Start until Stop
  };

  // The links between edges: Redis, the peer links, the mesh.
  struct ClusterParts {
    struct Redis {
      std::unique_ptr<redis::RedisClient> redisClient;
      // Destroyed before the client and the engine their orders reach.
      std::unique_ptr<redis::Subscriber> redisSubscriber;
      std::unique_ptr<redis::Publisher> redisPublisher;
    } redis;
    struct Peers {
      // Installed once the links exist, possibly while detection already
      // calls back.
      std::atomic<std::shared_ptr<AttackAnnouncer>> announcer;
      // Outlives the manager whose handler chain it heads.
      std::unique_ptr<peer::SyncCoordinator> sync;
      // Destroyed before the engine its handlers reach.
      std::unique_ptr<peer::Manager> peerManager;
    } peers;
    // Destroyed in reverse: the sync task ends, then the node stops calling
    // handlers, then the correlator goes.
    struct Mesh {
      std::atomic<std::shared_ptr<AttackAnnouncer>> announcer;  // as the peers' one
      std::unique_ptr<mesh::AttackCorrelator> attackCorrelator;
      std::unique_ptr<mesh::Node> meshNode;
      bool started = false;
      std::unique_ptr<mesh::StatusSyncManager> statusSync;
    } mesh;
  };

  // Self-update: the executable server for peers and the update manager.
  struct UpdateParts {
    std::unique_ptr<update::Server> updateServer;
    std::unique_ptr<update::Manager> updateManager;
  };

  StorageParts storage_;
  MitigationParts mitigation_;
  DetectionParts detection_;
  FlowParts flows_;
  RecorderParts recorders_;
  APIParts api_;
  ClusterParts cluster_;
  UpdateParts update_;

  mutable std::atomic<uint64_t> commandsRefused_{0};

  // Attacks whose automatic mitigation waits for the stores to answer.
  base::Mutex undecidedMu_;
  std::unordered_set<std::string> undecided_ ABSL_GUARDED_BY(undecidedMu_);
  // Held targets (HoldTarget) by address, with the id of the stored attack
  // whose mitigation the hold keeps.
  base::Mutex heldAttacksMu_;
  std::unordered_map<std::string, std::string> heldAttacks_ ABSL_GUARDED_BY(heldAttacksMu_);

  base::Time startTime_;
  base::Mutex mu_;  // guards no member: held for the whole of Start
  bool stopped_ = false;
  bool dryRun_ = false;
};

// Installs handlers for SIGINT and SIGTERM (once; later calls do nothing):
// from then on such a signal is kept until WaitForShutdownSignal takes it.
// False when the handlers could not be set up.
bool InstallShutdownSignalHandlers();
// Installs the handlers if needed and blocks until one of the signals
// arrives, or has arrived since they were installed; returns its number.
// Later signals are absorbed by the handlers.
int WaitForShutdownSignal();
// The signal's name as the platform spells it ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace torvane::orchestrator
