// A start that fails once the BGP speaker has its sessions up stops what it
// started, as a normal stop does: the router sees each session end with a
// Cease (administrative shutdown) instead of a dropped connection.
#include <gtest/gtest.h>

#include <cstdio>

#include "../support/gobgpd.h"
#include "../support/tcp_listener.h"
#include "bgp/speaker.h"
#include "steps_support.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;

TEST(FailedStart, AStepFailingAfterTheBGPSessionIsUpEndsItWithACease) {
  testing::TempDir dir;
  const int nodeBgpPort = testing::FreeTcpPort();
  testing::Gobgpd router(testing::Gobgpd::Options::DialingNode(nodeBgpPort));
  testing::TCPListener taken(true);  // the port another program holds
  auto cfg = steps::nodeConfig(dir, "edge-a");
  cfg->API.Port = taken.port();
  steps::withRouter(*cfg, nodeBgpPort);

  // The node runs in a child process, which the failed start ends; its log
  // goes to the child's standard error.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        logging::Logger toStderr({logging::Level::Info, "json", ""}, [](std::string_view l) {
          std::fwrite(l.data(), 1, l.size(), stderr);
          std::fflush(stderr);
        });
        Orchestrator node("standalone", cfg, toStderr, "test", "");
        OrchestratorTestAccess::startThroughMitigation(node);
        if (!steps::waitFor([&] { return node.bgpSpeaker()->IsEstablished(); }, 60s)) ::_exit(3);
        // The API step, on the port the test holds, fails the start.
        OrchestratorTestAccess::initAPI(node);
        ::_exit(4);
      },
      ::testing::ExitedWithCode(1),
      "\"level\":\"fatal\"[^\n]*\"msg\":\"Failed to start API server\".*\"msg\":\"Shutting down...\".*"
      "\"msg\":\"BGP speaker stopped\".*\"msg\":\"Varnholt Torvane stopped\"");

  // The router heard the Cease before the session ended.
  EXPECT_TRUE(testing::Gobgpd::WaitFor([&] { return router.LogCount("administrative shutdown") > 0; }, 30s))
      << router.Log();
}

}  // namespace
}  // namespace torvane::orchestrator
