#include "orchestrator/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "../support/redis_server.h"
#include "../support/temp_dir.h"
#include "api/server.h"
#include "bgp/speaker.h"
#include "http/client.h"
#include "config/store.h"
#include "detection/engine.h"
#include "ipfix/network_matcher.h"
#include "mitigation/engine.h"
#include "models/user.h"
#include "redis/redis.h"
#include "storage/database.h"
#include "storage/network_prefixes_db.h"
#include "storage/users_db.h"
#include "api_listening.h"

namespace torvane::orchestrator {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

std::shared_ptr<config::Config> localConfig(const testing::TempDir& dir) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Edge.Name = "test-edge";
  cfg->Redis.Enabled = false;
  cfg->Database.Path = dir.file("state/torvane.db");
  cfg->API.Port = 0;  // any free port
  return cfg;
}

TEST(OrchestratorTest, ModeTable) {
  const char* kEdgeOnly[] = {"bgp",   "ipfix", "detection",       "mitigation",
                             "flows", "geoip", "traffic_history", "isp_intelligence"};
  struct Case {
    const char* mode;
    bool edge;  // sensor or standalone
    bool web;
    bool globalAttacks;
  };
  const Case cases[] = {
      {"standalone", true, true, false}, {"sensor", true, false, false},      {"controller", false, true, true},
      {"Sensor", false, false, false},   {"STANDALONE", false, false, false}, {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cfg = std::make_shared<config::Config>();
    cfg->Webhooks.Enabled = true;
    cfg->Signatures.Enabled = true;
    Orchestrator o(c.mode, cfg, logging::Logger::Nop(), "v", "");
    for (const char* always : {"database", "stores", "api", "anything-else"}) EXPECT_TRUE(o.needsComponent(always));
    for (const char* n : kEdgeOnly) EXPECT_EQ(o.needsComponent(n), c.edge) << n;
    EXPECT_EQ(o.needsComponent("web"), c.web);
    EXPECT_EQ(o.needsComponent("global_attacks"), c.globalAttacks);
    EXPECT_EQ(o.needsComponent("webhooks"), c.edge);
    EXPECT_EQ(o.needsComponent("signatures"), c.edge);
    EXPECT_EQ(o.Mode(), c.mode);
  }
}

TEST(OrchestratorTest, SectionSwitchesInTheModeTable) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    const char* component;
    bool want;
  };
  const Case cases[] = {
      {"redis on by default", [](config::Config&) {}, "redis", true},
      {"redis off", [](config::Config& c) { c.Redis.Enabled = false; }, "redis", false},
      {"mesh", [](config::Config& c) { c.Mesh.Enabled = true; }, "mesh", true},
      {"update", [](config::Config& c) { c.Update.Enabled = true; }, "update", true},
      {"update off", [](config::Config&) {}, "update", false},
      {"peer without mesh", [](config::Config& c) { c.Peer.Enabled = true; }, "peer", true},
      {"peer with mesh", [](config::Config& c) { c.Peer.Enabled = c.Mesh.Enabled = true; }, "peer", false},
      {"webhooks off", [](config::Config&) {}, "webhooks", false},
      {"signatures off", [](config::Config&) {}, "signatures", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<config::Config>();
    c.set(*cfg);
    Orchestrator o("standalone", cfg, logging::Logger::Nop(), "v", "");
    EXPECT_EQ(o.needsComponent(c.component), c.want);
  }
  // A controller never runs webhooks or signatures, whatever the sections say.
  auto cfg = std::make_shared<config::Config>();
  cfg->Webhooks.Enabled = cfg->Signatures.Enabled = true;
  Orchestrator controller("controller", cfg, logging::Logger::Nop(), "v", "");
  EXPECT_FALSE(controller.needsComponent("webhooks"));
  EXPECT_FALSE(controller.needsComponent("signatures"));
}

