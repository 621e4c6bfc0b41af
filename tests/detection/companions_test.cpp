// The real companions inside the engine: what they learn from one attack
// shows in the decisions on the next.
#include <gtest/gtest.h>

#include "../support/storage_tz.h"
#include "detection/engine.h"
#include "detection/patterns.h"
#include "detection/reputation.h"
#include "detection/temporal.h"
#include "flows.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;
using test::Inbound;
using test::IP;

std::vector<ipfix::Flow> normal(uint32_t target, int window) {
  const double f = (window % 2) ? 1.1 : 0.9;
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 20; ++i) {
    const auto p = static_cast<uint64_t>(1000 * f);
    flows.push_back(Inbound(IP(198, 51, 100, i + 1), target, p, p * 500, 17, static_cast<uint16_t>(40000 + i), 443));
  }
  return flows;
}

// The same 20 sources (all of them the top sources), SYN packets of 60
// octets, 200,000 packets per second.
std::vector<ipfix::Flow> flood(uint32_t target) {
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 20; ++i) {
    flows.push_back(Inbound(IP(203, 0, 113, i + 1), target, 100000, 6000000, 6, 1024, 80, 0x02));
  }
  return flows;
}

TEST(EngineCompanionsTest, ReputationAndPatternsRaiseTheNextAttacksConfidence) {
  base::ManualClock clock;
  Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock);
  auto reputation = std::make_shared<ReputationTracker>(logging::Logger::Nop(), clock);
  auto patterns = std::make_shared<PatternMatcher>();
  engine.SetTemporalTracker(std::make_shared<TemporalTracker>(0.05, clock));
  engine.SetReputationTracker(reputation);
  engine.SetPatternMatcher(patterns);
  std::vector<models::Attack> detected;
  engine.SetAttackDetectedHandler([&](models::Attack& a) { detected.push_back(a); });

  const uint32_t a = IP(10, 0, 0, 1), b = IP(10, 0, 0, 2);
  auto window = [&](std::vector<ipfix::Flow> flows) {
    engine.HandleFlows(flows);
    clock.Advance(10s);
    engine.processWindow();
  };
  for (int i = 0; i < 10; ++i) {
    auto flows = normal(a, i);
    auto more = normal(b, i);
    flows.insert(flows.end(), more.begin(), more.end());
    window(flows);
  }
  window(flood(a));
  window(flood(a));
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].Confidence, 40);  // nothing known yet
  EXPECT_EQ(patterns->SignatureCount(), 1);
  EXPECT_EQ(reputation->GetIPScore(detected[0].TopSources[0]), 30);

  window(flood(b));
  window(flood(b));
  ASSERT_EQ(detected.size(), 2u);
  // 40 + 0.2 x 30 from the known sources + 10 for the same shape.
  EXPECT_EQ(detected[1].Confidence, 56);
  EXPECT_EQ(patterns->ExportSignatures()[0].Occurrences, 2);
}

TEST(TemporalTrackerTest, BusierHourThanUsualRaisesTheThreshold) {
  torvane::testing::ScopedTZ utc("UTC");
  // Sunday 00:00 UTC: one quiet hour, then an hour at three times the rate.
  base::ManualClock clock(base::FromCivilUTC(2026, 1, 4, 0, 0, 0));
  auto temporal = std::make_shared<TemporalTracker>(0.05, clock);
  const TrafficKey key{"10.0.0.1", ipfix::FlowDirection::Inbound};
  for (int i = 0; i < 360; ++i) {
    temporal->Update(key, 1000, 500000);
    clock.Advance(10s);
  }
  for (int i = 0; i < 10; ++i) temporal->Update(key, 3000, 1500000);
  EXPECT_NEAR(temporal->AdjustThreshold(key, 4), 4 * 1.5, 1e-9);  // 3,000 against an average of 2,000
}

}  // namespace
}  // namespace torvane::detection
