/*
 * Runs a periodic check that either offers this node's version to older edges or brings in a newer
 * one. A check first settles how an earlier update ended, then compares versions: the newest edge
 * publishes a shared state and broadcasts it, an older one claims a slot in that state and
 * downloads and applies under the node-wide lock and a time limit. confirmed_ and firstCheck_ have
 * no lock, so checks must not run at the same time. The message handler shares only checkNow_ with
 * the loop, guarded by wakeMu_.
 */
#include "update/manager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/error.h"
#include "base/periodic.h"
#include "base/url.h"
#include "netutil/cidr.h"
#include "peer/manager.h"
#include "peer/message.h"
#include "redis/records.h"
#include "redis/redis.h"
#include "update/server.h"
#include "update/version.h"

namespace torvane::update {
namespace {

// Given to each read, not to the whole check: with ten other edges, getPeerVersions makes one
// HGetAll and ten Gets, up to 55 s in all.
constexpr auto kRedisTimeout = std::chrono::seconds(5);
constexpr const char* kDefaultBinary = "/opt/varnholt-edge/varnholt-torvane";

// "http://HOST:PORT" with an IPv6 host in brackets.
std::string baseAddr(const std::string& host, int64_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The host of "http://HOST:PORT/...", without brackets; empty when malformed.
std::string hostOf(const std::string& url) { return url.rfind("http://", 0) == 0 ? base::URLHost(url) : std::string(); }

// Compares parsed addresses, so "2001:db8::1" equals "2001:db8:0:0:0:0:0:1". A text that does not
// parse matches nothing, not even itself.
bool sameIP(const std::string& a, const std::string& b) {
  auto x = netutil::Addr::Parse(a), y = netutil::Addr::Parse(b);
  return x && y && *x == *y;
}

}  // namespace

std::mutex& NodeUpdateLock() {
  // Built at the first call, which the language makes thread-safe, and shared by the whole
  // process.
  static std::mutex mu;
  return mu;
}

// The staging directory, public key, executable path and service name are read from the settings
// once, here; a later change to them does not reach the downloader or the applier. opts_ has to
// stay declared before those members, because their initializers read it. peerMgr may be null,
// redis and server may not.
Manager::Manager(ManagerOptions opts, redis::RedisClient* redis, peer::Manager* peerMgr, Server* server,
                 const logging::Logger& logger)
    : opts_(std::move(opts)),
      redis_(redis),
      peerMgr_(peerMgr),
      server_(server),
      logger_(logger.Component("update-manager")),
      downloader_(opts_.settings().StagingDir, opts_.settings().PublicKey, logger),
      applier_(opts_.settings().BinaryPath.empty() ? kDefaultBinary : opts_.settings().BinaryPath,
               opts_.settings().ServiceName, logger),
      coord_(opts_.edgeName, redis, logger) {}

// Joins the loop before the members it uses are destroyed.
Manager::~Manager() { Stop(); }

void Manager::Start() {
  loop_ = std::jthread([this](std::stop_token stop) { monitorLoop(stop); });
  logger_.Info("Update manager started", {logging::String("version", opts_.version),
                                          logging::Int("check_interval", opts_.settings().CheckInterval)});
}

void Manager::Stop() {
  // Covers a manager that was not started as well as a second call, such as the destructor's after
  // an explicit Stop.
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  logger_.Info("Update manager stopped");
}

void Manager::monitorLoop(std::stop_token stop) {
  // Read once when the loop starts. The floor of 1 s keeps a setting of 0 or less from turning the
  // wait into a busy loop.
  const auto interval = std::chrono::seconds(std::max<int64_t>(1, opts_.settings().CheckInterval));
  while (!stop.stop_requested()) {
    {
      base::CondVarLock lock(&wakeMu_);
      // Ends on a stop, after the interval or when an offer sets checkNow_. The first check
      // therefore comes one interval after the start unless an offer arrives. An offer that comes
      // during a check leaves the flag set, and the next wait returns at once.
      wake_.wait_for(lock, stop, interval, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(wakeMu_) { return checkNow_; });
      checkNow_ = false;
    }
    if (stop.stop_requested()) break;
    // An exception that left the thread function would end the process.
    try {
      checkForUpdates(stop);
    } catch (const std::exception& e) {
      logger_.Warn("Update check failed", {logging::Err(e)});
    }
  }
}

// A failed read of the peer list is thrown to the caller, while a failed status read costs only
// that edge its entry.
std::map<std::string, std::string> Manager::getPeerVersions() {
  std::map<std::string, std::string> out{{opts_.edgeName, opts_.version}};
  for (const auto& [name, value] : redis_->HGetAll(kRedisTimeout, "peers")) {
    // This edge's version comes from the running process, so an old status left from before a
    // restart cannot replace it.
    if (name == opts_.edgeName) continue;
    try {
      // An expired or unreadable status leaves the edge out.
      const auto text = redis_->Get(kRedisTimeout, "status:" + name);
      if (!text) continue;
      auto j = base::TryParse(*text);
      std::string v;
      if (j && j->is_object() && base::ReadString(*j, "version", v) && !v.empty()) out[name] = v;
    } catch (const std::exception& e) {
      // A failed read leaves the edge out of this check; the next reads it again.
      logger_.Debug("Failed to read edge status", {logging::String("edge", redis::LogText(name)), logging::Err(e)});
    }
  }
  return out;
}

// After the restart that an update ends with: report the success once.
void Manager::confirmRestart() {
  if (confirmed_) return;
  std::optional<UpdateState> stored;
  try {
    stored = coord_.GetUpdateState();
  } catch (const std::exception& e) {
    // Tried again at the next check, the first-check duties included.
    logger_.Warn("Failed to read update state", {logging::Err(e)});
    return;
  }
  // Cleared by the first successful read, whatever it finds. A claim seen later may be one this
  // process made itself and must not be taken for a stale one.
  const bool first = std::exchange(firstCheck_, false);
  if (!stored || !stored->Live()) return;
  const UpdateState& st = *stored;
  // The source edge runs the target version too but is not in its own list, so it reports nothing.
  if (std::find(st.UpdateOrder.begin(), st.UpdateOrder.end(), opts_.edgeName) == st.UpdateOrder.end()) return;
  if (st.TargetVersion != opts_.version) {
    if (first) reportStaleClaim(st);
    return;
  }
  // The backups go only once the success is recorded. A false return leaves confirmed_ unset, and
  // the next check tries again.
  if (coord_.ReportSuccess()) {
    confirmed_ = true;
    applier_.Confirm();
    logger_.Info("Update applied successfully", {logging::String("version", opts_.version)});
  }
}

// The first check of a process that still holds a claim for another
// version: the update it claimed ended with this process's start, so the
// executable it installed did not come up (the service put the previous
// one back) or the process stopped before the restart. Updates run on the
// loop's task only, so none of this process is under way.
void Manager::reportStaleClaim(const UpdateState& st) {
  // Without a claim this edge is merely waiting for its turn and has no failure to report.
  if (!coord_.HoldsClaim()) return;
  const std::string why =
      "restarted on version " + opts_.version + " instead of " + st.TargetVersion + ": the update did not take effect";
  if (coord_.ReportFailure(why))
    logger_.Error("Update did not take effect",
                  {logging::String("target_version", st.TargetVersion), logging::String("version", opts_.version)});
}

void Manager::checkForUpdates(std::stop_token stop) {
  confirmRestart();
  std::map<std::string, std::string> versions;
  try {
    versions = getPeerVersions();
  } catch (const std::exception& e) {
    logger_.Debug("Failed to read peer versions", {logging::Err(e)});
    return;
  }
  // Starts from this edge, so it stays the newest unless a peer's version beats its own. With 1.5
  // here and peers on 1.4 and 1.6, the edge on 1.6 is chosen.
  std::string newestEdge = opts_.edgeName, newest = opts_.version;
  for (const auto& [name, v] : versions) {
    if (IsNewer(newest, v)) {
      newestEdge = name;
      newest = v;
    }
  }
  // A "dev" build does not start a rollout even when no peer is newer.
  if (newestEdge == opts_.edgeName && opts_.version != "dev") {
    maybeInitiateUpdate(versions);
    return;
  }
  if (!shouldUpdate(opts_.version, newest, opts_.settings().AllowDowngrade)) return;
  std::optional<UpdateState> st;
  try {
    st = coord_.GetUpdateState();
  } catch (const std::exception& e) {
    logger_.Warn("Failed to read update state", {logging::Err(e)});
    return;
  }
  // The state must be for the newest version seen. If a peer already runs 1.6 while the state
  // still targets 1.5, nothing is claimed until a later check finds a state for 1.6.
  if (!st || st->TargetVersion != newest || !st->Live()) return;
  bool claimed = false;
  try {
    // If this throws, claimed stays false and the next check tries again.
    claimed = coord_.ClaimSlot();
  } catch (const std::exception& e) {
    logger_.Debug("Failed to claim update slot", {logging::Err(e)});
  }
  if (claimed) performUpdate(*st, stop);
}

// A missing entry, an unreadable one and a failed read all give an empty string. offeredAddr then
// falls back to the public address, and HandleUpdateAvailable drops the offer.
std::string Manager::registryHost(const std::string& edge) {
  try {
    const auto text = redis_->HGet(kRedisTimeout, "peers", edge);
    if (!text) return "";
    auto info = redis::PeerInfoFromJson(*text);
    if (info) return info->Host;
  } catch (const std::exception& e) {
    logger_.Warn("Failed to read registry entry", {logging::String("edge", redis::LogText(edge)), logging::Err(e)});
  }
  return "";
}

std::string Manager::offeredAddr() {
  // The registry host comes first because receivers compare the offered address with that same
  // entry.
  std::string host = registryHost(opts_.edgeName);
  if (host.empty() && !opts_.publicAddr.empty()) host = redis::PublicHost(opts_.publicAddr);
  if (host.empty()) return "";
  return baseAddr(host, opts_.apiPort);
}

void Manager::maybeInitiateUpdate(const std::map<std::string, std::string>& versions) {
  try {
    auto st = coord_.GetUpdateState();
    // A live state for this version means its rollout is already under way.
    if (st && st->TargetVersion == opts_.version && st->Live()) return;
  } catch (const std::exception& e) {
    // Unknown is not "none": a new state waits for the next check.
    logger_.Warn("Failed to read update state", {logging::Err(e)});
    return;
  }
  std::vector<std::string> targets;
  // The map is sorted by name, so the update order is alphabetical.
  for (const auto& [name, v] : versions)
    if (name != opts_.edgeName && IsNewer(v, opts_.version)) targets.push_back(name);
  if (targets.empty()) return;
  BinaryMetadata meta;
  try {
    // Read before anything is published, so a failure here leaves no state without a digest.
    meta = server_->GetMetadata();
  } catch (const std::exception& e) {
    logger_.Error("Failed to get binary metadata", {logging::Err(e)});
    return;
  }
  const std::string addr = offeredAddr();
  if (addr.empty()) {
    logger_.Error("Failed to determine local address",
                  {logging::Err("no registry host and no edge.public_addr; nothing offered")});
    return;
  }
  UpdateState st;
  st.TargetVersion = opts_.version;
  st.SourceEdge = opts_.edgeName;
  st.SourceAddr = addr;
  st.SHA256 = meta.SHA256;
  st.BinarySize = meta.Size;
  st.UpdateOrder = targets;
  st.CurrentSlot = 0;
  st.MaxConcurrent = opts_.settings().MaxConcurrent;
  bool created = false;
  try {
    // Several edges on the newest version can get here together; one that is told false sends no
    // broadcast.
    created = coord_.CreateUpdateState(st);
  } catch (const std::exception& e) {
    logger_.Error("Failed to create update state", {logging::Err(e)});
    return;
  }
  if (!created) return;
  base::Json list = targets;
  logger_.Info("Initiated rolling update", {logging::String("version", opts_.version), logging::Any("targets", list)});
  // Sent after the state exists, since a receiver checks at once and would find nothing to claim.
  if (peerMgr_) peerMgr_->BroadcastUpdateAvailable(opts_.version, meta.SHA256, meta.Size, addr);
}

namespace {

// A stop that comes with the node's stop or once the time limit has passed.
class UpdateDeadline {
 public:
  // Both callbacks use source_ and the timer also sets expired_, so those two must stay declared
  // before them. If the node is already stopping, the callback runs inside this constructor and
  // the token starts out stopped.
  UpdateDeadline(std::stop_token nodeStop, std::chrono::milliseconds limit)
      : onNodeStop_(nodeStop, [this] { source_.request_stop(); }), timer_([this, limit](std::stop_token done) {
          if (base::SleepFor(done, limit)) {
            // Set before the stop is requested, so that code woken by the timeout finds expired()
            // true.
            expired_ = true;
            source_.request_stop();
          }
        }) {}
  ~UpdateDeadline() {
    // Cuts the timer's sleep short; otherwise an update that finishes early would wait out the
    // whole limit in the join.
    timer_.request_stop();
    timer_.join();
  }
  std::stop_token token() const { return source_.get_token(); }
  bool expired() const { return expired_.load(); }

