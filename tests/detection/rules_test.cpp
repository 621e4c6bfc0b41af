// The rule enforcer against a real SQLite file, and a stored rule's effect
// (and its hit counter) on a real detection engine.
#include "detection/rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "../support/temp_dir.h"
#include "detection/engine.h"
#include "flows.h"
#include "recorders/rule_stats.h"
#include "storage/database.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/rules_db.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;
using test::Inbound;
using test::IP;

const TrafficKey kIn7{"10.0.0.7", ipfix::FlowDirection::Inbound};
const TrafficKey kOut7{"10.0.0.7", ipfix::FlowDirection::Outbound};
const TrafficKey kIn8{"10.0.0.8", ipfix::FlowDirection::Inbound};
const TrafficKey kIn1_7{"10.0.1.7", ipfix::FlowDirection::Inbound};

struct Captured {
  std::string text;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { text += l; });
  }
};

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() : db_(dir_.file("torvane.db")), rules_(db_), enforcer_(rules_, log_.logger(), clock_) {}

  models::Rule rule(const std::string& id, int64_t priority = 0) {
    models::Rule r;
    r.ID = id;
    r.Name = "rule " + id;
    r.Action = "block";
    r.Direction = "both";
    r.Priority = priority;
    r.Enabled = true;
    // Later ids are newer.
    r.CreatedAt = r.UpdatedAt = clock_.Now() + std::chrono::seconds(++created_);
    return r;
  }
  void only(const models::Rule& r) {
    for (const auto& old : rules_.List()) rules_.Delete(old.ID);
    rules_.Save(r);
    enforcer_.refresh();
  }
  std::string matched(const TrafficKey& key) {
    auto res = enforcer_.Evaluate(key);
    return res ? res->MatchedRuleID : "";
  }

  testing::TempDir dir_;
  storage::Database db_;
  storage::RuleDBStore rules_;
  base::ManualClock clock_;
  Captured log_;
  RuleEnforcer enforcer_;
  int created_ = 0;
};

TEST_F(RulesTest, MatchTable) {
  struct Case {
    const char* name;
    const char* direction;
    const char* destIP;
    const char* sourceIP;
    bool in7, out7, in8, in1_7;
  };
  const Case cases[] = {
      {"no address, both", "both", "", "", true, true, true, true},
      {"empty direction", "", "", "", true, true, true, true},
      {"direction text not exact", "Inbound", "", "", true, true, true, true},
      {"inbound only", "inbound", "", "", true, false, true, true},
      {"outbound only", "outbound", "", "", false, true, false, false},
      {"prefix in both directions", "both", "10.0.0.0/24", "", true, true, true, false},
      {"prefix inbound", "inbound", "10.0.0.0/24", "", true, false, true, false},
      {"prefix with host bits", "both", "10.0.0.7/24", "", true, true, true, false},
      {"exact address", "both", "10.0.0.7", "", true, true, false, false},
      {"source field is the local address too", "both", "", "10.0.0.7", true, true, false, false},
      {"both fields, one address", "both", "10.0.0.7", "10.0.0.7/32", true, true, false, false},
      {"both fields, different addresses", "both", "10.0.0.7", "10.0.0.8", false, false, false, false},
      {"prefix and address", "both", "10.0.0.0/24", "10.0.0.8", false, false, true, false},
      {"truncated address", "both", "10.0.0", "", false, false, false, false},
      {"prefix length out of range", "both", "10.0.0.0/33", "", false, false, false, false},
      {"prefix of the other family", "both", "2001:db8::/32", "", false, false, false, false},
      {"text", "both", "any", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rule("r1");
    r.Direction = c.direction;
    r.DestIP = c.destIP;
    r.SourceIP = c.sourceIP;
    only(r);
    EXPECT_EQ(!matched(kIn7).empty(), c.in7);
    EXPECT_EQ(!matched(kOut7).empty(), c.out7);
    EXPECT_EQ(!matched(kIn8).empty(), c.in8);
    EXPECT_EQ(!matched(kIn1_7).empty(), c.in1_7);
  }
}

TEST_F(RulesTest, ResultCarriesTheRule) {
  auto r = rule("r1");
  r.Action = "rate-limit";
  r.ThresholdPPS = 5000;
  only(r);
  auto res = enforcer_.Evaluate(kIn7);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Action, "rate-limit");
  EXPECT_EQ(res->MatchedRule, "rule r1");
  EXPECT_EQ(res->MatchedRuleID, "r1");
  EXPECT_EQ(res->CustomPPSThr, 5000u);
  // Without a counter the enforcer still answers and nothing is counted.
  EXPECT_EQ(enforcer_.HitCounter(), nullptr);
}

