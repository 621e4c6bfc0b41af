// The signature step and the profile cache on a started orchestrator, with
// a fake AI provider on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/http_test_server.h"
#include "../support/temp_dir.h"
#include "detection/ai_classifier.h"
#include "detection/auto_profiler.h"
#include "detection/service_profiles.h"
#include "detection/traffic_classifier.h"
#include "orchestrator/orchestrator.h"
#include "storage/database.h"
#include "storage/service_profiles_db.h"
#include "api_listening.h"

namespace torvane::orchestrator {
namespace {

class SignaturesWiringTest : public ::testing::Test {
 protected:
  std::unique_ptr<Orchestrator> start(bool signatures, bool ai, const std::string& key,
                                      const std::string& baseURL = "") {
    auto cfg = std::make_shared<config::Config>();
    cfg->Redis.Enabled = false;
    cfg->Database.Path = dir_.file("torvane.db");
    cfg->Detection.Enabled = true;
    cfg->Signatures.Enabled = signatures;
    cfg->Signatures.AIEnabled = ai;
    cfg->Signatures.AIAPIKey = key;
    cfg->Signatures.AIBaseURL = baseURL;
    cfg->API.Port = 0;
    auto o = std::make_unique<Orchestrator>(
        "standalone", cfg,
        logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { logs_ += l; }), "test", "",
        clock_);
    o->Start();
    EXPECT_TRUE(steps::apiListening(*o));
    return o;
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  std::string logs_;
};

TEST_F(SignaturesWiringTest, StepsFollowTheSettings) {
  {
    auto o = start(false, true, "k");
    ASSERT_NE(o->serviceProfileCache(), nullptr);
    EXPECT_EQ(o->trafficClassifier(), nullptr);
    EXPECT_EQ(o->autoProfiler(), nullptr);
    EXPECT_EQ(o->aiClassifier(), nullptr);
    o->Stop();
  }
  {
    // AI switched on without a key: no AI classifier.
    auto o = start(true, true, "");
    EXPECT_NE(o->trafficClassifier(), nullptr);
    EXPECT_NE(o->autoProfiler(), nullptr);
    EXPECT_EQ(o->aiClassifier(), nullptr);
    EXPECT_NE(logs_.find(R"("msg":"Traffic signature classification enabled","ai_enabled":false,"profile_ttl_days":7)"),
              std::string::npos)
        << logs_;
    o->Stop();
  }
}

TEST_F(SignaturesWiringTest, ProfilesApplyAndAIAnswersBecomeSignatures) {
  testing::HttpTestServer fake([](httplib::Server& s) {
    s.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
      base::Json answer = {
          {"content",
           base::Json::array({{{"text", R"({"service_type":"game","game_name":"Edge Test","confidence":0.9})"}}})}};
      res.set_content(answer.dump(), "application/json");
    });
  });
  auto o = start(true, true, "test-key", fake.url());
  ASSERT_NE(o->aiClassifier(), nullptr);

  // A stored profile reaches detection at the cache's next reload.
  storage::ServiceProfileDBStore profiles(*o->db());
  models::ServiceProfile p;
  p.ID = "p1";
  p.IP = "203.0.113.0/24";
  p.ServiceType = "dns";
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  profiles.Save(p);
  EXPECT_EQ(o->serviceProfileCache()->GetProfileForIP("203.0.113.5").ServiceType, "generic");
  o->serviceProfileCache()->refresh();
  EXPECT_EQ(o->serviceProfileCache()->GetProfileForIP("203.0.113.5").ServiceType, "dns");
  EXPECT_EQ(o->serviceProfileCache()->GetProfileForIP("203.0.113.5").MinPacketRate, 10000u);

  // An address on a port no signature knows is named by the AI, and the
  // auto-profiler then gives it a profile.
  for (int i = 0; i < 5; ++i) {
    detection::TrafficSnapshot s;
    s.Key = detection::TrafficKey{"198.18.0.9", ipfix::FlowDirection::Inbound};
    s.TotalPackets = 100;
    s.PortDistribution[41000] = 100;
    s.ProtocolDistribution[17] = 100;
    s.AvgPacketSize = 400;
    o->trafficClassifier()->Observe(s);
  }
  EXPECT_TRUE(o->trafficClassifier()->ClassifyAll().empty());
  o->aiClassifier()->runCycle();
  const auto verdicts = o->trafficClassifier()->ClassifyAll();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].SignatureName, "ai-edge-test");
  EXPECT_EQ(o->autoProfiler()->runCycle().Created, 1);
  ASSERT_TRUE(profiles.GetByIP("198.18.0.9"));
  EXPECT_EQ(profiles.GetByIP("198.18.0.9")->ServiceType, "game");
  EXPECT_EQ(logs_.find("test-key"), std::string::npos);
  o->Stop();
}

}  // namespace
}  // namespace torvane::orchestrator
