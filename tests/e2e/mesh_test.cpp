// Three node processes on one encrypted mesh (a controller and two
// sensors): a flood on a sensor becomes a global attack on the controller,
// and a mitigation order from a controller member reaches a sensor's
// mitigation engine and ends as a route at a real gobgpd.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../support/cmd_process.h"
#include "../support/gobgpd.h"
#include "../support/temp_dir.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "node_support.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrderTarget = "203.0.113.77";

int activeGlobalAttacks(const std::string& db, const std::string& target) {
  try {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);
    SQLite::Statement q(d, "SELECT COUNT(*) FROM global_attacks WHERE target_ip = ? AND status = 'active'");
    q.bind(1, target);
    return q.executeStep() ? q.getColumn(0).getInt() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(MeshNodes, FloodCorrelatesOnControllerAndOrdersReachTheSensor) {
  TempDir dir;
  const int ctlMesh = FreeTcpPort();
  const int s1Mesh = FreeTcpPort();
  const int s2Mesh = FreeTcpPort();
  const int s1Bgp = FreeTcpPort();
  const int ipfixPort = FreeUdpPort();
  const std::string seed = "127.0.0.1:" + std::to_string(ctlMesh);

  Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = s1Bgp;
  Gobgpd router(ro);

  std::vector<MeshNodeSpec> specs = {
      {"controller", "ctl", ctlMesh, "", FreeTcpPort(), 0, 0, "eu-test"},
      {"sensor", "sensor-1", s1Mesh, seed, FreeTcpPort(), s1Bgp, ipfixPort, "eu-test"},
      {"sensor", "sensor-2", s2Mesh, seed, FreeTcpPort(), 0, 0, "eu-test"},
  };
  // sensor-1 is fed the flood; its REST API tells when its baseline is ready.
  const std::string sensorKey = seedOperatorKey(dir.file(specs[1].name + ".db"));
  std::vector<std::unique_ptr<ChildProcess>> nodes;
  for (const auto& s : specs) {
    const std::string cfg = dir.file(s.name + ".yaml");
    WriteMeshNodeConfig(cfg, dir.file(s.name + ".db"), s);
    nodes.push_back(
        std::make_unique<ChildProcess>(ProcessSpec{TORVANE_BINARY, {"--config", cfg}, dir.path(), {}, std::nullopt}));
    ASSERT_TRUE(nodes.back()->WaitForOutput("Varnholt Torvane started successfully", 60s)) << s.name;
  }
  auto fail = [&](const std::string& what) { return StopAndCollect(what, nodes, specs); };
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << fail("no BGP session");

  // A flood on sensor-1 after a steady baseline.
  Exporter exporter(ipfixPort);
  ASSERT_TRUE(waitForMatureBaseline(specs[1].apiPort, sensorKey, 60s)) << fail("no baseline on sensor-1");
  exporter.Set(Exporter::Phase::Flood);
  const std::string ctlDb = dir.file("ctl.db");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return activeGlobalAttacks(ctlDb, kTarget) == 1; }, 90s))
      << fail("no global attack on the controller");
  exporter.Set(Exporter::Phase::Silent);

  // An order from a controller member of the mesh (the REST API's part).
  logging::Logger quiet = logging::Logger::Nop();
  config::MeshConfig mc;
  mc.Enabled = true;
  mc.BindAddr = "127.0.0.1";
  mc.BindPort = 0;
  mc.SeedNodes = {seed};
  mc.EncryptionKey = kMeshKey;
  mesh::Node orderer("ctl-api", mesh::RoleController, mc, quiet);
  orderer.Start();
  ASSERT_TRUE(Gobgpd::WaitFor(
      [&] {
        for (const auto& m : orderer.MembersByRole(mesh::RoleSensor))
          if (m.name == "sensor-1") return true;
        return false;
      },
      60s))
      << fail("orderer did not see sensor-1");
  // sensor-1 must know the orderer as a controller before it obeys.
  bool routed = Gobgpd::WaitFor(
      [&] {
        orderer.SendTo(
            "sensor-1",
            mesh::NewMeshMessage(
                mesh::MessageTypeMitigationCommand, "ctl-api",
                mesh::MitigationCommandPayload{"block", kOrderTarget, "null-route", {}, "order-1"}.ToJson()));
        return Gobgpd::WaitFor([&] { return routeFor(router, kOrderTarget); }, 2s);
      },
      60s);
  ASSERT_TRUE(routed) << fail("no route for the order: " + router.Rib("ipv4").dump());
  orderer.SendTo("sensor-1", mesh::NewMeshMessage(
                                 mesh::MessageTypeMitigationCommand, "ctl-api",
                                 mesh::MitigationCommandPayload{"unblock", kOrderTarget, "", {}, "order-2"}.ToJson()));
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return !routeFor(router, kOrderTarget); }, 60s)) << fail("order route stays");
  orderer.Stop();

  ExpectCleanStop(nodes);
}

}  // namespace
}  // namespace torvane::testing
