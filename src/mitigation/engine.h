// The mitigation engine: turns block, scrub and removal requests into BGP
// announcements and keeps exactly one active mitigation per target. Every
// mitigation is recorded through the mitigation store, expires after its
// lifetime, and is reported to the applied and removed callbacks.
//
// Without a speaker the engine runs in log-only mode: it records
// mitigations and announces nothing; Route tells the two apart.
//
// A failed store write never leaves a mitigation unknown: the record stays
// in force in memory (listed by ListActive, with LastError saying the save
// failed), and the write is retried before every expiry sweep.
//
// Locks, in the order they nest: activeMu_, then blockedSourcesMu_ or the
// scrubbing engine's lock, then the speaker's; the whitelist matcher's own
// lock is taken last and alone. Every removal (requests, the
// expiry sweep) goes through removeLocked with activeMu_ held.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "mitigation/bgp_speaker.h"
#include "mitigation/block_guard.h"
#include "mitigation/scrubbing.h"
#include "mitigation/whitelist.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "storage/interfaces.h"

namespace torvane::mitigation {

struct MitigationConfig {
  int64_t AutoExpire = 0;  // seconds; not positive means 3600
};

using MitigationHandler = std::function<void(const models::MitigationAction&)>;

// How a block request ended.
enum class BlockResult {
  Applied,
  // In force, but its record could not be saved: the engine keeps it in
  // memory with LastError set and retries the write (RetryUnsavedRecords).
  AppliedUnrecorded,
  AlreadyActive,  // the target had an active mitigation; nothing changed
  Refused,        // the guard refused the target or the request id
  // A scrub that fell back to a filter had no source to block; nothing
  // changed.
  NoSources,
};

// The channel of a block asked for by no outside channel (tools, tests).
inline constexpr std::string_view kChannelDirect = "direct";

// The mode of an order that scrubs the attack's target and, without
// scrubbing or when no scrub rule could be announced, filters its sources.
inline constexpr std::string_view kModeScrub = "scrub";

// One mitigation order, whichever channel it came by.
struct OrderRequest {
  // "detection", "console", "redis", "peer", "mesh": named in the guard's
  // refusal log.
  std::string_view Channel = kChannelDirect;
  std::string TargetIP;
  // "filter": one FlowSpec discard per source; kModeScrub with an Attack;
  // any other text (kModeScrub without an attack too): a null-route.
  std::string Mode;
  std::vector<std::string> SourceIPs;
  std::string RequestID;
  const models::Attack* Attack = nullptr;  // the attack a scrub is made for
  // The record's creator; empty: "redis:" + RequestID (a scrub: "auto:" +
  // the attack's id).
  std::string CreatedBy;
  // The record's lifetime; none: the engine's own.
  std::optional<base::Duration> Lifetime;
  // A block the peer links broadcast to every edge: kept on its record
  // (models::MitigationAction::Global).
  bool Global = false;
};

// What an order came to.
struct OrderOutcome {
  BlockResult Result = BlockResult::Refused;
  // The address's own text (as given when it is no address).
  std::string TargetIP;
  // Applied, AppliedUnrecorded: a copy of the record this order made;
  // AlreadyActive: a copy of the record in force. None otherwise.
  std::optional<models::MitigationAction> Record;
  // The sources this order's filter announced (whitelisted ones are left
  // out).
  size_t SourcesBlocked = 0;
  // Refused: why, and whether the target was a unicast address at all.
  std::string Refusal;
  bool UnicastTarget = false;
  // Refused by Vet because the route would name a whitelisted source.
  bool WhitelistedSource = false;
};
// Where a mitigation's route is. A record alone says nothing about the
// routers: without a speaker (BGP off, a dry run) it is only logged.
enum class RouteState {
  Announced,        // handed to the speaker, and a BGP session is up
  AwaitingSession,  // handed to the speaker, but no BGP session is up
  NotAnnounced,     // no route left this node for it
};
// "announced", "awaiting_session" or "not_announced".
const char* RouteStateText(RouteState state);

inline constexpr int64_t kDefaultAutoExpireSec = 3600;
inline constexpr size_t kMaxBlockedSourcesPerTarget = 1000;
inline constexpr auto kExpirySweepInterval = std::chrono::seconds(30);

class Engine {
 public:
  Engine(std::optional<MitigationConfig> cfg, std::string edgeName, logging::Logger logger,
         storage::MitigationStorer& mitigationStore, storage::ProtectedStorer* protectedStore,
         base::Clock& clock = base::SystemClock::Instance());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Collaborators; set before Start. Null means none.
  void SetBGPSpeaker(BGPSpeaker* speaker);
  void SetScrubbingEngine(ScrubbingEngine* scrubbing);
  // Sources that a filter never blocks.
  void SetWhitelistMatcher(const WhitelistMatcher* whitelist);
  // The prefixes a block may target (see BlockGuard); may be set at any time.
  void SetBlockScope(BlockGuard::Scope scope) { guard_.SetScope(std::move(scope)); }
  // The guard every block passes, whichever channel asked for it.
  BlockGuard& Guard() { return guard_; }
  // Called under the engine's lock; they must not call back into the engine.
  void SetMitigationAppliedHandler(MitigationHandler handler);
  void SetMitigationRemovedHandler(MitigationHandler handler);

