// A node killed during a flood and started again: the blackhole it had
// announced comes back with the restored mitigation, the attack of the
// killed run carries on, judged against its target's baseline from before
// it, and once the flood is over the route leaves the router when the
// grace period a restored mitigation is kept at the least is over, and the
// attack is ended then. (That the route stays while the flood goes on is
// tested on a manual clock in the orchestrator's tests.)
#include <gtest/gtest.h>

#include <csignal>

#include "../support/cmd_process.h"
#include "../support/temp_dir.h"
#include "node_support.h"

namespace torvane::testing {
namespace {

// Two minutes of grace (the floor at 1 s windows), one expiry sweep, and
// room for a loaded machine.
constexpr auto kRouteGone = 240s;

TEST(NodeRestart, KilledDuringAFloodLeavesNoRouteOnceTheFloodIsOver) {
  TempDir dir;
  const int nodeBgpPort = FreeTcpPort();
  const int ipfixPort = FreeUdpPort();
  const int apiPort = FreeTcpPort();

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
  const ProcessSpec spec{TORVANE_BINARY, {"--config", cfgPath}, dir.path(), {}, std::nullopt};

  std::string firstRun;
  auto node = std::make_unique<ChildProcess>(spec);
  auto fail = [&](const std::string& what) {
    node->Signal(SIGTERM);
    auto r = node->Wait(30s);
    return what + "\n--- first run:\n" + firstRun + "\n--- node stdout:\n" + r.out + "\n--- node stderr:\n" + r.err +
           "\n--- gobgpd:\n" + router.Log();
  };
  ASSERT_TRUE(node->WaitForOutput("Varnholt Torvane started successfully", 60s)) << fail("node did not start");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.NeighborState() == "established"; }, 60s)) << fail("no BGP session");

  Exporter exporter(ipfixPort);
  // Steady traffic first, so detection has a baseline to score against.
  ASSERT_TRUE(waitForMatureBaseline(apiPort, key, 60s)) << fail("no baseline of the steady traffic");
  exporter.Set(Exporter::Phase::Flood);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return blackholeAnnounced(router); }, 60s))
      << fail("no blackhole route: " + router.Rib("ipv4").dump());
  auto attack = storedAttack(dbPath);
  ASSERT_TRUE(attack.has_value()) << fail("attack not stored");
  const std::string firstAttack = attack->id;

  // kill -9 in the middle of the flood: nothing ends the attack or removes
  // its mitigation. The router drops the dead session's route.
  node->Signal(SIGKILL);
  auto killed = node->Wait(30s);
  ASSERT_EQ(killed.termSignal, SIGKILL);
  firstRun = killed.out + killed.err;
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 0; }, 60s)) << fail("route kept after the kill");

  node = std::make_unique<ChildProcess>(spec);
  ASSERT_TRUE(node->WaitForOutput("Varnholt Torvane started successfully", 60s)) << fail("node did not restart");
  // The restored mitigation is announced again.
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return blackholeAnnounced(router); }, 60s))
      << fail("restored blackhole not announced: " + router.Rib("ipv4").dump());
  attack = storedAttack(dbPath);
  ASSERT_TRUE(attack.has_value());
  EXPECT_EQ(attack->id, firstAttack);
  EXPECT_EQ(attack->status, "active");
  EXPECT_FALSE(attack->ended);

  // The flood stops: the route leaves within the grace period, and the
  // attack ends with it.
  exporter.Set(Exporter::Phase::Silent);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return router.RibSize("ipv4") == 0; }, kRouteGone))
      << fail("route not withdrawn: " + router.Rib("ipv4").dump());
  ASSERT_TRUE(Gobgpd::WaitFor(
      [&] {
        const auto a = storedAttack(dbPath);
        return a && a->id == firstAttack && a->ended;
      },
      60s))
      << fail("attack not ended");

  node->Signal(SIGTERM);
  auto result = node->Wait(60s);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Attack of the previous run carries on against its target's baseline from before it"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace torvane::testing
