// The start steps of the Orchestrator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/time.h"
#include "base/error.h"
#include "bgp/speaker.h"
#include "detection/ai_classifier.h"
#include "detection/auto_profiler.h"
#include "detection/bandwidth_accounting.h"
#include "detection/engine.h"
#include "detection/history.h"
#include "detection/ip_history_recorder.h"
#include "detection/patterns.h"
#include "detection/persistence.h"
#include "detection/reputation.h"
#include "detection/temporal.h"
#include "detection/rule_stats.h"
#include "detection/rules.h"
#include "detection/service_profiles.h"
#include "detection/traffic_classifier.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "ipfix/tracker.h"
#include "mitigation/engine.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/scrubbing.h"
#include "mitigation/whitelist.h"
#include "webhook/manager.h"
#include "models/protection.h"
#include "orchestrator/flow_path.h"
#include "orchestrator/orchestrator.h"

#include <filesystem>

#include "peer/manager.h"
#include "peer/message.h"
#include "update/manager.h"
#include "update/restart.h"
#include "update/server.h"
#include "update/signature.h"
#include "redis/redis.h"
#include "storage/api_keys_db.h"
#include "storage/attacks_db.h"
#include "storage/baselines_db.h"
#include "storage/database.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/traffic_history.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"
#include "storage/mitigations_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "storage/scrub_rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/users_db.h"
#include "storage/setup_state_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"

namespace torvane::orchestrator {

// ---- steps 1-5: storage, Redis and the default account -------------------

void Orchestrator::initDatabase() {
  try {
    // The other steps dereference db_ without asking whether it is set, so this one has to run
    // first. A constructor that throws leaves db_ empty and goes to fatal.
    db_ = std::make_unique<storage::Database>(cfg_->Database, logger_.Component("storage"));
  } catch (const std::exception& e) {
    fatal("Failed to connect to database", e);
  }
}

void Orchestrator::initStores() {
  // Dereferences db_, so initDatabase must have run. The steps below take references or raw
  // pointers to these stores, which is why they are built before the components and have to
  // outlive them.
  storage::Database& db = *db_;
  mitigationStore_ = std::make_unique<storage::MitigationDBStore>(db, clock_);
  protectedStore_ = std::make_unique<storage::ProtectedDBStore>(db);
  // The store gets the same password setting that initDefaultAdmin reads again later; an empty
  // string means that none was found.
  userStore_ = std::make_unique<storage::UserDBStore>(db, adminPasswordSetting(), clock_);
  attackStore_ = std::make_unique<storage::AttackDBStore>(db);
  ruleStore_ = std::make_unique<storage::RuleDBStore>(db);
  webhookStore_ = std::make_unique<storage::WebhookDBStore>(db, clock_);
  apiKeyStore_ = std::make_unique<storage::APIKeyStore>(db, clock_);
  networkPrefixStore_ = std::make_unique<storage::NetworkPrefixDBStore>(db.DB());
  serviceProfileStore_ = std::make_unique<storage::ServiceProfileDBStore>(db.DB(), clock_);
  scrubRuleStore_ = std::make_unique<storage::ScrubRuleDBStore>(db, clock_);
  whitelistStore_ = std::make_unique<storage::WhitelistDBStore>(db);
  setupStateStore_ = std::make_unique<storage::SetupStateDBStore>(db);
}

void Orchestrator::initRedis() {
  // Leaves redisClient_ empty in autonomous mode. initUpdate tests that pointer, so self-update is
  // skipped as well.
  if (!needsComponent("redis")) {
    logger_.Info("Redis disabled - running in autonomous mode");
    return;
  }
  try {
    redisClient_ = std::make_unique<redis::RedisClient>(cfg_->Redis);
  } catch (const std::exception& e) {
    fatal("Failed to connect to Redis", e);
  }
  logger_.Info("Connected to Redis", {logging::String("host", cfg_->Redis.Host), logging::Int("db", cfg_->Redis.DB)});
}

// Works in two passes: the configured prefixes are first written to the store, then the matcher is
// filled from everything the store lists. Prefixes that reached the store by another way therefore
// count too, and one removed from the configuration stays in effect while it is still stored.
void Orchestrator::initNetworkMatcher() {
  // Configured prefixes not yet stored (by their exact text) are added; the
  // configuration only ever adds. Seeding is best effort.
  const auto& prefixes = cfg_->Network.Prefixes;
  // Taken once for the whole loop. With a stamp of 1000, the prefixes at index 0 and 1 get the ids
  // seed-1000 and seed-1001; a skipped prefix leaves a gap in the numbers.
  const int64_t stamp = base::UnixNanos(clock_.Now());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // A failed lookup is treated like a prefix not stored yet.
    auto existing = logging::CarryOnOr<std::optional<models::NetworkPrefix>>(
        logger_, logging::Level::Warn, "Failed to look up configured network prefix", std::nullopt,
        [&] { return networkPrefixStore_->GetByPrefix(prefixes[i]); }, {logging::String("prefix", prefixes[i])});
    // A stored prefix is left as it is, so a name or protection flag changed since the first
    // seeding survives a restart.
    if (existing) continue;
    models::NetworkPrefix p;
    // The list index keeps ids apart when the clock does not move between
    // two prefixes.
    p.ID = "seed-" + std::to_string(stamp + static_cast<int64_t>(i));
    p.Prefix = prefixes[i];
    p.Name = "Config seed";
    // Decided at seeding time. Changing the mode in the configuration later does not touch
    // prefixes that are already stored, because the check above skips them.
    p.AutoProtect = cfg_->Network.AutoProtectMode == "null-route";
    p.CreatedAt = p.UpdatedAt = clock_.Now();
    // A prefix that cannot be stored is left out of the matcher below.
    logging::CarryOn(logger_, logging::Level::Warn, "Failed to store configured network prefix",
                     [&] { networkPrefixStore_->Save(p); }, {logging::String("prefix", p.Prefix)});
  }

