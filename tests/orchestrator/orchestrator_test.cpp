#include "orchestrator/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/redis_server.h"
#include "../support/temp_dir.h"
#include "redis/redis.h"
#include "storage/database.h"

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
  return cfg;
}

TEST(OrchestratorTest, ModeTable) {
  const char* kEdgeOnly[] = {"bgp", "ipfix", "detection", "mitigation", "flows", "geoip", "traffic_history",
                             "isp_intelligence"};
  struct Case {
    const char* mode;
    bool edge;  // sensor or standalone
    bool web;
    bool globalAttacks;
  };
  const Case cases[] = {
      {"standalone", true, true, false}, {"sensor", true, false, false}, {"controller", false, true, true},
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
  ASSERT_NE(o.db(), nullptr);
  EXPECT_EQ(o.redisClient(), nullptr);
  EXPECT_TRUE(fs::exists(dir.file("state/torvane.db")));
  EXPECT_EQ(o.ConfigPath(), dir.file("config.yaml"));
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
                             "\"api_port\":8080,\"mesh_enabled\":false}"));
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
  ASSERT_NE(o.redisClient(), nullptr);
  o.redisClient()->Set(redis::kDefaultTimeout, "probe", "1", {});
  EXPECT_EQ(o.redisClient()->Get(redis::kDefaultTimeout, "probe"), "1");
  o.Stop();

  std::string out = log.all();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"Connected to Redis\",\"host\":\"127.0.0.1\",\"db\":3}"));
  EXPECT_THAT(out, Not(HasSubstr("Setup not yet completed")));
  EXPECT_THAT(out, Not(HasSubstr("redis-pass")));
}

}  // namespace
}  // namespace torvane::orchestrator