  // Restores the active mitigations stored by earlier runs (announcing
  // null-routes and filters again when a speaker is set) and starts the expiry sweep
  // unless startTask is false (tests call SweepExpired themselves). The
  // database is this node's own, so every active row is this node's, also
  // one stored under an earlier edge name: it is taken over under the
  // current name. Never fails.
  void Start(bool startTask = true);
  // Stops the expiry sweep, then tries every record whose write failed
  // once more and logs each that still could not be written (an error
  // naming its target, type and expiry). Only the first call does that.
  void Stop();

  // The one way an order becomes a mitigation, whichever channel it came
  // by: the engine decides (the guard, an active mitigation of the target,
  // the whitelist), announces, records and hands back the record it made.
  // A target or request id the guard refuses changes nothing (the guard
  // counts and logs it, naming the channel); a target with an active
  // mitigation keeps it. Whitelisted sources are never blocked. Throws when
  // nothing could be announced.
  OrderOutcome Order(const OrderRequest& order);
  // Order's check alone, for a route that goes to the speaker without an
  // order (the console's manual BGP page): the same word on the target and
  // request id, and, since such a route names its source itself, a
  // whitelisted source refuses it. True when the route may go ahead; `out`
  // gets the target's own text and, when refused, why (Result Refused).
  bool Vet(const OrderRequest& order, OrderOutcome& out);
  // Order of mode "filter" or a null-route, for tools and tests.
  BlockResult ExecuteBlock(const std::string& targetIP, const std::string& mode,
                           const std::vector<std::string>& sourceIPs, const std::string& requestID,
                           std::string_view channel = kChannelDirect);
  // Scrubs the attack's target unless the guard refuses it or it already
  // has an active mitigation. Without a scrubbing engine does nothing.
  // Throws when no scrub rule could be announced, so the caller can fall
  // back to a filter.
  void ExecuteScrub(const models::Attack& attack);
  // Reconciles the attack's scrub rules while the target's active
  // mitigation is a scrub; does nothing otherwise or without scrubbing (the
  // rules of a filter or null-route target would have no owner to withdraw
  // them).
  void UpdateScrub(const models::Attack& attack);
  // Blocks newly seen sources of an active filter, up to 1000 per target.
  void UpdateFilterSources(const std::string& targetIP, const std::vector<std::string>& newSourceIPs);
  // Removes the target's active mitigation; false when it had none (then
  // nothing changed). A null-route
  // or scrub record is removed even when the withdrawal fails, and that
  // failure is thrown after; a filter whose source blocks could not all be
  // withdrawn stays active with the sources still on the routers, and the
  // failure is thrown.
  bool RemoveMitigation(const std::string& targetIP, const std::string& reason);
  // RemoveMitigation, only while the target's active record has that id;
  // false when it has not (nothing is removed).
  bool RemoveMitigationByID(const std::string& targetIP, const std::string& mitigationID, const std::string& reason);
  void ExecuteUnblock(const std::string& targetIP, const std::string& requestID);
  void WithdrawScrub(const std::string& targetIP);

