// Signatures, edges, mesh members and sensors over a real server: a real
// traffic classifier and signature stores on SQLite, a peer manager, and a
// real encrypted gossip mesh of a controller and a sensor on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.h"
#include "detection/signatures.h"
#include "detection/traffic_classifier.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "peer/manager.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class Cluster : public ::testing::Test {
 protected:
  APIFixture f;
  std::string admin;

  void start(const std::function<void(node::Components&)>& add, const std::string& mode = "standalone") {
    admin = f.addKey("admin");
    f.Start([&](node::Components& d, Settings& s) {
      add(d);
      s.mode = mode;
    });
  }
  http::Response get(const std::string& path) { return f.call("GET", path, APIFixture::bearer(admin)); }
  http::Response post(const std::string& path, const std::string& body) {
    return f.call("POST", path, {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}}, body);
  }
  base::Json json(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.StatusCode, 200) << path << ": " << r.Body;
    return base::Parse(r.Body);
  }
};

TEST_F(Cluster, SignaturesMergeStoredOnesAndObservationsAreLimited) {
  detection::TrafficClassifier classifier(logging::Logger::Nop(), f.clock);
  storage::TrafficSignatureDBStore sigs(f.db->DB(), f.clock);
  storage::TrafficObservationDBStore obs(f.db->DB(), f.clock);
  const auto builtins = detection::BuiltInSignatures();
  auto stored = [&](const std::string& name, const std::string& source) {
    models::TrafficSignatureRecord r;
    r.ID = name;
    r.Name = name;
    r.ServiceType = "web";
    r.Config = "{}";
    r.Source = source;
    r.CreatedAt = r.UpdatedAt = f.clock.Now();
    sigs.Save(r);
  };
  stored(builtins[0].Name, "ai");
  stored("zz-custom", "manual");
  for (int i = 0; i < 150; ++i) {
    models::TrafficObservation o;
    o.IP = "10.0.0." + std::to_string(i);
    o.ObservedAt = f.clock.Now() + std::chrono::seconds(i);
    o.SignatureName = "x";
    o.Source = "signature";
    obs.Save(o);
  }
  start([&](node::Components& d) {
    d.detection.trafficClassifier = &classifier;
    d.storage.sigStore = &sigs;
    d.storage.obsStore = &obs;
  });

  auto list = json("/api/v1/signatures");
  ASSERT_EQ(list.size(), builtins.size() + 1);
  EXPECT_EQ(list[0]["name"], builtins[0].Name);
  EXPECT_EQ(list[0]["source"], "ai");  // the stored source over the built-in
  EXPECT_EQ(list[0]["port_count"], builtins[0].Ports.size());
  EXPECT_EQ(list[1]["source"], "builtin");
  auto custom = list.back();
  EXPECT_EQ(custom, (base::Json{{"name", "zz-custom"},
                                {"service_type", "web"},
                                {"source", "manual"},
                                {"min_confidence", 0},
                                {"port_count", 0}}));

  struct Case {
    const char* query;
    size_t size;
  } cases[] = {{"", 100}, {"?limit=0", 100}, {"?limit=1001", 100}, {"?limit=5", 5}, {"?limit=1000", 150}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto o = json(std::string("/api/v1/signatures/observations") + tc.query);
    ASSERT_EQ(o.size(), tc.size);
    EXPECT_EQ(o[0]["ip"], "10.0.0.149");  // most recent first
  }
  auto many = get("/api/v1/signatures/observations?limit=many");
  EXPECT_EQ(many.StatusCode, 400);
  EXPECT_EQ(many.Body, R"({"error":"query parameter limit: \"many\" is not an integer"})");

  auto cls = json("/api/v1/traffic/classifications");
  EXPECT_EQ(cls["classifications"], base::Json::array());
  EXPECT_EQ(cls["total_fingerprints"], 0);
  EXPECT_EQ(cls["mature_fingerprints"], 0);
  EXPECT_EQ(cls["signature_count"], classifier.Stats().Signatures);
}