  // Built before the store is read, so that the pointer is set even when loading fails.
  // initDetection and initIPFIX pass it on without a check.
  networkMatcher_ = std::make_shared<ipfix::NetworkMatcher>();
  std::vector<models::NetworkPrefix> stored;
  if (!logging::CarryOn(logger_, logging::Level::Error, "Failed to load network prefixes - direction falls back to interfaces",
                        [&] { stored = networkPrefixStore_->List(); })) {
    return;  // the matcher stays empty
  }
  std::vector<std::string> texts;
  texts.reserve(stored.size());
  for (const auto& p : stored) texts.push_back(p.Prefix);
  // One call with the full list; an empty store gives an empty list, and then nothing is logged.
  networkMatcher_->UpdatePrefixes(texts);
  if (!texts.empty()) {
    logger_.Info("Network matcher initialized", {logging::Int("prefixes", static_cast<int64_t>(texts.size()))});
  }
}

// Looks at the password variable first and at the file variable second; a variable that is set but
// empty counts as unset. A file that cannot be opened gives the same empty result as no setting,
// which makes initDefaultAdmin generate a password.
std::string Orchestrator::adminPasswordSetting() const {
  if (const char* v = std::getenv(kAdminPasswordEnv); v != nullptr && *v != '\0') return v;
  const char* file = std::getenv(kAdminPasswordFileEnv);
  if (file == nullptr || *file == '\0') return "";
  // Read in binary and taken whole, so that nothing but trailing line ends is altered: a file
  // holding "secret\r\n" yields "secret", while inner line breaks and trailing spaces stay part of
  // the password.
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pw = ss.str();
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  return pw;
}

namespace {

// Writes a generated password to a new file only its owner can read.
void writeSecretFile(const std::string& path, const std::string& secret) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the path exists again after the unlink, so the mode 0600 is
  // applied to a file created here and not ignored for an old one. The result of unlink needs no
  // check: a missing file is the normal case, and one that could not be removed makes this open
  // fail. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error::FromErrno("failed to create " + path, errno);
  std::string text = secret + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO. A generated password is 32 characters
  // and its line end makes 33 bytes; a write that returns 20 throws with EIO, one that returns -1
  // throws with the saved error.
  if (n != static_cast<ssize_t>(text.size())) throw base::Error::FromErrno("failed to write " + path, n < 0 ? err : EIO);
}

}  // namespace

