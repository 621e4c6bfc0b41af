// The whitelist on every road to a source block, on started nodes with
// their real stores and a real gobgpd: from the console (Block Sources and
// Mitigate of a protected target of mode standard, a FlowSpec rule of the
// BGP page), a Redis command, a peer message, detection's automatic
// mitigation, a mesh command and the controller's REST order, no FlowSpec
// rule naming a whitelisted source reaches the router, while the order's
// other source is blocked. The whitelist is changed while the nodes run, in
// the console and over REST.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../web/toast_link.h"
#include "../support/gobgpd.h"
#include "../support/redis_server.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/json.h"
#include "http/client.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/protection.h"
#include "orchestrator/orchestrator.h"
#include "peer/manager.h"
#include "redis/redis.h"
#include "storage/attacks_db.h"
#include "storage/protected_db.h"
#include "storage/users_db.h"
#include "storage/whitelist_db.h"
#include "api_listening.h"
#include "console_access.h"
#include "steps_support.h"

namespace torvane::orchestrator {

namespace {

using A = OrchestratorTestAccess;
using steps::Access;
using steps::Captured;
using steps::waitFor;
using namespace std::chrono_literals;

// Whitelisted as 198.51.100.64/26 while the nodes run.
constexpr char kListed[] = "198.51.100.77";
constexpr char kListedPrefix[] = "198.51.100.64/26";
constexpr char kMeshKey[] = "0123456789abcdef0123456789abcdef";

// One way an order reaches a node: it asks for a filter of `sources` for
// `target`, which lies in the protected prefix of mode standard.
struct Path {
  const char* name;
  std::function<void(const std::string& target, const std::vector<std::string>& sources)> order;
};

// Whether a FlowSpec rule in gobgpd's table names that target and source.
bool ruleNames(const nlohmann::json& rib, const std::string& target, const std::string& source) {
  for (const auto& [rule, paths] : rib.items()) {
    if (rule.find(target + "/32") != std::string::npos && rule.find(source + "/32") != std::string::npos) return true;
  }
  return false;
}

bool anyRuleNames(const nlohmann::json& rib, const std::string& source) {
  for (const auto& [rule, paths] : rib.items()) {
    if (rule.find(source + "/32") != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<testing::Gobgpd> routerFor(int bgpPort) {
  return std::make_unique<testing::Gobgpd>(testing::Gobgpd::Options::DialingNode(bgpPort));
}

void protectStandard(Orchestrator& o) {
  models::ProtectedPrefix p;
  p.ID = "prot-standard";
  p.Prefix = "203.0.113.0/26";
  p.ProtectionMode = models::ProtectionModeStandard;
  p.CreatedAt = p.UpdatedAt = base::SystemClock::Instance().Now();
  A::protectedStore(o).Save(p);
}

models::Attack attackOn(const std::string& target, const std::vector<std::string>& sources) {
  models::Attack a;
  a.ID = "att-" + target;
  a.TargetIP = target;
  a.Direction = models::AttackDirectionInbound;
  a.AttackType = "udp_flood";
  a.Status = models::AttackStatusActive;
  a.CurrentPPS = a.PeakPPS = 500000;
  a.TopSources = sources;
  a.DetectedAt = a.UpdatedAt = base::SystemClock::Instance().Now();
  return a;
}

class WhitelistPathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* o : {edge_.get(), sensor_.get(), controller_.get()})
      if (o) o->Stop();
    if (peer_) peer_->Stop();
  }

  // Runs each path's order for a target of its own with a whitelisted and
  // an unlisted source; the unlisted one's rule reaching the router shows
  // the order was carried out.
  void runPaths(const std::vector<Path>& paths, int firstHost, testing::Gobgpd& router, Captured& log) {
    int host = firstHost;
    for (const auto& p : paths) {
      SCOPED_TRACE(p.name);
      const std::string target = "203.0.113." + std::to_string(host);
      const std::string unlisted = "198.51.100." + std::to_string(host);
      ++host;
      p.order(target, {kListed, unlisted});
      ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return ruleNames(router.Rib("ipv4-flowspec"), target, unlisted); }))
          << router.Rib("ipv4-flowspec").dump() << log.dump();
      EXPECT_FALSE(ruleNames(router.Rib("ipv4-flowspec"), target, kListed)) << router.Rib("ipv4-flowspec").dump();
    }
    EXPECT_FALSE(anyRuleNames(router.Rib("ipv4-flowspec"), kListed)) << router.Rib("ipv4-flowspec").dump();
  }

  testing::TempDir dir_;
  Captured edgeLog_{"memberlist:"}, sensorLog_{"memberlist:"}, ctlLog_{"memberlist:"};
  std::unique_ptr<Orchestrator> edge_, sensor_, controller_;
  std::unique_ptr<peer::Manager> peer_;
};

