// A manual block over the REST API of a running node: a controller's
// mitigation order for a sensor travels the encrypted mesh to the sensor's
// mitigation engine and ends as a blackhole route at a real gobgpd; the
// unblock order withdraws it. The sensor's own REST API shows the
// mitigation and the BGP path while they last.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../support/cmd_process.h"
#include "../support/gobgpd.h"
#include "../support/temp_dir.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "http/client.h"
#include "node_support.h"
#include "storage/api_keys_db.h"
#include "storage/database.h"
#include "web/apikey.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBlockTarget = "203.0.113.88";

TEST(RESTBlock, ControllerOrderReachesTheRouterAndItsUnblockWithdraws) {
  TempDir dir;
  const int ctlMesh = FreeTcpPort();
  const int sensorMesh = FreeTcpPort();
  const int sensorBgp = FreeTcpPort();
  const int ctlAPI = FreeTcpPort();
  const int sensorAPI = FreeTcpPort();

  Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = sensorBgp;
  Gobgpd router(ro);

  std::vector<MeshNodeSpec> specs = {
      {"controller", "ctl", ctlMesh, "", ctlAPI, 0},
      {"sensor", "sensor-1", sensorMesh, "127.0.0.1:" + std::to_string(ctlMesh), sensorAPI, sensorBgp},
  };
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<ChildProcess>> nodes;
  for (const auto& s : specs) {
    const std::string cfg = dir.file(s.name + ".yaml");
    const std::string db = dir.file(s.name + ".db");
    WriteMeshNodeConfig(cfg, db, s);
    keys.push_back(seedOperatorKey(db));
    nodes.push_back(
        std::make_unique<ChildProcess>(ProcessSpec{TORVANE_BINARY, {"--config", cfg}, dir.path(), {}, std::nullopt}));
    ASSERT_TRUE(nodes.back()->WaitForOutput("Varnholt Torvane started successfully", 60s)) << s.name;
  }
  auto fail = [&](const std::string& what) {
    return StopAndCollect(what, nodes, specs) + "\n--- gobgpd:\n" + router.Log();
  };
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << fail("no BGP session");

  http::Client client;
  auto call = [&](size_t node, const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(specs[node].apiPort) + path;
    req.Header = {{"Authorization", "Bearer " + keys[node]}, {"Content-Type", "application/json"}};
    req.Body = body;
    req.Timeout = 30s;
    return client.Do(req);
  };
  auto order = [&](const std::string& action) {
    return call(0, "POST", "/api/v1/sensors/sensor-1/mitigate",
                R"({"action":")" + action + R"(","target_ip":")" + kBlockTarget + R"(","mode":"null-route"})");
  };

  // The order is sent again until the sensor knows the controller as one
  // and obeys; a block of a target it already holds changes nothing.
  std::string lastAnswer;
  const bool routed = Gobgpd::WaitFor(
      [&] {
        http::Response r;
        try {
          r = order("block");
        } catch (const std::exception& e) {
          lastAnswer = e.what();
          return false;
        }
        lastAnswer = std::to_string(r.StatusCode) + " " + r.Body;
        // Each order gets a while to arrive (which also keeps the requests,
        // and the nodes' request log lines, few).
        return Gobgpd::WaitFor([&] { return r.StatusCode == 202 && routeFor(router, kBlockTarget); }, 3s);
      },
      90s);
  ASSERT_TRUE(routed) << fail("no route for the REST block (last answer " + lastAnswer +
                              "): " + router.Rib("ipv4").dump());

  // The sensor's REST API shows what it holds.
  auto mitigations = base::Parse(call(1, "GET", "/api/v1/mitigations").Body);
  ASSERT_EQ(mitigations["total"], 1) << mitigations.dump();
  EXPECT_EQ(mitigations["mitigations"][0]["target_ip"], kBlockTarget);
  auto blackholes = base::Parse(call(1, "GET", "/api/v1/bgp/paths/blackhole").Body);
  ASSERT_TRUE(blackholes.is_array()) << blackholes.dump();
  EXPECT_EQ(blackholes[0]["rule_name"], std::string("NR-") + kBlockTarget);
  EXPECT_EQ(base::Parse(call(1, "GET", "/api/v1/status").Body)["active_blocks"], 1);

  auto unblock = order("unblock");
  ASSERT_EQ(unblock.StatusCode, 202) << unblock.Body;
  EXPECT_EQ(base::Parse(unblock.Body)["action"], "unblock");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return !routeFor(router, kBlockTarget); }, 60s))
      << fail("route stays after the REST unblock");
  EXPECT_TRUE(base::Parse(call(1, "GET", "/api/v1/bgp/paths/blackhole").Body).is_null());
  EXPECT_EQ(call(1, "GET", "/api/v1/mitigations").Body, R"({"mitigations":null,"total":0})");

  for (auto& n : nodes) n->Signal(SIGTERM);
  for (auto& n : nodes) {
    auto r = n->Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace torvane::testing
