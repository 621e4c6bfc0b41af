// REST edits on a running node reach the components that work with them:
// a configuration update is published to the running detection engine (and
// a refused one publishes nothing), and protected- and network-prefix edits
// reach detection's scope of local addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>

#include "orchestrator_access.h"
#include "steps_support.h"
#include "../support/temp_dir.h"
#include "api/server.h"
#include "base/encoding.h"
#include "config/loader.h"
#include "config/store.h"
#include "detection/engine.h"
#include "http/client.h"
#include "ipfix/types.h"
#include "netutil/cidr.h"
#include "orchestrator/orchestrator.h"

namespace torvane::orchestrator {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using A = OrchestratorTestAccess;

// A running standalone node (no Redis, no BGP) with detection, serving its
// API on a free port, and an admin key to call it with.
class RunningNode {
 public:
  explicit RunningNode(const std::string& configPath, std::vector<std::string> networkPrefixes = {},
                       const std::function<void(config::Config&)>& tweak = nullptr) {
    config::Config c;
    c.Edge.Name = "wiring-edge";
    c.Redis.Enabled = false;
    c.Database.Path = dir.file("state/torvane.db");
    c.API.Port = 0;
    c.Detection.Enabled = true;
    c.Network.Prefixes = std::move(networkPrefixes);
    if (tweak) tweak(c);
    store = std::make_shared<config::Store>(c);
    node = std::make_unique<Orchestrator>("standalone", store, logging::Logger::Nop(), "v", configPath);
    node->Start();
    if (!node->apiServer() || !node->apiServer()->WaitListening(30s)) throw std::runtime_error("API did not start");
    adminKey = addKey("admin");
  }
  ~RunningNode() { node->Stop(); }

  std::string addKey(const std::string& role) { return steps::addAPIKey(*node, role); }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(node->apiServer()->Port()) + path;
    req.Header = {{"Authorization", "Bearer " + adminKey}, {"Content-Type", "application/json"}};
    req.Body = body;
    req.Timeout = 60s;
    return client.Do(req);
  }

  testing::TempDir dir;
  std::shared_ptr<config::Store> store;
  std::unique_ptr<Orchestrator> node;
  std::string adminKey;
  http::Client client;
};

TEST(APIWiring, ConfigUpdateIsPublishedToRunningComponentsAndARefusalPublishesNothing) {
  testing::TempDir files;
  fs::create_directories(files.path() / "conf");
  const std::string configPath = files.file("conf/config.yaml");
  RunningNode n(configPath);
  ASSERT_NE(n.node->detectionEngine(), nullptr);
  ASSERT_EQ(n.node->detectionEngine()->Settings()->PacketRateZ, 4.0);
  std::atomic<int> published{0};
  auto sub = n.store->Subscribe([&](const config::Config&, const config::Snapshot&) { ++published; });

  // A setting the engine reads while it works changes in the engine itself.
  auto ok = n.call("PUT", "/api/v1/config", R"({"Detection":{"PacketRateZ":6.5,"MinPacketRate":2500}})");
  ASSERT_EQ(ok.StatusCode, 200) << ok.Body;
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(n.node->detectionEngine()->Settings()->PacketRateZ, 6.5);
  EXPECT_EQ(n.node->detectionEngine()->Settings()->MinPacketRate, 2500u);
  EXPECT_EQ(n.node->Config()->Detection.PacketRateZ, 6.5);
  EXPECT_EQ(n.node->Config()->Edge.Name, "wiring-edge");  // the rest of the record stays
  config::LoadOptions lo;
  lo.getenv = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(config::Load(configPath, lo).Detection.PacketRateZ, 6.5);

  // Refusals leave the record in force, the engine and the file as they were.
  const config::Snapshot before = n.node->Config();
  struct Refused {
    std::string name;
    std::string body;
    std::function<void()> arrange;
    int status;
    std::string error;
  } cases[] = {
      {"validation", R"({"SetupComplete":true,"Edge":{"Name":""},"Detection":{"PacketRateZ":9}})", nullptr, 400,
       "Invalid configuration: validation errors: "},
      {"decoding", R"({"Detection":{"PacketRateZ":"9"}})", nullptr, 400, "Invalid configuration"},
      // The file's directory is replaced by a regular file: the file the
      // node runs on is gone, and is not made anew from one save's keys.
      {"file gone", R"({"Detection":{"PacketRateZ":9}})",
       [&] {
         fs::rename(files.path() / "conf", files.path() / "conf.moved");
         std::ofstream(files.file("conf")) << "not a directory\n";
       },
       500, "Nothing was saved: the configuration file "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.arrange) tc.arrange();
    auto r = n.call("PUT", "/api/v1/config", tc.body);
    EXPECT_EQ(r.StatusCode, tc.status) << r.Body;
    const std::string error = base::Parse(r.Body).value("error", "");
    EXPECT_EQ(error.substr(0, tc.error.size()), tc.error) << error;
    EXPECT_EQ(published.load(), 1);
    EXPECT_EQ(n.node->Config(), before);
    EXPECT_EQ(n.node->detectionEngine()->Settings()->PacketRateZ, 6.5);
  }
  EXPECT_EQ(config::Load(files.file("conf.moved/config.yaml"), lo).Detection.PacketRateZ, 6.5);
}

