// The first start steps: the database and its stores, the Redis client, the
// network prefixes with the network matcher, and the default account.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "ipfix/network_matcher.h"
#include "models/protection.h"
#include "orchestrator/orchestrator.h"
#include "redis/redis.h"
#include "storage/api_keys_db.h"
#include "storage/attacks_db.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "storage/scrub_rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/setup_state_db.h"
#include "storage/users_db.h"
#include "storage/webhooks_db.h"
#include "storage/whitelist_db.h"

namespace torvane::orchestrator {

void Orchestrator::initDatabase() {
  try {
    storage_.db = std::make_unique<storage::Database>(cfg_->Database, logger_.Component("storage"));
  } catch (const std::exception& e) {
    fatal("Failed to connect to database", e);
  }
}

void Orchestrator::initStores() {
  storage::Database& db = *storage_.db;
  storage_.mitigationStore = std::make_unique<storage::MitigationDBStore>(db, clock_);
  storage_.protectedStore = std::make_unique<storage::ProtectedDBStore>(db);
  storage_.userStore = std::make_unique<storage::UserDBStore>(db, adminPasswordSetting(), clock_);
  storage_.attackStore = std::make_unique<storage::AttackDBStore>(db);
  storage_.ruleStore = std::make_unique<storage::RuleDBStore>(db);
  storage_.webhookStore = std::make_unique<storage::WebhookDBStore>(db, clock_);
  storage_.apiKeyStore = std::make_unique<storage::APIKeyStore>(db, clock_);
  storage_.userStore->SetKeyStore(storage_.apiKeyStore.get());
  storage_.networkPrefixStore = std::make_unique<storage::NetworkPrefixDBStore>(db.DB());
  storage_.serviceProfileStore = std::make_unique<storage::ServiceProfileDBStore>(db.DB(), clock_);
  storage_.scrubRuleStore = std::make_unique<storage::ScrubRuleDBStore>(db, clock_);
  storage_.whitelistStore = std::make_unique<storage::WhitelistDBStore>(db);
  storage_.setupStateStore = std::make_unique<storage::SetupStateDBStore>(db);
}

void Orchestrator::initRedis() {
  if (!needsComponent("redis")) {
    logger_.Info("Redis disabled - running in autonomous mode");
    return;
  }
  try {
    cluster_.redis.redisClient = std::make_unique<redis::RedisClient>(cfg_->Redis);
  } catch (const std::exception& e) {
    fatal("Failed to connect to Redis", e);
  }
  logger_.Info("Connected to Redis", {logging::String("host", cfg_->Redis.Host), logging::Int("db", cfg_->Redis.DB)});
}

void Orchestrator::initNetworkMatcher() {
  // Configured prefixes not yet stored (by their exact text) are added; the
  // configuration only ever adds. Seeding is best effort.
  const auto& prefixes = cfg_->Network.Prefixes;
  const int64_t stamp = base::UnixNanos(clock_.Now());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // A failed lookup is treated like a prefix not stored yet.
    auto existing = logging::CarryOnOr<std::optional<models::NetworkPrefix>>(
        logger_, logging::Level::Warn, "Failed to look up configured network prefix", std::nullopt,
        [&] { return storage_.networkPrefixStore->GetByPrefix(prefixes[i]); },
        {logging::String("prefix", prefixes[i])});
    if (existing) continue;
    models::NetworkPrefix p;
    // The list index keeps ids apart when the clock does not move between
    // two prefixes.
    p.ID = "seed-" + std::to_string(stamp + static_cast<int64_t>(i));
    p.Prefix = prefixes[i];
    p.Name = "Config seed";
    p.AutoProtect = cfg_->Network.AutoProtectMode == "null-route";
    p.CreatedAt = p.UpdatedAt = clock_.Now();
    // A prefix that cannot be stored is left out of the matcher below.
    logging::CarryOn(logger_, logging::Level::Warn, "Failed to store configured network prefix",
                     [&] { storage_.networkPrefixStore->Save(p); }, {logging::String("prefix", p.Prefix)});
  }

  storage_.networkMatcher = std::make_shared<ipfix::NetworkMatcher>();
  std::vector<models::NetworkPrefix> stored;
  if (!logging::CarryOn(logger_, logging::Level::Error,
                        "Failed to load network prefixes - direction falls back to interfaces",
                        [&] { stored = storage_.networkPrefixStore->List(); })) {
    return;  // the matcher stays empty
  }
  std::vector<std::string> texts;
  texts.reserve(stored.size());
  for (const auto& p : stored) texts.push_back(p.Prefix);
  storage_.networkMatcher->UpdatePrefixes(texts);
  if (!texts.empty()) {
    logger_.Info("Network matcher initialized", {logging::Int("prefixes", static_cast<int64_t>(texts.size()))});
  }
}

std::string Orchestrator::adminPasswordSetting() const {
  if (const char* v = std::getenv(kAdminPasswordEnv); v != nullptr && *v != '\0') return v;
  const char* file = std::getenv(kAdminPasswordFileEnv);
  if (file == nullptr || *file == '\0') return "";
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
  try {
    base::FileWriter w(path, 0600);
    w.Write(secret + "\n");
    w.Commit();
  } catch (const base::Error& e) {
    throw base::Error::Wrap("failed to write " + path, e);
  }
}

}  // namespace

void Orchestrator::initDefaultAdmin() {
  // A count that fails is taken as no users: the creation below then
  // refuses when one exists.
  const int64_t users = logging::CarryOnOr<int64_t>(logger_, logging::Level::Warn, "Failed to count users", 0,
                                                    [&] { return storage_.userStore->Count(); });
  if (users != 0) return;

  std::string password = adminPasswordSetting();
  std::string generatedFile;
  try {
    if (password.empty()) {
      // No setting: a random password, left where only the service can
      // read it.
      password = base::HexEncode(base::RandomBytes(16));
      std::filesystem::path dbPath(cfg_->Database.Path);
      generatedFile = (dbPath.has_parent_path() ? dbPath.parent_path() / kGeneratedAdminPasswordFile
                                                : std::filesystem::path(kGeneratedAdminPasswordFile))
                          .string();
      writeSecretFile(generatedFile, password);
    }
    auto created = storage_.userStore->CreateDefaultAdmin("admin", password);
    if (!created) {
      if (!generatedFile.empty()) ::unlink(generatedFile.c_str());
      return;
    }
  } catch (const std::exception& e) {
    if (!generatedFile.empty()) ::unlink(generatedFile.c_str());
    logger_.Error("Failed to create default admin user", {logging::Err(e)});
    return;
  }
  if (generatedFile.empty()) {
    logger_.Warn("Default admin user \"admin\" created - change its password after the first login",
                 {logging::String("username", "admin")});
  } else {
    logger_.Warn("Default admin user \"admin\" created - change its password after the first login",
                 {logging::String("username", "admin"), logging::String("password_file", generatedFile)});
  }
}

}  // namespace torvane::orchestrator