// A standalone edge with Redis, a peer link, detection and the console.
TEST_F(WhitelistPathsTest, NoPathOfAnEdgeBlocksAWhitelistedSource) {
  const int bgpPort = testing::FreeTcpPort();
  auto router = routerFor(bgpPort);
  testing::RedisServer redis;

  const int64_t edgePeerPort = testing::FreeTcpPort();
  const peer::ManagerOptions fast = steps::quickPeerOptions();
  peer_ = std::make_unique<peer::Manager>("edge-b", 0,
                                          std::vector<std::string>{"127.0.0.1:" + std::to_string(edgePeerPort)},
                                          nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), fast);
  peer_->Start();

  auto cfg = steps::nodeConfig(dir_, "edge-a");
  cfg->SetupComplete = true;
  cfg->Redis.Enabled = true;
  cfg->Redis.Host = redis.host();
  cfg->Redis.Port = redis.port();
  cfg->Peer.Enabled = true;
  cfg->Peer.ListenPort = edgePeerPort;
  cfg->Peer.Peers = {"127.0.0.1:" + std::to_string(peer_->ListenPort())};
  steps::withRouter(*cfg, bgpPort);
  edge_ = std::make_unique<Orchestrator>("standalone", cfg, edgeLog_.logger(), "test", "");
  edge_->Start();
  ASSERT_TRUE(steps::apiListening(*edge_));
  protectStandard(*edge_);
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router->NeighborState() == "established"; }, 60s)) << router->Log();
  ASSERT_TRUE(waitFor([&] { return edge_->getRouterConnected(); }));
  ASSERT_TRUE(waitFor([&] { return !edge_->peerManager()->LinkOf("edge-b").empty(); })) << edgeLog_.dump();

  // The node started with an empty whitelist: the console's entry takes
  // effect at once.
  Access access(*edge_);
  ASSERT_TRUE(access.signIn());
  ASSERT_EQ(access.post("/ui/whitelist", std::string("prefix=") + kListedPrefix + "&description=partner"),
            "/ui/whitelist");

  auto publish = [&](const std::string& target, const std::vector<std::string>& sources) {
    base::Json cmd = {{"action", "block"},
                      {"target_ip", target},
                      {"mode", "filter"},
                      {"source_ips", sources},
                      {"request_id", "redis-" + target}};
    // Published again until the node's subscriber is there to take it.
    ASSERT_TRUE(waitFor([&] { return edge_->redisClient()->Publish(5s, "commands", cmd.dump()) == 1; }));
  };
  const std::vector<Path> paths = {
      {"console block sources",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         auto a = attackOn(target, sources);
         A::attackStore(*edge_).Save(a);
         EXPECT_EQ(access.post("/ui/attacks/" + a.ID + "/block-sources"),
                   "/ui/attacks/" + a.ID + "?success=Blocked+1+top+source+IPs");
       }},
      {"console mitigate",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         auto a = attackOn(target, sources);
         A::attackStore(*edge_).Save(a);
         EXPECT_EQ(access.post("/ui/attacks/" + a.ID + "/mitigate"),
                   "/ui/attacks/" + a.ID + "?success=Mitigation+applied+for+" + target);
       }},
      {"console BGP page",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         EXPECT_EQ(access.post("/ui/bgp/flowspec", "target_ip=" + target + "&source_ip=+" + sources[0] + "+"),
                   "/ui/bgp?error=Source+IP+is+whitelisted");
         EXPECT_EQ(access.post("/ui/bgp/flowspec", "target_ip=" + target + "&source_ip=" + sources[1]),
                   "/ui/bgp?success=FlowSpec+added+for+" + target);
       }},
      {"redis command", publish},
      {"peer message",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         peer_->BroadcastBlock(target, "filter", sources, "peer-" + target);
       }},
      {"detection",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         auto a = attackOn(target, sources);
         A::detected(*edge_, a);
       }},
  };
  runPaths(paths, 10, *router, edgeLog_);

  // Taken off the whitelist in the console, the source is blocked again.
  auto entries = A::whitelistStore(*edge_).List();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(access.post("/ui/whitelist/" + entries[0].ID + "/delete"), "/ui/whitelist");
  publish("203.0.113.30", {kListed});
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] {
    return ruleNames(router->Rib("ipv4-flowspec"), "203.0.113.30", kListed);
  })) << router->Rib("ipv4-flowspec").dump()
      << edgeLog_.dump();
}

