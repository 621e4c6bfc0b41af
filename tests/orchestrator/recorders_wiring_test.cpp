// Start steps of the rule enforcer, the rule-hit counter and the traffic
// recorders on a started orchestrator with its real stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "detection/rules.h"
#include "ipfix/tracker.h"
#include "orchestrator/orchestrator.h"
#include "recorders/bandwidth_accounting.h"
#include "recorders/history.h"
#include "recorders/ip_history_recorder.h"
#include "recorders/rule_stats.h"
#include "storage/database.h"
#include "storage/rules_db.h"
#include "api_listening.h"

namespace torvane::orchestrator {
namespace {

// Keeps the log lines of a test in memory. The sink given to the logger holds a pointer to this
// object, so it must stay at one address and outlive whatever logs through it.
struct Captured {
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { lines.emplace_back(l); });
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The directory, clock and log belong to the fixture and outlive the orchestrator, which a test
// holds as a local. The clock is manual, so time stands still until a test advances it.
class RecordersWiringTest : public ::testing::Test {
 protected:
  // Returns an orchestrator that is already running. The caller stops it before using count(),
  // which opens the same database file through a handle of its own.
  std::unique_ptr<Orchestrator> start(const std::string& mode, bool detection, bool ipHistory = true) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Redis.Enabled = false;
    cfg->Database.Path = dir_.file("torvane.db");
    cfg->Detection.Enabled = detection;
    cfg->IPHistory.Enabled = ipHistory;
    cfg->IPFIX.Enabled = true;
    cfg->IPFIX.ListenAddr = "127.0.0.1:" + std::to_string(testing::FreeUdpPort());
    cfg->API.Port = 0;
    auto o = std::make_unique<Orchestrator>(mode, cfg, log_.logger(), "test", "", clock_);
    o->Start();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result can't do.
    EXPECT_TRUE(steps::apiListening(*o));
    return o;
  }
  // Read after the orchestrator closed its handle.
  int64_t count(const std::string& sql) {
    storage::Database db(dir_.file("torvane.db"));
    return db.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement st(c, sql);
      // One step is enough, because an aggregate such as COUNT(*) without GROUP BY yields exactly
      // one row, even for an empty table.
      st.executeStep();
      return st.getColumn(0).getInt64();
    });
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  Captured log_;
};

TEST_F(RecordersWiringTest, StandaloneBuildsRulesCounterAndRecorders) {
  {
    // A rule stored before the start applies from the first window.
    storage::Database db(dir_.file("torvane.db"));
    // This handle closes with the block, before the orchestrator opens the file.
    storage::RuleDBStore rules(db);
    models::Rule r;
    r.ID = "early";
    r.Action = "allow";
    r.DestIP = "203.0.113.0/24";
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = clock_.Now();
    rules.Save(r);
  }
  auto o = start("standalone", true);
  ASSERT_NE(o->ruleEnforcer(), nullptr);
  ASSERT_NE(o->ruleHitCounter(), nullptr);
  ASSERT_NE(o->trafficHistoryRecorder(), nullptr);
  ASSERT_NE(o->ipHistoryRecorder(), nullptr);
  ASSERT_NE(o->bandwidthAccountant(), nullptr);
  for (const char* line : {"Rule hit counter started", "Traffic history recorder started",
                           "IP history recorder started", "IP bandwidth accountant started"}) {
    EXPECT_TRUE(log_.has(line)) << line;
  }
  const detection::TrafficKey key{"203.0.113.9", ipfix::FlowDirection::Inbound};
  ASSERT_TRUE(o->ruleEnforcer()->Evaluate(key));
  EXPECT_EQ(o->ruleEnforcer()->HitCounter(), o->ruleHitCounter());

  // A rule added while the node runs applies from the next refresh.
  storage::RuleDBStore rules(*o->db());
  // This rule has no address condition and Priority 5, while "early" keeps the default priority.
  // Both fit the key, so the matched ID tells whether the new rule has been loaded.
  models::Rule later;
  later.ID = "later";
  later.Action = "block";
  later.Priority = 5;
  later.Enabled = true;
  later.CreatedAt = later.UpdatedAt = clock_.Now();
  rules.Save(later);
  // Save() writes to the database alone. The enforcer still answers from the rules it holds until
  // refresh().
  EXPECT_EQ(o->ruleEnforcer()->Evaluate(key)->MatchedRuleID, "early");
  o->ruleEnforcer()->refresh();
  EXPECT_EQ(o->ruleEnforcer()->Evaluate(key)->MatchedRuleID, "later");

  ipfix::Flow f;
  f.SrcIP = (198u << 24) | (51u << 16) | (100u << 8) | 7u;
  f.DstIP = (203u << 24) | (0u << 16) | (113u << 8) | 9u;
  f.Packets = 10;
  f.Octets = 6000;
  f.Direction = ipfix::FlowDirection::Inbound;
  std::vector<ipfix::Flow> flows = {f};
  o->flowTracker()->RecordFlows(flows);
  // The window closes and its minute and five minutes end.
  o->flowTracker()->Rotate();
  clock_.Advance(std::chrono::minutes(5));
  // The recorders are driven by hand, after the rotation and the clock's advance, so the test
  // waits for no timer. One call each accounts for the single rows expected below.
  o->trafficHistoryRecorder()->record();
  o->ipHistoryRecorder()->record();
  o->bandwidthAccountant()->record();
  // The hit is reported straight to the counter with the flow's 10 packets and 6000 octets; its
  // row is looked for after the stop.
  o->ruleHitCounter()->RecordMatch("later", 10, 6000);
  o->Stop();  // the counter flushes once more
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '203.0.113.9'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth WHERE ip = '203.0.113.9'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_hit_stats WHERE rule_id = 'later'"), 1);
}

// The three nodes run one after another on the same database file, so each is stopped before the
// next starts.
TEST_F(RecordersWiringTest, WhatEachSettingLeavesOut) {
  {
    // Without detection: no rules and no counter; the recorders still run.
    auto o = start("standalone", false);
    EXPECT_EQ(o->ruleEnforcer(), nullptr);
    EXPECT_EQ(o->ruleHitCounter(), nullptr);
    EXPECT_NE(o->trafficHistoryRecorder(), nullptr);
    EXPECT_NE(o->ipHistoryRecorder(), nullptr);
    EXPECT_NE(o->bandwidthAccountant(), nullptr);
    o->Stop();
  }
  {
    // Switching off the IP history removes that recorder alone; the bandwidth accountant doesn't
    // depend on the setting.
    auto o = start("sensor", true, /*ipHistory=*/false);
    EXPECT_NE(o->ruleHitCounter(), nullptr);
    EXPECT_EQ(o->ipHistoryRecorder(), nullptr);
    EXPECT_NE(o->bandwidthAccountant(), nullptr);
    o->Stop();
  }
  {
    // A controller collects nothing, so it records nothing.
    auto o = start("controller", true);
    // Detection is enabled in this configuration, so it is the mode that leaves the enforcer out.
    EXPECT_EQ(o->ruleEnforcer(), nullptr);
    EXPECT_EQ(o->trafficHistoryRecorder(), nullptr);
    EXPECT_EQ(o->ipHistoryRecorder(), nullptr);
    EXPECT_EQ(o->bandwidthAccountant(), nullptr);
    o->Stop();
  }
}

}  // namespace
}  // namespace torvane::orchestrator