  // Moves the expiry of the target's active record with that id and saves
  // it; false when the target's active record is another one.
  bool ExtendExpiry(const std::string& targetIP, const std::string& mitigationID, base::Time expiresAt);
  // Hands the target's active record with that id to another attack: its
  // CreatedBy and expiry change (and AttackID, for a record that names its
  // attack) and it is saved. False when the
  // target's active record is another one.
  bool AdoptMitigation(const std::string& targetIP, const std::string& mitigationID, const std::string& attackID,
                       const std::string& createdBy, base::Time expiresAt);
  // Copies of the records restored at start that nobody renewed or took
  // over since and that `pick` selects.
  std::vector<models::MitigationAction> RestoredMitigations(
      const std::function<bool(const models::MitigationAction&)>& pick) const;
  // While the target's active record is still such a restored record: when
  // its expiry lies before `renewBefore` it becomes `expiresAt` and is
  // saved; the record stays a restored one. False when the target has no
  // such record.
  bool KeepRestored(const std::string& targetIP, base::Time renewBefore, base::Time expiresAt);
  // RemoveMitigation, only while the target's active record is still such
  // a restored record, with the reason `reason` gives for that record;
  // false when it is not (nothing is removed). Throws as RemoveMitigation.
  bool RemoveRestored(const std::string& targetIP,
                      const std::function<std::string(const models::MitigationAction&)>& reason);

  // Copies of the active records, in no set order.
  std::vector<models::MitigationAction> GetActiveMitigations() const;
  // Copies of the active records, newest created first: what is in force,
  // also a record whose save failed.
  std::vector<models::MitigationAction> ListActive() const;
  // The active record with that id, if it is in force.
  std::optional<models::MitigationAction> GetActive(const std::string& id) const;
  // Where the route of that record is; NotAnnounced for a record that is
  // not in force.
  RouteState Route(const models::MitigationAction& record) const;
  // Copy of the target's blocked sources, in announcement order.
  std::vector<std::string> BlockedSources(const std::string& targetIP) const;

  // Only logs the sizes of the Redis tables; changes nothing.
  void ApplyInitialState(const std::map<std::string, std::string>* blocks,
                         const std::map<std::string, std::string>* protectionModes);

  // One expiry sweep: removes every record whose expiry has passed.
  void SweepExpired();
  // Writes the records whose save or history move failed earlier; runs
  // before every sweep. Returns how many are still unsaved.
  size_t RetryUnsavedRecords();

