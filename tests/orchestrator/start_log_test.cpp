// The start's log tells its steps in the order they happen: the API's port
// is claimed (and said so) before the BGP speaker starts and any router
// session comes up; requests are logged at info once the server serves.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/gobgpd.h"
#include "http/client.h"
#include "orchestrator/orchestrator.h"
#include "api_listening.h"
#include "steps_support.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;

// The position of the first line holding `text`, or -1.
int firstLineWith(steps::Captured& log, const std::string& text) {
  std::lock_guard lk(log.mu);
  for (size_t i = 0; i < log.lines.size(); ++i) {
    if (log.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

TEST(StartLog, ThePortsClaimIsLoggedWhenItHappensBeforeBGPComesUp) {
  testing::TempDir dir;
  const int bgpPort = testing::FreeTcpPort();
  testing::Gobgpd router(testing::Gobgpd::Options::DialingNode(bgpPort));
  auto cfg = steps::nodeConfig(dir, "edge-a");
  steps::withRouter(*cfg, bgpPort);
  steps::Captured log;
  Orchestrator node("standalone", cfg, log.logger(), "test", "");
  node.Start();
  ASSERT_TRUE(steps::apiListening(node));
  ASSERT_TRUE(steps::waitFor([&] { return firstLineWith(log, "BGP session established") >= 0; }, 60s))
      << log.dump() << router.Log();
  http::Client client;
  const auto page = client.Get("http://127.0.0.1:" + std::to_string(node.apiServer()->Port()) + "/login", 30s);
  EXPECT_EQ(page.StatusCode, 200);
  ASSERT_TRUE(steps::waitFor([&] { return firstLineWith(log, "\"path\":\"/login\"") >= 0; })) << log.dump();
  node.Stop();

  const int starting = firstLineWith(log, "\"msg\":\"HTTP server starting\"");
  ASSERT_GE(starting, 0) << log.dump();
  EXPECT_EQ(log.count("\"msg\":\"HTTP server starting\""), 1) << log.dump();
  EXPECT_LT(firstLineWith(log, "\"msg\":\"Starting Varnholt Torvane\""), starting) << log.dump();
  EXPECT_LT(starting, firstLineWith(log, "\"msg\":\"BGP speaker started\"")) << log.dump();
  EXPECT_LT(starting, firstLineWith(log, "\"msg\":\"BGP session established\"")) << log.dump();
  const int request = firstLineWith(log, "\"path\":\"/login\"");
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.lines[request].rfind("{\"level\":\"info\",", 0), 0u) << log.lines[request];
  EXPECT_NE(log.lines[request].find("\"msg\":\"HTTP request\""), std::string::npos) << log.lines[request];
}

}  // namespace
}  // namespace torvane::orchestrator