TEST_F(Cluster, ObservationsAreEmptyWithoutAStore) {
  detection::TrafficClassifier classifier(logging::Logger::Nop(), f.clock);
  start([&](node::Components& d) { d.detection.trafficClassifier = &classifier; });
  EXPECT_EQ(get("/api/v1/signatures/observations").Body, "[]");
  EXPECT_EQ(json("/api/v1/signatures").size(), detection::BuiltInSignatures().size());
}

TEST_F(Cluster, EdgesFromThePeerStatusTable) {
  {
    std::lock_guard lock(f.cfgMu);
    f.cfg->Edge.Name = "edge-a";
  }
  peer::Manager peers("edge-a", 0, {}, nullptr, logging::Logger::Nop(), f.clock);
  start([&](node::Components& d) { d.cluster.peerManager = &peers; });

  auto only = json("/api/v1/edges");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["name"], "edge-a");
  EXPECT_EQ(only[0]["address"], "local");
  EXPECT_FALSE(only[0].contains("status"));
  EXPECT_EQ(json("/api/v1/edges/edge-a"), (base::Json{{"name", "edge-a"}, {"status", "local"}}));

  peer::EdgeStatusData st;
  st.Name = "edge-b";
  st.Region = "eu";
  peers.UpdateEdgeStatus("edge-b", st, "192.0.2.10:9090");
  auto two = json("/api/v1/edges");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["name"], "192.0.2.10:9090");
  EXPECT_EQ(two[1]["address"], "192.0.2.10:9090");
  EXPECT_EQ(two[1]["status"]["region"], "eu");
  EXPECT_EQ(json("/api/v1/edges/edge-b")["address"], "192.0.2.10:9090");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/v1/edges/edge-x", "", 404, "edge not found"},
      {"POST", "/api/v1/edges/edge-x/proxy", R"({"path":"/api/v1/status"})", 502,
       "failed to reach edge: peer edge-x not found"},
      {"POST", "/api/v1/edges/edge-b/proxy", R"({"path":"/api/v1/status","method":"GET","body":{"a":1}})", 502,
       "failed to reach edge: peer 192.0.2.10:9090 not connected"},
      {"POST", "/api/v1/edges/edge-b/proxy", R"({"path":7})", 400,
       "invalid value for field path: expected a string, got number 7"},
      {"POST", "/api/v1/edges/edge-b/proxy", "", 400, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    auto r = tc.method == "GET" ? get(tc.path) : post(tc.path, tc.body);
    EXPECT_EQ(r.StatusCode, tc.status);
    EXPECT_EQ(base::Parse(r.Body)["error"], tc.error);
  }
}

config::MeshConfig meshConfig(std::vector<std::string> seeds) {
  config::MeshConfig c;
  c.Enabled = true;
  c.BindAddr = "127.0.0.1";
  c.BindPort = 0;
  c.SeedNodes = std::move(seeds);
  c.EncryptionKey = "a mesh key of 32 bytes length!!!";
  return c;
}