TEST(OrchestratorTest, StartWithoutRedis) {
  testing::TempDir dir;
  auto cfg = localConfig(dir);
  Captured log;
  Orchestrator o("standalone", cfg, log.logger(), "abc1234", dir.file("config.yaml"));
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  ASSERT_NE(o.db(), nullptr);
  EXPECT_EQ(o.redisClient(), nullptr);
  EXPECT_TRUE(fs::exists(dir.file("state/torvane.db")));
  EXPECT_EQ(o.ConfigPath(), dir.file("config.yaml"));
  // The last step: the API server answers on its port.
  ASSERT_NE(o.apiServer(), nullptr);
  ASSERT_TRUE(o.apiServer()->WaitListening(std::chrono::seconds(30)));
  http::Client client;
  auto health =
      client.Get("http://127.0.0.1:" + std::to_string(o.apiServer()->Port()) + "/health", std::chrono::seconds(30));
  EXPECT_EQ(health.StatusCode, 200);
  EXPECT_EQ(health.Body, R"({"status":"ok"})");
  EXPECT_TRUE(fs::exists(dir.file("state/session.key")));
  o.Stop();
  o.Stop();  // a second stop does nothing

  std::string out = log.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Starting Varnholt Torvane\",\"version\":\"abc1234\",\"mode\":\"standalone\","
                             "\"edge\":\"test-edge\"}"));
  EXPECT_THAT(out, HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(out, HasSubstr("Setup not yet completed - running with default configuration. Visit the web UI to "
                             "finish setup."));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Redis disabled - running in autonomous mode\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Varnholt Torvane started successfully\",\"mode\":\"standalone\","
                             "\"api_port\":0,\"mesh_enabled\":false}"));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Shutting down...\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Varnholt Torvane stopped\""));
  size_t stopped = 0;
  for (const auto& l : log.lines) stopped += l.find("Varnholt Torvane stopped") != std::string::npos;
  EXPECT_EQ(stopped, 1u);
}

TEST(OrchestratorTest, StartConnectsToRedis) {
  testing::TempDir dir;
  testing::RedisServer server("redis-pass");
  auto cfg = localConfig(dir);
  cfg->SetupComplete = true;
  cfg->Redis.Enabled = true;
  cfg->Redis.Host = server.host();
  cfg->Redis.Port = server.port();
  cfg->Redis.Password = server.password();
  cfg->Redis.DB = 3;
  Captured log;
  Orchestrator o("sensor", cfg, log.logger(), "v", "");
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  ASSERT_NE(o.redisClient(), nullptr);
  o.redisClient()->Set(redis::kDefaultTimeout, "probe", "1", {});
  EXPECT_EQ(o.redisClient()->Get(redis::kDefaultTimeout, "probe"), "1");
  o.Stop();

  std::string out = log.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Connected to Redis\",\"host\":\"127.0.0.1\",\"db\":3}"));
  EXPECT_THAT(out, Not(HasSubstr("Setup not yet completed")));
  EXPECT_THAT(out, Not(HasSubstr("redis-pass")));
}