TEST_F(RulesTest, PriorityThenNewestAndOnlyEnabledUnexpiredRules) {
  rules_.Save(rule("old-10", 10));
  rules_.Save(rule("new-10", 10));
  rules_.Save(rule("low", 5));
  enforcer_.refresh();
  EXPECT_EQ(matched(kIn7), "new-10");  // equal priority: the newer one

  auto disabled = rule("disabled", 50);
  disabled.Enabled = false;
  auto expired = rule("expired", 40);
  expired.ExpiresAt = clock_.Now() - 1s;
  auto later = rule("expires-later", 30);
  later.ExpiresAt = clock_.Now() + 1h;
  for (const auto& r : {disabled, expired, later}) rules_.Save(r);
  enforcer_.refresh();
  EXPECT_EQ(matched(kIn7), "expires-later");
  std::vector<std::string> order;
  for (const auto& r : enforcer_.Rules()) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"expires-later", "new-10", "old-10", "low"}));

  // A rule that expires keeps applying until the next refresh.
  clock_.Advance(2h);
  EXPECT_EQ(matched(kIn7), "expires-later");
  enforcer_.refresh();
  EXPECT_EQ(matched(kIn7), "new-10");
}

TEST_F(RulesTest, FailedRefreshKeepsTheRules) {
  only(rule("r1"));
  db_.WithConnection([](SQLite::Database& c) { c.exec("DROP TABLE rules"); });
  enforcer_.refresh();
  EXPECT_NE(log_.text.find("Failed to refresh rules"), std::string::npos);
  EXPECT_EQ(matched(kIn7), "r1");
}

TEST_F(RulesTest, BlockThresholdEdgeInTheEngine) {
  // 10-second windows; the packet rate is cut to a whole number first.
  struct Case {
    uint64_t threshold;
    uint64_t packets;  // in one window
    bool forced;
  };
  const Case cases[] = {
      {5000, 49999, false},  // 4999.9 per second is 4999
      {5000, 50000, true},
      {5000, 900000, true},
      {0, 900000, false},  // without a threshold a block rule never forces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    auto r = rule("cap");
    r.ThresholdPPS = c.threshold;
    only(r);
    Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock_);
    engine.SetRuleEnforcer(std::shared_ptr<RuleEvaluator>(&enforcer_, [](RuleEvaluator*) {}));
    std::vector<models::Attack> detected;
    engine.SetAttackDetectedHandler([&](models::Attack& a) { detected.push_back(a); });
    std::vector<ipfix::Flow> flows;
    for (uint32_t i = 0; i < 10; ++i)
      flows.push_back(Inbound(IP(192, 0, 2, i + 1), IP(10, 0, 0, 7), c.packets / 10, c.packets * 6));
    flows[0].Packets += c.packets % 10;
    for (int w = 0; w < 2; ++w) {
      engine.HandleFlows(flows);
      clock_.Advance(10s);
      engine.processWindow();
    }
    // A forced window skips the baseline; the second one is promoted.
    EXPECT_EQ(engine.Baselines().Get(kIn7).has_value(), !c.forced);
    ASSERT_EQ(detected.size(), c.forced ? 1u : 0u);
    if (c.forced) {
      EXPECT_EQ(detected[0].ZScorePackets, 5);
      EXPECT_EQ(detected[0].CurrentPPS, c.packets / 10);
    }
  }
}

TEST_F(RulesTest, StoredRuleReachesTheEngineWithItsCounter) {
  storage::RuleHitStatsDBStore hits(db_, clock_);
  auto counter = std::make_shared<recorders::RuleHitCounter>(hits, logging::Logger::Nop(), clock_);
  enforcer_.SetHitCounter(counter);
  auto allow = rule("trusted");
  allow.Action = "allow";
  allow.DestIP = "10.0.0.0/24";
  only(allow);
  Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock_);
  engine.SetRuleEnforcer(std::shared_ptr<RuleEvaluator>(&enforcer_, [](RuleEvaluator*) {}));
  const std::vector<ipfix::Flow> flows = {Inbound(IP(192, 0, 2, 1), IP(10, 0, 0, 7), 1000, 60000),
                                          Inbound(IP(192, 0, 2, 1), IP(10, 0, 1, 7), 1000, 60000)};
  for (int i = 0; i < 2; ++i) {  // a baseline starts at a key's second window
    engine.HandleFlows(flows);
    clock_.Advance(10s);
    engine.processWindow();
  }
  // The allowed address is kept out of the baselines; the other is learned.
  EXPECT_FALSE(engine.Baselines().Get(kIn7).has_value());
  EXPECT_TRUE(engine.Baselines().Get(kIn1_7).has_value());
  counter->flush();
  const auto rows = hits.QueryByRule("trusted", "1m", clock_.Now() - 1h, clock_.Now() + 1h);
  ASSERT_FALSE(rows.empty());
  int64_t matches = 0;
  uint64_t packets = 0, octets = 0;
  for (const auto& r : rows) {
    matches += r.MatchCount;
    packets += r.MatchedPackets;
    octets += r.MatchedOctets;
  }
  EXPECT_EQ(matches, 2);
  EXPECT_EQ(packets, 2000u);
  EXPECT_EQ(octets, 120000u);
}

}  // namespace
}  // namespace torvane::detection
