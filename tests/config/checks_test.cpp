#include "config/checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace torvane::config {
namespace {

TEST(SettingErrorsTest, DefaultsPassBeforeAndAfterSetup) {
  Config c = Defaults();
  EXPECT_TRUE(SettingErrors(c).empty());
  c.SetupComplete = true;
  EXPECT_TRUE(SettingErrors(c).empty());
}

TEST(SettingErrorsTest, RangesChoicesAndSetupRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"api port", [](Config& c) { c.API.Port = 70000; }, {"api.port must be between 0 and 65535"}},
      {"redis port 0", [](Config& c) { c.Redis.Port = 0; }, {"redis.port must be between 1 and 65535"}},
      {"redis db", [](Config& c) { c.Redis.DB = -1; }, {"redis.db must be between 0 and 2147483647"}},
      {"bgp listen -1 passes", [](Config& c) { c.BGP.ListenPort = -1; }, {}},
      {"bgp listen -2", [](Config& c) { c.BGP.ListenPort = -2; }, {"bgp.listen_port must be between -1 and 65535"}},
      {"mode", [](Config& c) { c.Mode = "edge"; }, {"mode must be one of standalone, sensor, controller"}},
      {"log level", [](Config& c) { c.Logging.Level = "verbose"; }, {"logging.level must be one of debug, info, warn, error"}},
      {"provider", [](Config& c) { c.Signatures.AIProvider = "other"; }, {"signatures.ai_provider must be one of claude, gemini"}},
      {"direction", [](Config& c) { c.Network.DirectionMode = ""; }, {"network.direction_mode must be one of both, inbound, outbound"}},
      {"detection without ipfix, before setup", [](Config& c) { c.Detection.Enabled = true; }, {}},
      {"detection without ipfix, after setup",
       [](Config& c) {
         c.SetupComplete = true;
         c.Detection.Enabled = true;
         c.Edge.Name.clear();
         c.Mode = "x";
       },
       {"mode must be one of standalone, sensor, controller", "detection.enabled requires ipfix.enabled",
        "edge.name is required"}},
  };
  for (const auto& c : cases) {
    Config cfg = Defaults();
    c.change(cfg);
    EXPECT_EQ(SettingErrors(cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvane::config