// A sensor ordered over the mesh, directly and by the controller's REST
// API; its whitelist entry is made over its own REST API while it runs.
TEST_F(WhitelistPathsTest, NoMeshOrderToASensorBlocksAWhitelistedSource) {
  const int bgpPort = testing::FreeTcpPort();
  auto router = routerFor(bgpPort);

  auto ctlCfg = steps::nodeConfig(dir_, "ctl");
  ctlCfg->Mesh.Enabled = true;
  ctlCfg->Mesh.EncryptionKey = kMeshKey;
  controller_ = std::make_unique<Orchestrator>("controller", ctlCfg, ctlLog_.logger(), "test", "");
  controller_->Start();
  ASSERT_TRUE(steps::apiListening(*controller_));
  ASSERT_NE(controller_->meshNode(), nullptr);

  auto cfg = steps::nodeConfig(dir_, "sensor-1");
  cfg->Mesh.Enabled = true;
  cfg->Mesh.EncryptionKey = kMeshKey;
  cfg->Mesh.SeedNodes = {"127.0.0.1:" + std::to_string(controller_->meshNode()->Port())};
  steps::withRouter(*cfg, bgpPort);
  sensor_ = std::make_unique<Orchestrator>("sensor", cfg, sensorLog_.logger(), "test", "");
  sensor_->Start();
  ASSERT_TRUE(steps::apiListening(*sensor_));
  protectStandard(*sensor_);
  ASSERT_TRUE(waitFor([&] { return controller_->meshNode()->MembersByRole(mesh::RoleSensor).size() == 1; }))
      << ctlLog_.dump();
  ASSERT_TRUE(testing::Gobgpd::WaitFor([&] { return router->NeighborState() == "established"; }, 60s)) << router->Log();
  ASSERT_TRUE(waitFor([&] { return sensor_->getRouterConnected(); }));

  Access sensorAPI(*sensor_);
  ASSERT_EQ(sensorAPI.rest("POST", "/whitelist", base::Json{{"prefix", kListedPrefix}}.dump()).StatusCode, 201);

  Access ctlAPI(*controller_);
  const std::vector<Path> paths = {
      {"mesh command",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         mesh::MitigationCommandPayload p{"block", target, "filter", sources, "mesh-" + target};
         controller_->meshNode()->SendTo("sensor-1", mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl",
                                                                          p.ToJson(), base::SystemClock::Instance()));
       }},
      {"controller's REST order",
       [&](const std::string& target, const std::vector<std::string>& sources) {
         base::Json body = {{"action", "block"}, {"target_ip", target}, {"mode", "filter"}, {"source_ips", sources}};
         EXPECT_EQ(ctlAPI.rest("POST", "/sensors/sensor-1/mitigate", body.dump()).StatusCode, 202);
       }},
  };
  runPaths(paths, 40, *router, sensorLog_);
}

}  // namespace

}  // namespace torvane::orchestrator