 private:
  // The one check every order passes, by whichever entry it came: the
  // guard's word on the target and the request id (a refusal is counted
  // and logged, naming the channel) and, when `namedSources` (the route
  // names its sources itself rather than skipping whitelisted ones), no
  // whitelisted source. Fills out.TargetIP with the address's own text;
  // false, with `out` saying why, when the order may not go ahead. Takes no
  // lock of the engine: the guard's scope may ask the stores.
  bool admit(const OrderRequest& order, bool namedSources, OrderOutcome& out);
  models::MitigationAction newRecord(const std::string& targetIP, const std::string& type,
                                     std::optional<base::Duration> lifetime = std::nullopt) const;
  // Order's steps, under activeMu_: a scrub of the attack (throws when no
  // rule was announced), and a filter or null-route.
  void scrubLocked(const OrderRequest& order, OrderOutcome& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void blockLocked(const OrderRequest& order, bool filter, OrderOutcome& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // Saves the new record, puts it in force and copies it into `out`.
  void keepLocked(models::MitigationAction record, const char* failure, OrderOutcome& out)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // Announces source blocks for the sources in order, skipping whitelisted
  // ones, until `limit` were tried; returns the sources that succeeded.
  std::vector<std::string> announceSourceBlocks(const std::string& targetIP, const std::vector<std::string>& sources,
                                                size_t limit, const char* failureMessage);
  void recordLocked(models::MitigationAction record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  bool removeLocked(const std::string& targetIP, const std::string& reason) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // Writes the record (SaveActive, or MoveToHistory for a removed one); a
  // failure is logged under `failure` and the write kept for a retry.
  // Returns the failure's text, nothing when written.
  std::optional<std::string> persistLocked(const models::MitigationAction& record, const char* failure)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // persistLocked for an active record; on failure the record's LastError
  // says so. Returns whether it was written.
  bool saveLocked(models::MitigationAction& record, const char* failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // RetryUnsavedRecords under activeMu_: one write each; returns the
  // records still unsaved, as they were to be written.
  std::vector<models::MitigationAction> retryUnsavedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void reportUnsavedAtStop();
  void restore();
  // restore's steps, under activeMu_: take the stored rows over (this
  // node's whatever edge name they carry), end those that expired while the
  // node was down, put the rest back on the routers, and withdraw scrub
  // rules that no scrub mitigation owns.
  void adoptStoredLocked(std::vector<models::MitigationAction> stored, base::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void endExpiredLocked(base::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void reannounceLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  // Announces a restored filter's stored sources again; false when none
  // could be.
  bool reannounceFilterLocked(models::MitigationAction& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void withdrawOrphanScrubRulesLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(activeMu_);
  void sweepLoop(std::stop_token stop);

  const int64_t autoExpire_;
  const std::string edgeName_;
  logging::Logger logger_;
  storage::MitigationStorer& mitigationStore_;
  [[maybe_unused]] storage::ProtectedStorer* protectedStore_;  // kept for wiring; not called
  base::Clock& clock_;

  BGPSpeaker* bgp_ = nullptr;
  ScrubbingEngine* scrubbing_ = nullptr;
  const WhitelistMatcher* whitelist_ = nullptr;
  MitigationHandler onApplied_;
  MitigationHandler onRemoved_;
  BlockGuard guard_;

  // Serialises UpdateFilterSources calls with each other; taken first.
  base::Mutex filterUpdateMu_;

  // The active table: after the detection engine's lock, before the
  // blocked-sources table, the scrubbing engine's and the BGP speaker's.
  mutable base::Mutex activeMu_ ABSL_ACQUIRED_AFTER(filterUpdateMu_);
  std::unordered_map<std::string, models::MitigationAction> active_ ABSL_GUARDED_BY(activeMu_);
  // Ids of records restored at start and not renewed since.
  std::unordered_set<std::string> restoredIDs_ ABSL_GUARDED_BY(activeMu_);
  // Writes that failed, by record id: the record as it should be stored.
  // An active record's copy in active_ carries the failure in LastError
  // until the write succeeds.
  std::unordered_map<std::string, models::MitigationAction> unsaved_ ABSL_GUARDED_BY(activeMu_);
  bool stopped_ ABSL_GUARDED_BY(activeMu_) = false;

  mutable base::Mutex blockedSourcesMu_ ABSL_ACQUIRED_AFTER(activeMu_);
  std::unordered_map<std::string, std::vector<std::string>> blockedSources_ ABSL_GUARDED_BY(blockedSourcesMu_);

  std::jthread sweeper_;
};

// The mitigations in force: the engine's records when there is an engine,
// else the store's active rows (newest created first either way). Throws
// what the store throws.
std::vector<models::MitigationAction> ActiveMitigations(const Engine* engine, storage::MitigationStorer* store);

}  // namespace torvane::mitigation
