// The whole road of a flood through a real node process: IPFIX over UDP on
// loopback, detection, the stored attack, the blackhole route at a real
// gobgpd and its withdrawal once the flood has stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/cmd_process.h"
#include "../support/gobgpd.h"
#include "../support/ipfix_builder.h"
#include "../support/temp_dir.h"
#include "node_support.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(NodeRoad, FloodIsStoredBlackholedAtTheRouterAndWithdrawnWhenItStops) {
  TempDir dir;
  const int nodeBgpPort = FreeTcpPort();
  const int ipfixPort = FreeUdpPort();
  const int apiPort = FreeTcpPort();

  // The router connects to the node, which listens for it on loopback.
  Gobgpd::Options ro;
  ro.neighbor = "127.0.0.1";
  ro.passive = false;
  ro.remotePort = nodeBgpPort;
  ro.holdTime = 9;
  Gobgpd router(ro);

  const std::string dbPath = dir.file("torvane.db");
  const std::string cfgPath = dir.file("config.yaml");
  WriteNodeConfig(cfgPath, dbPath, apiPort, nodeBgpPort, ipfixPort);
  const std::string key = seedOperatorKey(dbPath);

  ChildProcess node(ProcessSpec{TORVANE_BINARY, {"--config", cfgPath}, dir.path(), {}, std::nullopt});
  auto fail = [&](const std::string& what) {
    node.Signal(SIGTERM);
    auto r = node.Wait(30s);
    return what + "\n--- node stdout:\n" + r.out + "\n--- node stderr:\n" + r.err + "\n--- gobgpd:\n" + router.Log();
  };

  ASSERT_TRUE(node.WaitForOutput("Varnholt Torvane started successfully", 60s)) << fail("node did not start");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << fail("no BGP session");

  Exporter exporter(ipfixPort);
  // A baseline of steady traffic first: detection scores a destination only
  // after several windows of it.
  ASSERT_TRUE(waitForMatureBaseline(apiPort, key, 60s)) << fail("no baseline of the steady traffic");
  ASSERT_EQ(router.RibSize("ipv4"), 0u) << fail("route before the flood");

  exporter.Set(Exporter::Phase::Flood);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return blackholeAnnounced(router); }, 60s))
      << fail("no blackhole route: " + router.Rib("ipv4").dump());

  auto attack = storedAttack(dbPath);
  ASSERT_TRUE(attack.has_value()) << fail("attack not stored");
  EXPECT_EQ(attack->mitigationID, "auto:" + attack->id);

  // The flood and all traffic to the target stop; the attack ends and its
  // route goes.
  exporter.Set(Exporter::Phase::Silent);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 0; }, 120s))
      << fail("route not withdrawn: " + router.Rib("ipv4").dump());
  attack = storedAttack(dbPath);
  ASSERT_TRUE(attack.has_value());
  EXPECT_TRUE(attack->ended) << attack->status;
  EXPECT_NE(attack->status, "active");

  node.Signal(SIGTERM);
  auto result = node.Wait(60s);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Varnholt Torvane stopped"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace torvane::testing