TEST(OrchestratorTest, ConfiguredPrefixesAreSeededOnce) {
  testing::TempDir dir;
  base::ManualClock clock;  // every seed of one start gets the same stamp
  auto cfg = localConfig(dir);
  // The third is the first written differently: it is stored a second time.
  cfg->Network.Prefixes = {"10.0.0.0/8", "192.0.2.0/24", "10.0.0.1/8"};

  Captured first;
  {
    Orchestrator o("standalone", cfg, first.logger(), "v", "", clock);
    o.Start();
    ASSERT_TRUE(steps::apiListening(o));
    auto stored = o.networkPrefixStore()->List();
    ASSERT_EQ(stored.size(), 3u);
    std::set<std::string> ids;
    for (const auto& p : stored) {
      ids.insert(p.ID);
      EXPECT_EQ(p.Name, "Config seed");
      EXPECT_EQ(p.Description, "");
      EXPECT_TRUE(p.AutoProtect);
      EXPECT_EQ(p.ID.rfind("seed-", 0), 0u);
    }
    EXPECT_EQ(ids.size(), 3u);
    ASSERT_NE(o.networkMatcher(), nullptr);
    EXPECT_EQ(o.networkMatcher()->Count(), 3u);
    EXPECT_TRUE(o.networkMatcher()->Contains(std::string_view("10.200.0.1")));
    EXPECT_FALSE(o.networkMatcher()->Contains(std::string_view("198.51.100.1")));
    o.Stop();
  }
  EXPECT_THAT(first.all(), HasSubstr("\"msg\":\"Network matcher initialized\",\"prefixes\":3}"));

  // A second start adds only what is new; prefixes dropped from the
  // configuration stay stored.
  cfg->Network.Prefixes = {"192.0.2.0/24", "198.51.100.0/24"};
  cfg->Network.AutoProtectMode = "scrub";
  clock.Advance(std::chrono::seconds(1));
  Orchestrator o("standalone", cfg, logging::Logger::Nop(), "v", "", clock);
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  auto stored = o.networkPrefixStore()->List();
  ASSERT_EQ(stored.size(), 4u);
  auto added = o.networkPrefixStore()->GetByPrefix("198.51.100.0/24");
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(added->AutoProtect);
  EXPECT_EQ(o.networkMatcher()->Count(), 4u);
  o.Stop();
}

TEST(OrchestratorTest, NoPrefixesLeaveAnEmptyMatcherWithoutLog) {
  testing::TempDir dir;
  Captured log;
  Orchestrator o("standalone", localConfig(dir), log.logger(), "v", "");
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  ASSERT_NE(o.networkMatcher(), nullptr);
  EXPECT_EQ(o.networkMatcher()->Count(), 0u);
  EXPECT_THAT(log.all(), Not(HasSubstr("Network matcher initialized")));
  o.Stop();
}

TEST(OrchestratorTest, RunningComponentsReceiveTheEditedSections) {
  testing::TempDir dir;
  config::Config initial = *localConfig(dir);
  initial.Detection.Enabled = true;
  auto store = std::make_shared<config::Store>(initial);
  Orchestrator o("standalone", store, logging::Logger::Nop(), "v", "");
  // An edit made before Start reaches the engine built from the older
  // snapshot as well.
  o.Start();
  ASSERT_TRUE(steps::apiListening(o));
  ASSERT_NE(o.detectionEngine(), nullptr);
  EXPECT_EQ(o.detectionEngine()->Settings()->PacketRateZ, 4.0);

  store->Update([](config::Config& c) { c.Detection.PacketRateZ = 7.5; });
  EXPECT_EQ(o.detectionEngine()->Settings()->PacketRateZ, 7.5);
  EXPECT_EQ(o.Config()->Detection.PacketRateZ, 7.5);

  // After Stop no edit reaches a component any more.
  o.Stop();
  store->Update([](config::Config& c) { c.Detection.PacketRateZ = 9; });
  EXPECT_EQ(o.detectionEngine()->Settings()->PacketRateZ, 7.5);
}

// A dry run announces nothing: the engine records the block in its log-only
// mode while the speaker's book stays empty; the same block on a normal
// node books a path.
TEST(OrchestratorTest, DryRunMitigatesInLogOnlyMode) {
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "normal run");
    testing::TempDir dir;
    auto cfg = localConfig(dir);
    cfg->BGP.Enabled = true;
    cfg->BGP.LocalASN = 65000;
    cfg->BGP.RouterID = "192.0.2.254";
    cfg->Network.Prefixes = {"203.0.113.0/24"};
    Captured log;
    Orchestrator o("standalone", cfg, log.logger(), "v", "");
    o.SetDryRun(dryRun);
    o.Start();
    ASSERT_TRUE(steps::apiListening(o));
    ASSERT_NE(o.mitigator(), nullptr);
    ASSERT_NE(o.bgpSpeaker(), nullptr);
    o.mitigator()->ExecuteBlock("203.0.113.7", "blackhole", {}, "test-1");
    EXPECT_EQ(o.mitigator()->GetActiveMitigations().size(), 1u);
    EXPECT_EQ(o.bgpSpeaker()->ListActivePaths().size(), dryRun ? 0u : 1u);
    EXPECT_EQ(log.all().find("Dry run - mitigations are logged and no route is announced") != std::string::npos,
              dryRun);
    o.Stop();
  }
}

class DefaultAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kAdminPasswordEnv);
    ::unsetenv(kAdminPasswordFileEnv);
  }
  void TearDown() override { SetUp(); }

  // Starts a node on the directory's database and returns its log.
  std::string start(const std::function<void(Orchestrator&)>& check = nullptr) {
    Captured log;
    Orchestrator o("controller", localConfig(dir), log.logger(), "v", "");
    o.Start();
    EXPECT_TRUE(steps::apiListening(o));
    if (check) check(o);
    o.Stop();
    return log.all();
  }

  testing::TempDir dir;
};

TEST_F(DefaultAdminTest, PasswordFromTheEnvironmentCreatesTheAdminOnce) {
  ::setenv(kAdminPasswordEnv, "Initial-Pass-1", 1);
  std::string out = start([](Orchestrator& o) {
    auto admin = o.userStore()->ValidateCredentials("admin", "Initial-Pass-1");
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(admin->Role, "admin");
  });
  EXPECT_THAT(out, HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(out, HasSubstr("Default admin user \\\"admin\\\" created"));
  EXPECT_THAT(out, Not(HasSubstr("Initial-Pass-1")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("state/") + kGeneratedAdminPasswordFile));

  // Started again, the account exists and nothing is created or logged.
  ::setenv(kAdminPasswordEnv, "Other-Pass-2", 1);
  out = start([](Orchestrator& o) {
    EXPECT_EQ(o.userStore()->Count(), 1);
    EXPECT_TRUE(o.userStore()->ValidateCredentials("admin", "Initial-Pass-1").has_value());
  });
  EXPECT_THAT(out, Not(HasSubstr("Default admin user")));
}

TEST_F(DefaultAdminTest, PasswordFromAFile) {
  std::string file = dir.file("admin-pass");
  std::ofstream(file) << "From-File-3\n";
  ::setenv(kAdminPasswordFileEnv, file.c_str(), 1);
  std::string out = start(
      [](Orchestrator& o) { EXPECT_TRUE(o.userStore()->ValidateCredentials("admin", "From-File-3").has_value()); });
  EXPECT_THAT(out, Not(HasSubstr("From-File-3")));
}

TEST_F(DefaultAdminTest, GeneratedPasswordIsLeftInAPrivateFile) {
  std::string file = dir.file("state/") + kGeneratedAdminPasswordFile;
  std::string out = start([&](Orchestrator& o) {
    std::ifstream in(file);
    std::string password;
    std::getline(in, password);
    ASSERT_GE(password.size(), 16u);
    EXPECT_TRUE(o.userStore()->ValidateCredentials("admin", password).has_value());
  });
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  EXPECT_THAT(out, Not(HasSubstr(password)));
  EXPECT_THAT(out, HasSubstr("\"password_file\":\"" + file + "\""));
}

TEST_F(DefaultAdminTest, AnyExistingUserSuppressesTheAdmin) {
  {
    storage::Database db(dir.file("state/torvane.db"));
    storage::UserDBStore users(db);
    models::User u;
    u.ID = u.Username = "operator";
    u.PasswordHash = storage::UserDBStore::HashPassword("Operator-Pass-4");
    u.Role = "viewer";
    u.Active = true;
    users.Save(u);
  }
  ::setenv(kAdminPasswordEnv, "Initial-Pass-1", 1);
  std::string out = start([](Orchestrator& o) {
    EXPECT_EQ(o.userStore()->Count(), 1);
    EXPECT_FALSE(o.userStore()->GetByUsername("admin").has_value());
  });
  EXPECT_THAT(out, Not(HasSubstr("Default admin user")));
}

}  // namespace
}  // namespace torvane::orchestrator