TEST_F(Cluster, ControllerListsSensorsAndSendsMitigationOrders) {
  {
    std::lock_guard lock(f.cfgMu);
    f.cfg->Edge.Name = "ctl";
  }
  mesh::Node ctl("ctl", mesh::RoleController, meshConfig({}), logging::Logger::Nop());
  mesh::AttackCorrelator correlator(ctl, nullptr, logging::Logger::Nop());
  // Before the mesh starts there are no members.
  start(
      [&](node::Components& d) {
        d.cluster.meshNode = &ctl;
        d.cluster.attackCorrelator = &correlator;
      },
      "controller");
  EXPECT_EQ(get("/api/v1/mesh/members").Body, "[]");
  // The global list, not the stored attack "global".
  EXPECT_EQ(get("/api/v1/attacks/global").Body, "[]");

  ctl.Start();
  // The sensor's clock is the API's: orders count only within a minute of
  // their envelope time.
  mesh::Node s1("s1", mesh::RoleSensor, meshConfig({"127.0.0.1:" + std::to_string(ctl.Port())}), logging::Logger::Nop(),
                f.clock);
  std::mutex mu;
  std::vector<mesh::MitigationCommandPayload> orders;
  s1.RegisterHandler(mesh::MessageTypeMitigationCommand, [&](const mesh::MeshMessage& m) {
    if (auto p = mesh::MitigationCommandPayload::FromJson(m.Payload)) {
      std::lock_guard lock(mu);
      orders.push_back(*p);
    }
  });
  s1.Start();
  s1.UpdateMeta(mesh::NodeMeta{"s1", mesh::RoleSensor, "eu", "fra1", 8080, true, "1.2.3"});
  ASSERT_TRUE(waitFor([&] {
    auto s = ctl.MembersByRole(mesh::RoleSensor);
    return s.size() == 1 && mesh::NodeMeta::Decode(s[0].meta)->Region == "eu";
  }));

  auto members = json("/api/v1/mesh/members");
  ASSERT_EQ(members.size(), 2u);
  auto sensors = json("/api/v1/sensors");
  ASSERT_EQ(sensors.size(), 1u);
  EXPECT_EQ(sensors[0], (base::Json{{"name", "s1"},
                                    {"addr", "127.0.0.1"},
                                    {"region", "eu"},
                                    {"datacenter", "fra1"},
                                    {"version", "1.2.3"},
                                    {"api_port", 8080},
                                    {"bgp_active", true}}));
  EXPECT_EQ(json("/api/v1/sensors/s1")["datacenter"], "fra1");
  auto missing = get("/api/v1/sensors/nobody");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, R"({"error":"sensor not found"})");

  auto bad = post("/api/v1/sensors/s1/mitigate", R"({"action":"block"})");
  EXPECT_EQ(bad.StatusCode, 400);
  EXPECT_EQ(base::Parse(bad.Body)["error"], "missing required field target_ip");
  auto gone = post("/api/v1/sensors/s9/mitigate", R"({"action":"block","target_ip":"203.0.113.5"})");
  EXPECT_EQ(gone.StatusCode, 502);
  EXPECT_EQ(base::Parse(gone.Body)["error"], "failed to reach sensor: node s9 not found in mesh");

  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto sent = post("/api/v1/sensors/s1/mitigate",
                     R"({"action":"block","target_ip":"203.0.113.5","mode":"scrub","source_ips":["198.51.100.1"]})");
    ASSERT_EQ(sent.StatusCode, 202) << sent.Body;
    auto j = base::Parse(sent.Body);
    EXPECT_EQ(j["status"], "sent");
    EXPECT_EQ(j["target"], "s1");
    EXPECT_EQ(j["target_ip"], "203.0.113.5");
    ids.insert(j["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);  // a fresh id each time
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return orders.size() >= 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(orders[0].Mode, "scrub");
    EXPECT_EQ(orders[0].SourceIPs, (std::vector<std::string>{"198.51.100.1"}));
    EXPECT_TRUE(ids.count(orders[0].RequestID));
  }
  s1.Stop();
  ctl.Stop();
}

TEST_F(Cluster, SensorAndGlobalAttackRoutesNeedAController) {
  mesh::Node node("n", mesh::RoleStandalone, meshConfig({}), logging::Logger::Nop());
  start([&](node::Components& d) { d.cluster.meshNode = &node; }, "standalone");
  EXPECT_EQ(get("/api/v1/mesh/members").StatusCode, 200);
  for (const char* path : {"/api/v1/sensors", "/api/v1/sensors/x", "/api/v1/attacks/global"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).StatusCode, 404);
  }
}

}  // namespace
}  // namespace torvane::api