 private:
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::stop_callback<std::function<void()>> onNodeStop_;
  std::jthread timer_;
};

// 600000 ms gives "10m0s", 90000 ms gives "90s" and 1500 ms gives "1500ms".
std::string limitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m0s";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// Called with the slot already claimed, so each failure path calls ReportFailure to give it up.
void Manager::performUpdate(const UpdateState& st, std::stop_token stop) {
  // Tries the lock instead of waiting, which would block the check loop. It is held until return,
  // covering download and apply.
  std::unique_lock lock(NodeUpdateLock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // The claim is given back at once rather than held until it expires.
    coord_.ReportFailure("another update of the executable is running on this node");
    return;
  }
  logger_.Info("Starting update",
               {logging::String("source", st.SourceAddr), logging::String("target_version", st.TargetVersion)});
  // One limit for download and apply together.
  UpdateDeadline deadline(stop, opts_.updateTimeout);
  // Looks at the deadline first, because after a timeout the exception may say no more than that
  // the work was canceled.
  auto fail = [&](const char* what, const std::exception& e) {
    if (deadline.expired()) {
      const std::string why = "update timed out after " + limitText(opts_.updateTimeout) + ": " + e.what();
      logger_.Error("Update timed out", {logging::Err(why)});
      coord_.ReportFailure(why);
      return;
    }
    logger_.Error(what, {logging::Err(e)});
    coord_.ReportFailure(e.what());
  };
  Staged staged;
  try {
    staged = downloader_.Download(st.SourceAddr, {st.TargetVersion, st.SHA256, st.BinarySize}, deadline.token());
  } catch (const std::exception& e) {
    fail("Update download failed", e);
    return;
  }
  try {
    // A restart that works ends this process; the restarted node reports.
    applier_.Apply(staged.path, staged.signature, deadline.token(), st.TargetVersion, stop);
  } catch (const std::exception& e) {
    fail("Update apply failed", e);
  }
}

void Manager::HandleUpdateAvailable(const peer::Message& m) {
  logger_.Info("Received update_available from peer", {logging::String("peer", redis::LogText(m.Origin)),
                                                       logging::String("version", redis::LogText(m.Version)),
                                                       logging::String("sha256", redis::LogText(m.SHA256))});
  // Comes before the registry read, so an offer that is of no use costs no Redis call.
  if (!shouldUpdate(opts_.version, m.Version, opts_.settings().AllowDowngrade)) {
    logger_.Info("Offered version is not newer, ignoring",
                 {logging::String("current", opts_.version), logging::String("offered", redis::LogText(m.Version))});
    return;
  }
  const std::string host = registryHost(m.Origin);
  if (host.empty() || !sameIP(host, hostOf(m.UpdateAddr))) {
    logger_.Warn("Ignoring update_available whose address is not the sender's registry host",
                 {logging::String("peer", redis::LogText(m.Origin)),
                  logging::String("update_addr", redis::LogText(m.UpdateAddr))});
    return;
  }
  // The offer only brings the next check forward: the slot, the source and
  // the digest come from the shared state, the code from the signature.
  {
    base::MutexLock lock(&wakeMu_);
    // Set under the lock, so the loop cannot miss it between testing the flag and going to sleep.
    checkNow_ = true;
  }
  // Notifies after the lock is released, so the woken loop can take it at once.
  wake_.notify_all();
}

}  // namespace torvane::update
