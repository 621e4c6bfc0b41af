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

const std::string kMeshKey = "e2e mesh key, thirty-two bytes!!";
constexpr const char* kOrderTarget = "203.0.113.77";

struct NodeSpec {
  std::string mode, name;
  int meshPort = 0;
  std::string seed;  // "127.0.0.1:port" or empty
  int apiPort = 0;
  int bgpPort = 0;    // > 0: BGP to the router
  int ipfixPort = 0;  // > 0: IPFIX and detection
};

void writeConfig(const std::string& path, const std::string& db, const NodeSpec& s) {
  std::ofstream cfg(path);
  cfg << "mode: " << s.mode << "\n"
      << "edge:\n  name: " << s.name << "\n  region: eu-test\n"
      << "database:\n  path: " << db << "\n"
      << "redis:\n  enabled: false\n"
      << "peer:\n  enabled: false\n"
      << "update:\n  enabled: false\n"
      << "webhooks:\n  enabled: false\n"
      << "api:\n  port: " << s.apiPort << "\n"
      << "logging:\n  level: info\n  format: json\n"
      << "mesh:\n  enabled: true\n  bind_addr: 127.0.0.1\n  bind_port: " << s.meshPort << "\n"
      << "  encryption_key: \"" << kMeshKey << "\"\n";
  if (!s.seed.empty()) cfg << "  seed_nodes: [\"" << s.seed << "\"]\n";
  cfg << "network:\n  prefixes: [\"203.0.113.0/24\"]\n";
  if (s.bgpPort > 0)
    cfg << "bgp:\n  enabled: true\n  local_asn: 65000\n  router_id: 192.0.2.254\n  neighbors: [\"127.0.0.1\"]\n"
        << "  listen_port: " << s.bgpPort << "\n  hold_time: 9\n";
  if (s.ipfixPort > 0)
    cfg << "detection:\n  enabled: true\n  aggregation_window: 1\n  min_baseline_samples: 6\n"
        << "  early_detect_min_samples: 6\n  packet_rate_z: 4\n  min_packet_rate: 100\n  min_duration: 1\n"
        << "  auto_mitigate: true\n"
        << "ipfix:\n  enabled: true\n  listen_addr: 127.0.0.1:" << s.ipfixPort << "\n";
  else
    cfg << "detection:\n  enabled: false\nipfix:\n  enabled: false\n";
}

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

bool routeFor(const Gobgpd& router, const std::string& ip) { return router.Rib("ipv4").contains(ip + "/32"); }

int freePort(std::initializer_list<int> avoid) {
  while (true) {
    int p = FreeTcpPort();
    bool clash = false;
    for (int a : avoid) clash |= a == p;
    if (!clash) return p;
  }
}

TEST(MeshNodes, FloodCorrelatesOnControllerAndOrdersReachTheSensor) {
  TempDir dir;
  const int ctlMesh = freePort({});
  const int s1Mesh = freePort({ctlMesh});
  const int s2Mesh = freePort({ctlMesh, s1Mesh});
  const int s1Bgp = freePort({ctlMesh, s1Mesh, s2Mesh});
  const int ipfixPort = FreeUdpPort();
  const std::string seed = "127.0.0.1:" + std::to_string(ctlMesh);

  Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = s1Bgp;
  Gobgpd router(ro);

  std::vector<NodeSpec> specs = {
      {"controller", "ctl", ctlMesh, "", freePort({ctlMesh, s1Mesh, s2Mesh, s1Bgp}), 0, 0},
      {"sensor", "sensor-1", s1Mesh, seed, freePort({ctlMesh, s1Mesh, s2Mesh, s1Bgp}), s1Bgp, ipfixPort},
      {"sensor", "sensor-2", s2Mesh, seed, freePort({ctlMesh, s1Mesh, s2Mesh, s1Bgp}), 0, 0},
  };
  std::vector<std::unique_ptr<ChildProcess>> nodes;
  for (const auto& s : specs) {
    const std::string cfg = dir.file(s.name + ".yaml");
    writeConfig(cfg, dir.file(s.name + ".db"), s);
    nodes.push_back(std::make_unique<ChildProcess>(
        ProcessSpec{TORVANE_BINARY, {"--config", cfg}, dir.path(), {}, std::nullopt}));
    ASSERT_TRUE(nodes.back()->WaitForOutput("Varnholt Torvane started successfully", 60s)) << s.name;
  }
  auto fail = [&](const std::string& what) {
    std::string out = what;
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->Signal(SIGTERM);
      auto r = nodes[i]->Wait(30s);
      out += "\n--- " + specs[i].name + ":\n" + r.out + r.err;
    }
    return out;
  };
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s))
      << fail("no BGP session");

  // A flood on sensor-1 after a steady baseline.
  Exporter exporter(ipfixPort);
  std::this_thread::sleep_for(10s);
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
        orderer.SendTo("sensor-1", mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl-api",
                                                        mesh::MitigationCommandPayload{"block", kOrderTarget, "null-route",
                                                                                       {}, "order-1"}
                                                            .ToJson()));
        return Gobgpd::WaitFor([&] { return routeFor(router, kOrderTarget); }, 2s);
      },
      60s);
  ASSERT_TRUE(routed) << fail("no route for the order: " + router.Rib("ipv4").dump());
  orderer.SendTo("sensor-1", mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, "ctl-api",
                                                  mesh::MitigationCommandPayload{"unblock", kOrderTarget, "", {}, "order-2"}
                                                      .ToJson()));
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return !routeFor(router, kOrderTarget); }, 60s)) << fail("order route stays");
  orderer.Stop();

  for (auto& n : nodes) {
    n->Signal(SIGTERM);
    auto r = n->Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace torvane::testing