// Creates the first account when the store has no users. With a configured password no file is
// involved. Without one the order is: generate, write the file, create the account, so the account
// does not come into being before its password can be read. A failure on the way is logged and
// start goes on.
void Orchestrator::initDefaultAdmin() {
  // A count that fails is taken as no users: the creation below then
  // refuses when one exists.
  const int64_t users = logging::CarryOnOr<int64_t>(logger_, logging::Level::Warn, "Failed to count users", 0,
                                                    [&] { return userStore_->Count(); });
  if (users != 0) return;

  std::string password = adminPasswordSetting();
  std::string generatedFile;
  try {
    if (password.empty()) {
      // No setting: a random password, left where only the service can
      // read it.
      password = base::HexEncode(base::RandomBytes(16));
      std::filesystem::path dbPath(cfg_->Database.Path);
      // The file goes next to the database: for /a/b/x.db it lands in /a/b. A bare file name such
      // as x.db has no parent path, so the file name is used alone, relative to the working
      // directory. generatedFile is set before the write, so the handler below can also remove a
      // file that was only partly written.
      generatedFile = (dbPath.has_parent_path() ? dbPath.parent_path() / kGeneratedAdminPasswordFile
                                                : std::filesystem::path(kGeneratedAdminPasswordFile))
                          .string();
      writeSecretFile(generatedFile, password);
    }
    auto created = userStore_->CreateDefaultAdmin("admin", password);
    if (!created) {
      // No account was created, so the generated password belongs to nobody and its file must not
      // stay behind as if it were valid.
      if (!generatedFile.empty()) ::unlink(generatedFile.c_str());
      return;
    }
  } catch (const std::exception& e) {
    if (!generatedFile.empty()) ::unlink(generatedFile.c_str());
    logger_.Error("Failed to create default admin user", {logging::Err(e)});
    return;
  }
  // generatedFile doubles as the mark of a generated password. The log names the file, not the
  // password itself.
  if (generatedFile.empty()) {
    logger_.Warn("Default admin user \"admin\" created - change its password after the first login",
                 {logging::String("username", "admin")});
  } else {
    logger_.Warn("Default admin user \"admin\" created - change its password after the first login",
                 {logging::String("username", "admin"), logging::String("password_file", generatedFile)});
  }
}

// ---- steps 6-20: the component assembly ------------------------------------
// Each step checks its own condition (the mode table and its section) and
// leaves its component slot empty when it is skipped.

namespace {

// The engines' view of the real speaker.
class SpeakerAdapter final : public mitigation::BGPSpeaker {
 public:
  // Lets the mitigation and scrubbing engines call the speaker through their own interface; each
  // call is passed straight on, and what it throws passes through as well. The adapter keeps no
  // state of its own.
  explicit SpeakerAdapter(bgp::Speaker& speaker) : speaker_(speaker) {}
  std::string AddBlackhole(const std::string& ip) override { return speaker_.AddBlackhole(ip); }
  std::string AddFlowSpec(const models::ScrubRule& rule) override { return speaker_.AddFlowSpec(rule); }
  void RemovePath(const std::string& ruleName) override { speaker_.removePath(ruleName); }