TEST(APIWiring, PrefixEditsReachDetectionScope) {
  RunningNode n("", {"203.0.113.0/24"});
  detection::Engine* engine = n.node->detectionEngine();
  ASSERT_NE(engine, nullptr);

  // One inbound flow to the address; true when detection kept it (the
  // address lies inside its scope).
  auto inScope = [&](const char* ip) {
    ipfix::Flow f;
    f.SrcIP = 0xC6336401;  // 198.51.100.1
    f.DstIP = netutil::ParseIPv4(ip).value();
    f.Protocol = 17;
    f.Packets = 10;
    f.Octets = 10000;
    f.Direction = ipfix::FlowDirection::Inbound;
    const uint64_t out = engine->WindowOverflow().OutOfScopeFlows;
    engine->HandleFlows(ipfix::FlowBatch(&f, 1));
    return engine->WindowOverflow().OutOfScopeFlows == out;
  };
  const char* kOwn = "203.0.113.5";
  const char* kCustomer = "192.0.2.77";
  ASSERT_TRUE(inScope(kOwn));
  ASSERT_FALSE(inScope(kCustomer));

  auto created = n.call("POST", "/api/v1/protected", R"({"prefix":"192.0.2.0/24","customer_id":"c1"})");
  ASSERT_EQ(created.StatusCode, 201) << created.Body;
  const std::string protectedID = base::Parse(created.Body)["id"];
  std::string networkID;

  struct Step {
    std::string name;
    std::string method, path, body;
    bool customerInScope;
  } steps[] = {
      {"protected mode none", "PUT", "/api/v1/protected/" + protectedID, R"({"protection_mode":"none"})", false},
      {"protected mode scrub", "PUT", "/api/v1/protected/" + protectedID, R"({"protection_mode":"scrub"})", true},
      {"protected moved away", "PUT", "/api/v1/protected/" + protectedID, R"({"prefix":"198.18.0.0/15"})", false},
      {"protected moved back", "PUT", "/api/v1/protected/" + protectedID, R"({"cidr":"192.0.2.64/26"})", true},
      {"protected deleted", "DELETE", "/api/v1/protected/" + protectedID, "", false},
      {"network prefix added", "POST", "/api/v1/network/prefixes", R"({"prefix":"192.0.2.0/25"})", true},
      {"network prefix deleted", "DELETE", "/api/v1/network/prefixes/", "", false},
  };
  EXPECT_TRUE(inScope(kCustomer)) << "protected prefix created";
  for (auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.name == "network prefix deleted") st.path += networkID;
    auto r = n.call(st.method, st.path, st.body);
    ASSERT_LT(r.StatusCode, 300) << r.Body;
    if (st.name == "network prefix added") networkID = base::Parse(r.Body)["id"];
    // In force as soon as the answer is out.
    EXPECT_EQ(inScope(kCustomer), st.customerInScope);
    EXPECT_TRUE(inScope(kOwn));
  }
}

// The route families of a standalone node with collection on: each answers
// from the node's own components; the mesh, sensor and webhook families of
// components it does not run are absent.
TEST(APIWiring, RouteFamiliesOfAStandaloneNode) {
  RunningNode n("", {"203.0.113.0/24"}, [](config::Config& c) {
    c.IPFIX.Enabled = true;
    c.IPFIX.ListenAddr = "127.0.0.1:0";
    c.Signatures.Enabled = true;
  });
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/api/v1/rules", R"({"name":"r","action":"block","dest_cidr":"203.0.113.0/24"})", 201},
      {"GET", "/api/v1/rules", "", 200},
      {"GET", "/api/v1/rules/none/stats", "", 200},
      {"POST", "/api/v1/services", R"({"ip":"203.0.113.7","service_type":"web"})", 201},
      {"GET", "/api/v1/services/defaults", "", 200},
      {"GET", "/api/v1/services/resolve?ip=203.0.113.7", "", 200},
      {"GET", "/api/v1/scrub-rules", "", 200},
      {"POST", "/api/v1/whitelist", R"({"prefix":"198.51.100.0/24"})", 201},
      {"GET", "/api/v1/whitelist", "", 200},
      {"POST", "/api/v1/labels", R"({"ip_prefix":"203.0.113.0/24","name":"own"})", 201},
      {"GET", "/api/v1/labels/resolve?ip=203.0.113.7", "", 200},
      {"GET", "/api/v1/ip/history?ip=203.0.113.7", "", 200},
      {"GET", "/api/v1/ip/top", "", 200},
      {"GET", "/api/v1/bandwidth", "", 200},
      {"GET", "/api/v1/bandwidth/203.0.113.7/p95", "", 200},
      {"GET", "/api/v1/flows/stats", "", 200},
      {"GET", "/api/v1/flows/top", "", 200},
      {"GET", "/api/v1/ip/203.0.113.7/summary", "", 200},
      {"GET", "/api/v1/detection/status", "", 200},
      {"GET", "/api/v1/signatures", "", 200},
      {"GET", "/api/v1/signatures/observations", "", 200},
      {"GET", "/api/v1/traffic/classifications", "", 200},
      {"GET", "/api/v1/webhooks", "", 404},
      {"GET", "/api/v1/mesh/members", "", 404},
      {"GET", "/api/v1/sensors", "", 404},
      {"GET", "/api/v1/attacks/global", "", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = n.call(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.StatusCode, tc.status) << r.Body;
  }
}

}  // namespace
}  // namespace torvane::orchestrator