 private:
  // Not owned: initBGP binds it to the object held by bgpSpeaker_, which must outlive the adapter
  // and the engines that hold the adapter.
  bgp::Speaker& speaker_;
};

// The first of the paths that exists, else empty.
std::string firstExisting(std::initializer_list<const char*> paths) {
  // Passing an error code keeps exists from throwing. A path that cannot be examined counts as
  // absent and the search moves on, so the order of the list is the order of preference.
  std::error_code ec;
  for (const char* p : paths) {
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "";
}

// Shared by the GeoIP tracker and the flow tracker, so that both work over the same number of
// seconds.
constexpr int kTrackerWindowSec = 10;

}  // namespace

// "bgp" and bgp.enabled
void Orchestrator::initBGP() {
  // Must run before initMitigation, which looks at speakerAdapter_ once to decide whether routes
  // can be announced.
  if (!needsComponent("bgp") || !cfg_->BGP.Enabled) return;
  bgpSpeaker_ = std::make_unique<bgp::Speaker>(cfg_->BGP, logger_);
  try {
    bgpSpeaker_->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start BGP speaker", e);
  }
  // Set after Start has succeeded. While it is empty, the mitigation engine gets no speaker and
  // scrubbing is not built.
  speakerAdapter_ = std::make_unique<SpeakerAdapter>(*bgpSpeaker_);
  logger_.Info("BGP speaker initialized",
               {logging::Uint("asn", cfg_->BGP.LocalASN), logging::String("router_id", cfg_->BGP.RouterID),
                logging::Int("neighbors", static_cast<int64_t>(cfg_->BGP.Neighbors.size()))});
}

// "mitigation", with the scrubbing engine. Everything the engines call is
// wired before either starts: their restores and tasks may already remove
// mitigations, which the webhooks must hear of.
void Orchestrator::initMitigation() {
  // Takes bgpSpeaker_'s adapter and webhookMgr_ as it finds them, so the BGP and webhook steps
  // have to come first; an adapter or manager built later would not be picked up here.
  if (!needsComponent("mitigation")) return;
  mitigator_ = std::make_unique<mitigation::Engine>(mitigation::MitigationConfig{mitigation::kDefaultAutoExpireSec},
                                                    cfg_->Edge.Name, logger_, *mitigationStore_,
                                                    protectedStore_.get(), clock_);
  // The dry run wins over an existing adapter: the engine is left without a speaker, and the
  // condition further down keeps the scrubbing engine from being built at all.
  if (dryRun_) {
    logger_.Warn("Dry run - mitigations are logged and no route is announced");
  } else if (speakerAdapter_) {
    mitigator_->SetBGPSpeaker(speakerAdapter_.get());
  }
  // A block may only name an address of this network: one inside the
  // network prefixes or a protected prefix. A store that cannot answer
  // says no.
  mitigator_->SetBlockScope([this](const std::string& ip) {
    // Required by the call but not read. If the protected store cannot answer, the lookup falls
    // through to the network prefixes, which may still allow the address. Both stores are asked on
    // each call, so prefixes changed after start count at once.
    std::string protectedError;
    if (protectedStore_->IsProtected(ip, &protectedError)) return true;
    try {
      return networkPrefixStore_->ContainsIP(ip);
    } catch (const std::exception& e) {
      logger_.Warn("Network prefix lookup failed - block refused", {logging::String("ip", ip), logging::Err(e)});
      return false;
    }
  });
  // The handlers are set when the webhook manager exists at this moment, which ties this step to
  // initWebhooks having run.
  if (webhookMgr_) {
    mitigator_->SetMitigationAppliedHandler([this](const models::MitigationAction& m) { onMitigationApplied(m); });
    mitigator_->SetMitigationRemovedHandler([this](const models::MitigationAction& m) { onMitigationRemoved(m); });
  }
  // All three are needed: scrubbing works by announcing rules, so without a speaker, or in a dry
  // run, the setting alone does not start it.
  if (cfg_->Scrubbing.Enabled && speakerAdapter_ && !dryRun_) {
    // Created before the generator and the engine because both keep a raw pointer to it. If the
    // load fails, the matcher stays empty but valid, and those pointers still hold.
    whitelistMatcher_ = std::make_unique<mitigation::WhitelistMatcher>();
    logging::CarryOn(logger_, logging::Level::Warn, "Failed to load the whitelist - scrubbing starts without it", [&] {
      auto entries = whitelistStore_->List();
      if (!entries.empty()) whitelistMatcher_->Reload(entries);
    });
    scrubRuleGen_ = std::make_unique<mitigation::ScrubRuleGenerator>(cfg_->Scrubbing, whitelistMatcher_.get(),
                                                                     logger_, clock_);
    scrubbingEngine_ = std::make_unique<mitigation::ScrubbingEngine>(cfg_->Scrubbing, logger_, *speakerAdapter_,
                                                                     *scrubRuleGen_, *scrubRuleStore_,
                                                                     whitelistMatcher_.get(), clock_);
    // Has to precede mitigator_->Start, since the restore done there may need the scrubbing
    // engine.
    mitigator_->SetScrubbingEngine(scrubbingEngine_.get());
    // The scrubbing engine's rules are back before the mitigation engine
    // restores the scrub mitigations that own them.
    scrubbingEngine_->Start();
    logger_.Info("Scrubbing engine initialized");
  }
  try {
    mitigator_->Start();
  } catch (const std::exception& e) {
    fatal("Failed to start mitigation engine", e);
  }
}

// "update" and the Redis client built. Without a release public key the
// node could verify nothing it is offered, so self-update stays off.
void Orchestrator::initUpdate() {
  // redisClient_ is empty in autonomous mode, and both the update server and the manager are given
  // it.
  if (!needsComponent("update") || !redisClient_) return;
  // Checked once, at start. The settings callback below follows later configuration changes, but a
  // key that first becomes valid while the node runs does not build the manager.
  if (cfg_->Update.PublicKey.empty() || !update::ValidPublicKey(cfg_->Update.PublicKey)) {
    logger_.Warn("Self-update stays off: update.public_key is not set to a valid Ed25519 public key");
    return;
  }
  // The running executable's path, fixed now: after an install renames a
  // new file over it, /proc/self/exe would name the replaced one.
  std::string binary = cfg_->Update.BinaryPath;
  // The order is the configured path, then ExecutablePath, then the target of /proc/self/exe, then
  // a fixed path. The last is used when the link cannot be read, so the server is never given an
  // empty path from a failed lookup.
  if (binary.empty()) binary = update::ExecutablePath();
  if (binary.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    binary = ec ? "/opt/varnholt-edge/varnholt-torvane" : self.string();
  }
  updateServer_ = std::make_unique<update::Server>(binary, version_, redisClient_.get(), logger_);
  update::ManagerOptions opts;
  opts.edgeName = cfg_->Edge.Name;
  opts.version = version_;
  opts.apiPort = cfg_->API.Port;
  opts.publicAddr = cfg_->Edge.PublicAddr;
  // Reads the current configuration on every call instead of copying the section now, so a
  // reloaded Update section reaches the manager without a restart.
  opts.settings = [store = store_] { return store->Current()->Update; };
  // peerMgr_ may be empty here; the manager is then built with a null peer manager and the handler
  // below is not installed.
  updateMgr_ = std::make_unique<update::Manager>(std::move(opts), redisClient_.get(), peerMgr_.get(),
                                                 updateServer_.get(), logger_);
  if (peerMgr_) {
    // The handler already in place is wrapped, not dropped. An update announcement goes to the
    // update manager alone; other messages go to the previous handler if there was one. The lambda
    // holds a raw pointer, so updateMgr_ must live as long as peerMgr_ can deliver messages.
    auto previous = peerMgr_->Handler();
    peerMgr_->SetCommandHandler([mgr = updateMgr_.get(), previous](const peer::Message& m) {
      if (m.Type == peer::kTypeUpdateAvailable) {
        mgr->HandleUpdateAvailable(m);
      } else if (previous) {
        previous(m);
      }
    });
  }
}

// "webhooks"
void Orchestrator::initWebhooks() {
  // Runs before initMitigation, which registers its applied and removed handlers when webhookMgr_
  // is set.
  if (!needsComponent("webhooks")) return;
  webhookMgr_ = std::make_unique<webhook::Manager>(cfg_->Webhooks, logger_, *webhookStore_, clock_);
  webhookMgr_->Start();
  logger_.Info("Webhook manager started");
}

// Detection's scope of protected prefixes (modes "standard" and "scrub"),
// rebuilt from the store as a whole and swapped in; a store that cannot be
// read leaves the table as it was until the next change.
void Orchestrator::refreshProtectedScope() {
  // protectedScope_ is empty until initDetection creates it, so an earlier call has nothing to
  // update.
  if (!protectedScope_ || !protectedStore_) return;
  // Serialised, so the last refresh installs what the store held after the
  // last change.
  std::lock_guard lock(protectedScopeMu_);
  // Collected in a local list first. If List throws halfway, the function returns before
  // UpdatePrefixes and the old table stays whole.
  std::vector<std::string> cidrs;
  try {
    for (const auto& p : protectedStore_->List()) {
      // The store may also hold entries that do not count as protected; they are left out of the
      // scope.
      if (p.IsProtected()) cidrs.push_back(p.Prefix);
    }
  } catch (const std::exception& e) {
    logger_.Warn("Failed to list protected prefixes for detection", {logging::Err(e)});
    return;
  }
  // An empty list is installed too, so removing the last protected prefix clears the scope. The
  // lock still covers this call: otherwise a refresh that had read the older list could install it
  // after a newer one.
  protectedScope_->UpdatePrefixes(cidrs);
}

// "detection" and detection.enabled
void Orchestrator::initDetection() {
  if (!needsComponent("detection")) return;
  // Comes before the check of detection.enabled, so attacks left from the previous run are closed
  // even when detection is now switched off.
  closePreviousRunAttacks();
  if (!cfg_->Detection.Enabled) return;
  // Built here but started at the very end, after its trackers, handlers and scope are attached.
  // Many later steps test this pointer to learn whether detection runs.
  detectionEngine_ = std::make_unique<detection::Engine>(cfg_->Detection, logger_, clock_);
  // The first window already sees the stored rules.
  ruleEnforcer_ = std::make_shared<detection::RuleEnforcer>(*ruleStore_, logger_, clock_);
  // Called directly before Start, so the rules are read in this thread and do not depend on when
  // the enforcer's own work first runs.
  ruleEnforcer_->refresh();
  ruleEnforcer_->Start();
  detectionEngine_->SetRuleEnforcer(ruleEnforcer_);
  temporalTracker_ = std::make_shared<detection::TemporalTracker>(cfg_->Detection.BaselineAlpha, clock_);
  detectionEngine_->SetTemporalTracker(temporalTracker_);
  reputationTracker_ = std::make_shared<detection::ReputationTracker>(logger_, clock_);
  detectionEngine_->SetReputationTracker(reputationTracker_);
  patternMatcher_ = std::make_shared<detection::PatternMatcher>(detection::PatternMatcher::kDefaultMaxSignatures, logger_);
  detectionEngine_->SetPatternMatcher(patternMatcher_);
  // The database store and the persistence exist only with this setting; without it the engine
  // begins with the baselines it builds itself.
  if (cfg_->Detection.BaselinePersistence) {
    baselineStore_ = std::make_unique<storage::BaselineDBStore>(*db_);
    baselinePersistence_ = std::make_unique<detection::BaselinePersistence>(
        detectionEngine_->Baselines(), *baselineStore_, logger_, cfg_->Detection.BaselineSaveInterval,
        cfg_->Detection.BaselineMaxAgeHours, clock_);
    // Loaded before Start, so the stored baselines are back in the engine before periodic saving
    // can begin.
    baselinePersistence_->LoadBaselines();
    baselinePersistence_->Start();
  }
  // The cache asks the engine for its settings through a raw pointer, so detectionEngine_ must
  // outlive the cache's use of this callback.
  serviceProfileCache_ = std::make_shared<detection::ServiceProfileCache>(
      *serviceProfileStore_, [engine = detectionEngine_.get()] { return engine->Settings(); }, logger_);
  serviceProfileCache_->Start();
  detectionEngine_->SetServiceProfileCache(serviceProfileCache_);
  // The three handlers are wired before the engine starts, so that an attack found in the first
  // window is not missed.
  wireAttackDetectedHandler();
  wireAttackUpdatedHandler();
  wireAttackEndedHandler();
  limitRestoredAttackMitigations();
  // Every later save or delete of a protected prefix, by any writer,
  // rebuilds the scope's table.
  protectedScope_ = std::make_shared<ipfix::NetworkMatcher>();
  // Needs the matcher created just above, as the refresh returns at once without it. The table is
  // therefore filled before the engine first uses it.
  refreshProtectedScope();
  protectedStore_->SetChangeListener([this] { refreshProtectedScope(); });
  // The engine shares both matchers, so a later UpdatePrefixes on the same object reaches it
  // without another call here. networkMatcher_ is the one that initIPFIX gives to the collector.
  detectionEngine_->SetDetectionScope(networkMatcher_, protectedScope_);
  detectionEngine_->Start();
  logger_.Info("Detection engine started");
}

// "signatures" and detection engine built
void Orchestrator::initSignatures() {
  // Depends on initDetection having built the engine, which is already running by now; the
  // classifier is attached to a live engine.
  if (!needsComponent("signatures") || !detectionEngine_) return;
  const config::SignatureConfig& sigCfg = cfg_->Signatures;
  sigStore_ = std::make_unique<storage::TrafficSignatureDBStore>(*db_, clock_);
  obsStore_ = std::make_unique<storage::TrafficObservationDBStore>(*db_, clock_);
  trafficClassifier_ = std::make_shared<detection::TrafficClassifier>(logger_, clock_);
  // Filled from the store before the engine gets it, so the engine does not classify with an empty
  // set while signatures are loading.
  trafficClassifier_->LoadFromStore(*sigStore_);
  detectionEngine_->SetTrafficClassifier(trafficClassifier_);
  autoProfiler_ = std::make_unique<detection::AutoProfiler>(*trafficClassifier_, *serviceProfileStore_,
                                                            obsStore_.get(), logger_,
                                                            detection::ProfileTTLFromDays(sigCfg.ProfileTTLDays), clock_);
  autoProfiler_->Start();
  // Both are required: the switch without a key leaves aiClassifier_ empty.
  if (sigCfg.AIEnabled && !sigCfg.AIAPIKey.empty()) {
    aiClassifier_ = std::make_unique<detection::AIClassifier>(*trafficClassifier_, *sigStore_, logger_, sigCfg, clock_);
    aiClassifier_->Start();
  }
  // Reports what was built, not what was configured: with the switch on and no key, ai_enabled is
  // logged as false.
  logger_.Info("Traffic signature classification enabled",
               {logging::Bool("ai_enabled", aiClassifier_ != nullptr), logging::Int("profile_ttl_days", sigCfg.ProfileTTLDays)});
}

// "geoip" and a city database found
void Orchestrator::initGeoIP() {
  if (!needsComponent("geoip")) return;
  const std::string city =
      firstExisting({"data/geoip.mmdb", "/var/lib/varnholt-edge/geoip.mmdb", "/usr/share/GeoIP/dbip-city-lite.mmdb"});
  // Without a city database the step ends quietly and geoTracker_ stays empty. The ASN database is
  // optional: its path may be empty and is passed on as such.
  if (city.empty()) return;
  const std::string asn =
      firstExisting({"data/asn.mmdb", "/var/lib/varnholt-edge/asn.mmdb", "/usr/share/GeoIP/dbip-asn-lite.mmdb"});
  try {
    // The shard count comes from the same function and setting as in initIPFIX, so the shard
    // numbers the collector hands out fit this tracker too.
    geoTracker_ = std::make_unique<geoip::Tracker>(city, asn, kTrackerWindowSec, logger_, clock_, true,
                                                   geoip::TrackerLimits{},
                                                   ipfix::HandlerShardCount(cfg_->IPFIX.HandlerShards));
  } catch (const std::exception& e) {
    logger_.Warn("Failed to open GeoIP database", {logging::String("path", city), logging::Err(e)});
    // Not fatal: FlowPath is then built with a null GeoIP tracker.
    return;
  }
  logger_.Info("GeoIP tracker started", {logging::String("city_db", city), logging::String("asn_db", asn)});
}

// "ipfix" and ipfix.enabled
void Orchestrator::initIPFIX() {
  // Must follow the detection and GeoIP steps, because FlowPath takes their raw pointers as they
  // are now; either may be null when its step was skipped.
  if (!needsComponent("ipfix") || !cfg_->IPFIX.Enabled) return;
  collector_ = std::make_unique<ipfix::Collector>(cfg_->IPFIX, logger_, clock_);
  collector_->SetNetworkMatcher(networkMatcher_);
  const size_t shards = ipfix::HandlerShardCount(cfg_->IPFIX.HandlerShards);
  flowTracker_ = std::make_unique<ipfix::FlowTracker>(kTrackerWindowSec, clock_, true, ipfix::FlowTrackerLimits{},
                                                      shards);
  flowPath_ = std::make_unique<FlowPath>(detectionEngine_.get(), flowTracker_.get(), geoTracker_.get());
  // Set before Start, so the first batch already has a receiver. The lambda holds a raw pointer to
  // flowPath_, which in turn points to the engine and both trackers, so all of them must outlive
  // the collector's threads.
  collector_->SetShardedHandler(ipfix::ShardedBatchHandler(
      [path = flowPath_.get()](size_t shard, ipfix::FlowBatch flows, std::span<const uint32_t> ends) {
        path->Handle(flows, shard, ends);
      }));
  try {
    collector_->Start();
  } catch (const std::exception& e) {
    logger_.Error("Failed to start IPFIX collector", {logging::Err(e)});
    // The flow tracker stays built after this failure, so the steps that ask for flowTracker_
    // still start their recorders.
    return;
  }
  logger_.Info("IPFIX collector started", {logging::String("listen", cfg_->IPFIX.ListenAddr)});
}

// flow tracker built (the mode is not asked)
void Orchestrator::initTrafficHistory() {
  if (!flowTracker_) return;
  trafficHistoryStore_ = std::make_unique<storage::TrafficHistoryStore>(*db_, clock_);
  // Takes the tracker by reference, as it is required, and the engine by pointer, as detection may
  // be off.
  trafficHistoryRecorder_ = std::make_unique<detection::TrafficHistoryRecorder>(
      *trafficHistoryStore_, *flowTracker_, detectionEngine_.get(), logger_, clock_);
  trafficHistoryRecorder_->Start();
}

// "isp_intelligence": the per-address stores, rule hits, per-IP history and
// bandwidth
void Orchestrator::initISPIntelligence() {
  // The four stores are built whenever the component is needed; the counter, recorder and
  // accountant below each depend on further conditions.
  if (!needsComponent("isp_intelligence")) return;
  storage::Database& db = *db_;
  ipTrafficHistoryStore_ = std::make_unique<storage::IPTrafficHistoryStore>(db, clock_);
  ipLabelStore_ = std::make_unique<storage::IPLabelDBStore>(db, clock_);
  ruleHitStatsStore_ = std::make_unique<storage::RuleHitStatsDBStore>(db, clock_);
  ipBandwidthStore_ = std::make_unique<storage::IPBandwidthDBStore>(db, clock_);

  // ruleEnforcer_ is set when initDetection got past its own checks. The enforcer is already
  // running, so hits from before this point are not counted here.
  if (cfg_->Detection.Enabled && ruleEnforcer_) {
    ruleHitCounter_ = std::make_shared<detection::RuleHitCounter>(*ruleHitStatsStore_, logger_, clock_);
    ruleEnforcer_->SetHitCounter(ruleHitCounter_);
    ruleHitCounter_->Start();
  }
  // The switch is read once at start, while the callback gives the recorder the current section on
  // each call. Turning history on later does not build the recorder.
  if (flowTracker_ && cfg_->IPHistory.Enabled) {
    ipHistoryRecorder_ = std::make_unique<detection::IPHistoryRecorder>(
        *ipTrafficHistoryStore_, ipLabelStore_.get(), *flowTracker_, detectionEngine_.get(), protectedStore_.get(),
        logger_, [store = store_] { return store->Current()->IPHistory; }, clock_);
    ipHistoryRecorder_->Start();
  }
  // Bandwidth accounting needs flows but not the IP history setting, so it runs with history
  // switched off.
  if (flowTracker_) {
    bandwidthAccountant_ =
        std::make_unique<detection::BandwidthAccountant>(*ipBandwidthStore_, *flowTracker_, logger_, clock_);
    bandwidthAccountant_->Start();
  }
}
}  // namespace torvane::orchestrator
