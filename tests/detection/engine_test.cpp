#include "detection/engine.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flows.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;
using test::Inbound;
using test::IP;

const uint32_t kTarget = IP(10, 0, 0, 5);
const char kTargetText[] = "10.0.0.5";
const TrafficKey kKey{kTargetText, ipfix::FlowDirection::Inbound};

// About 2,000 packets per second from 20 sources over a 10-second window.
std::vector<ipfix::Flow> normalTraffic(int window, uint32_t target = kTarget) {
  const double f = (window % 2) ? 1.1 : 0.9;
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 20; ++i) {
    const auto p = static_cast<uint64_t>(1000 * f);
    flows.push_back(Inbound(IP(198, 51, 100, i + 1), target, p, p * 500, 17, static_cast<uint16_t>(40000 + i), 443));
  }
  return flows;
}

// About 200,000 SYN packets per second of 60 octets from 2,000 sources.
std::vector<ipfix::Flow> synFlood(uint32_t target = kTarget) {
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 2000; ++i) {
    flows.push_back(Inbound(IP(203, 0, (i >> 8) & 255, i & 255), target, 1000, 60000, 6, 1024, 80, 0x02));
  }
  return flows;
}

// The same flood as UDP, for a later vector of another type.
std::vector<ipfix::Flow> udpFlood(uint32_t target = kTarget) {
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 2000; ++i) {
    flows.push_back(Inbound(IP(203, 1, (i >> 8) & 255, i & 255), target, 1000, 60000, 17, 7777, 80));
  }
  return flows;
}

struct FakeRules : RuleEvaluator, RuleHitRecorder {
  std::optional<RuleResult> result;
  int matches = 0;
  uint64_t packets = 0;
  std::optional<RuleResult> Evaluate(const TrafficKey&) override { return result; }
  RuleHitRecorder* HitCounter() override { return this; }
  void RecordMatch(const std::string&, uint64_t p, uint64_t) override {
    ++matches;
    packets += p;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make() {
    engine = std::make_unique<Engine>(
        cfg, logging::Logger(logging::Options{}, [this](std::string_view line) { logs += line; }), clock);
    engine->SetAttackDetectedHandler([this](models::Attack& a) {
      a.MitigationID = "auto:" + a.ID;  // the handler may set it on the live record
      detected.push_back(a);
    });
    engine->SetAttackUpdatedHandler([this](models::Attack& a) { updated.push_back(a); });
    engine->SetAttackEndedHandler([this](models::Attack& a) { ended.push_back(a); });
  }

  // One 10-second window: the flows arrive at its start, then it closes.
  void window(const std::vector<ipfix::Flow>& flows) {
    if (!flows.empty()) engine->HandleFlows(flows);
    clock.Advance(10s);
    engine->processWindow();
  }
  void normalWindows(int n) {
    for (int i = 0; i < n; ++i) window(normalTraffic(i));
  }
  int64_t samples() { return engine->Baselines().Get(kKey)->PacketRate.Samples; }

  base::ManualClock clock;
  config::DetectionConfig cfg;
  std::unique_ptr<Engine> engine;
  std::string logs;
  std::vector<models::Attack> detected, updated, ended;
};

TEST_F(EngineTest, LifecycleFromFirstScoreToCooldown) {
  window(normalTraffic(1));  // the key's first window: no baseline yet
  normalWindows(5);
  EXPECT_EQ(samples(), 5);
  const Baseline before = *engine->Baselines().Get(kKey);

  // 6th window: first one scored; the flood is pending and is learned only
  // clipped at one learned spread above the mean.
  window(synFlood());
  const base::Time firstAnomaly = clock.Now();
  EXPECT_TRUE(detected.empty());
  EXPECT_GT(engine->Baselines().Get(kKey)->PacketRate.Mean, before.PacketRate.Mean);
  EXPECT_LT(engine->Baselines().Get(kKey)->PacketRate.Mean,
            before.PacketRate.Mean + std::sqrt(before.PacketRate.Variance));

  // 7th window: 10 s after the first anomaly -> promoted.
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  const models::Attack a = detected[0];
  EXPECT_EQ(a.TargetIP, kTargetText);
  EXPECT_EQ(a.Direction, "inbound");
  EXPECT_EQ(a.AttackType, "syn_flood");
  EXPECT_EQ(a.Status, "active");
  EXPECT_EQ(a.DetectedAt, firstAnomaly);
  EXPECT_EQ(a.UpdatedAt, clock.Now());
  EXPECT_FALSE(a.EndedAt.has_value());
  EXPECT_EQ(a.CurrentPPS, 200000u);
  EXPECT_EQ(a.PeakPPS, 200000u);
  EXPECT_EQ(a.CurrentBPS, 8u * 12000000u);
  EXPECT_EQ(a.UniqueSourceIPs, 2000);
  EXPECT_EQ(a.TopSources.size(), 20u);
  ASSERT_EQ(a.Vectors.size(), 1u);
  EXPECT_EQ(a.Vectors[0].VectorType, "syn_flood");
  EXPECT_GT(a.ZScoreComposite, 6);
  EXPECT_EQ(a.Confidence, 40);  // no companions: min(3.3 x composite, 40)
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_TRUE(engine->Baselines().Get(kKey)->UnderAttack);

  // The callback's change to the live record is kept; readers get copies.
  auto active = engine->ActiveAttacks();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].MitigationID, "auto:" + a.ID);
  EXPECT_EQ(engine->ActiveAttackCount(), 1);

  // Later anomalous windows update it; a new vector type makes it multi_vector.
  window(udpFlood());
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].ID, a.ID);
  EXPECT_EQ(updated[0].AttackType, "multi_vector");
  EXPECT_EQ(updated[0].Vectors.size(), 2u);
  EXPECT_EQ(updated[0].UpdatedAt, clock.Now());
  const base::Time lastAnomaly = clock.Now();

  // Normal traffic again: the attack ends 30 s after its last anomalous window.
  window(normalTraffic(0));
  window(normalTraffic(1));
  EXPECT_TRUE(ended.empty());
  window(normalTraffic(2));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(clock.Now() - lastAnomaly, 30s);
  EXPECT_EQ(ended[0].ID, a.ID);
  EXPECT_EQ(ended[0].Status, "ended");
  EXPECT_EQ(ended[0].EndedAt, clock.Now());
  EXPECT_EQ(ended[0].CurrentPPS, 0u);
  EXPECT_EQ(ended[0].CurrentBPS, 0u);
  EXPECT_EQ(ended[0].PeakPPS, 200000u);
  EXPECT_FALSE(engine->Baselines().Get(kKey)->UnderAttack);
  EXPECT_EQ(engine->ActiveAttackCount(), 0);
  EXPECT_NE(logs.find("Attack ended"), std::string::npos);
  EXPECT_NE(logs.find("\"duration\":\"50s\""), std::string::npos);

  // Five minutes of cooldown: floods are ignored until it ends, and are
  // learned only clipped meanwhile.
  const base::Time endedAt = clock.Now();
  const Baseline beforeCooldownFloods = *engine->Baselines().Get(kKey);
  clock.Advance(270s);
  window(synFlood());
  window(synFlood());
  EXPECT_EQ(clock.Now() - endedAt, 290s);
  EXPECT_EQ(detected.size(), 1u);
  EXPECT_LT(engine->Baselines().Get(kKey)->PacketRate.Mean,
            beforeCooldownFloods.PacketRate.Mean + 2 * std::sqrt(beforeCooldownFloods.PacketRate.Variance));
  EXPECT_EQ(samples(), beforeCooldownFloods.PacketRate.Samples + 2);
  window(synFlood());  // at 300 s the cooldown is over: pending
  window(synFlood());  // promoted as a new attack
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_NE(detected[1].ID, a.ID);
}

TEST_F(EngineTest, NotScoredBeforeTheSixthWindow) {
  window(normalTraffic(1));  // the key's first window: no baseline yet
  normalWindows(4);
  // A flood in the 5th window is learned, not scored, so the 6th cannot
  // promote it.
  window(synFlood());
  EXPECT_EQ(samples(), 5);
  window(synFlood());
  EXPECT_TRUE(detected.empty());
}

TEST_F(EngineTest, EndsWithoutTrafficAndPendingNeedsConsecutiveWindows) {
  normalWindows(10);
  window(synFlood());  // pending
  window({});          // no traffic: the pending run ends
  window(synFlood());  // pending again, not promoted on its stale first time
  EXPECT_TRUE(detected.empty());
  const base::Time firstAnomaly = clock.Now();
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].DetectedAt, firstAnomaly);

  window({});
  window({});
  EXPECT_TRUE(ended.empty());
  window({});
  ASSERT_EQ(ended.size(), 1u);
}

TEST_F(EngineTest, NormalWindowDropsPendingAndLowRateNeverPends) {
  normalWindows(10);
  window(synFlood());
  window(normalTraffic(0));  // pending dropped
  window(synFlood());        // new run
  EXPECT_TRUE(detected.empty());

  // Far above its baseline but under the minimum packet rate: never pending.
  const uint32_t quiet = IP(10, 0, 0, 77);
  auto tiny = [&](uint64_t p) { return std::vector<ipfix::Flow>{Inbound(IP(1, 1, 1, 1), quiet, p, p * 100)}; };
  for (int i = 0; i < 10; ++i) window(tiny(i % 2 ? 110 : 90));
  for (int i = 0; i < 3; ++i) window(tiny(9000));  // 900 pps < 1000
  for (const auto& d : detected) EXPECT_NE(d.TargetIP, "10.0.0.77");
}

TEST_F(EngineTest, DismissalDropsTheAttackAndHoldsTheKeyTenMinutes) {
  normalWindows(10);
  window(synFlood());
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);

  engine->DismissAttack(kTargetText, "OUTBOUND");  // not exactly "outbound": the inbound key
  EXPECT_EQ(engine->ActiveAttackCount(), 0);
  EXPECT_FALSE(engine->Baselines().Get(kKey)->UnderAttack);
  EXPECT_NE(logs.find("Attack dismissed via UI"), std::string::npos);

  const base::Time dismissedAt = clock.Now();
  while (clock.Now() - dismissedAt < 590s) window(synFlood());
  EXPECT_EQ(detected.size(), 1u);
  EXPECT_TRUE(ended.empty());  // a dismissed attack never reaches the end callback

  // The operator judged the traffic normal, so the baseline learned it
  // during the cooldown: the same traffic is not raised again afterwards.
  EXPECT_GT(engine->Baselines().Get(kKey)->PacketRate.Mean, 150000);
  window(synFlood());  // 600 s: the cooldown is over
  window(synFlood());
  EXPECT_EQ(detected.size(), 1u);
  // Far more than that still is.
  auto bigger = synFlood();
  for (auto& f : bigger) f.Packets *= 10;
  window(bigger);
  window(bigger);
  EXPECT_EQ(detected.size(), 2u);

  // "outbound" exactly selects the outbound key, which has no attack.
  engine->DismissAttack(kTargetText, "outbound");
  EXPECT_EQ(engine->ActiveAttackCount(), 1);
  engine->DismissAttack(kTargetText, "");
  EXPECT_EQ(engine->ActiveAttackCount(), 0);
}

// A handler that works on a copy writes the attack's mitigation id back
// from outside the callbacks: the live record (and so the end's record)
// takes it, and a copy of another attack changes nothing.
TEST_F(EngineTest, AMitigationIDWrittenBackReachesOnlyThatAttacksLiveRecord) {
  normalWindows(10);
  window(synFlood());
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  models::Attack copy = detected[0];
  copy.MitigationID = "auto:written-back";
  models::Attack other = copy;
  other.ID = "another-attack";
  other.MitigationID = "auto:another-attack";
  EXPECT_FALSE(engine->SetMitigationID(other));
  EXPECT_TRUE(engine->SetMitigationID(copy));
  ASSERT_EQ(engine->ActiveAttacks().size(), 1u);
  EXPECT_EQ(engine->ActiveAttacks()[0].MitigationID, "auto:written-back");
  while (ended.empty() && clock.Now() - copy.UpdatedAt < 5min) window({});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].MitigationID, "auto:written-back");
  EXPECT_FALSE(engine->SetMitigationID(copy));  // no longer active
}

TEST_F(EngineTest, BlockRuleRaisesPendingEvenInCooldownWithoutLearning) {
  auto rules = std::make_shared<FakeRules>();
  rules->result = RuleResult{"block", "cap", "rule-1", 50000};
  engine->SetRuleEnforcer(rules);
  // 60,000 packets per second from the very first window.
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 600; ++i) flows.push_back(Inbound(IP(192, 0, 2, i % 250), kTarget, 1000, 100000));

  window(flows);
  EXPECT_TRUE(detected.empty());
  window(flows);
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].ZScorePackets, 5);
  EXPECT_EQ(detected[0].ZScoreComposite, 5);
  EXPECT_EQ(detected[0].ZScoreOctets, 0);
  EXPECT_EQ(detected[0].Confidence, 36);  // 16.5 from the score + 20 for the rule
  EXPECT_FALSE(engine->Baselines().Get(kKey).has_value());
  EXPECT_EQ(rules->matches, 2);
  EXPECT_EQ(rules->packets, 2u * 600000u);

  engine->DismissAttack(kTargetText, "inbound");  // ten-minute cooldown
  window(flows);
  window(flows);
  EXPECT_EQ(detected.size(), 2u);

  // Under its threshold the rule only counts, and detection goes on as usual.
  rules->result->CustomPPSThr = 70000;
  const int before = rules->matches;
  window(flows);  // the key's first window outside the rule: no baseline yet
  window(flows);
  EXPECT_EQ(rules->matches, before + 2);
  EXPECT_TRUE(engine->Baselines().Get(kKey).has_value());
}

TEST_F(EngineTest, AllowRuleKeepsAnAddressFromWindows) {
  auto rules = std::make_shared<FakeRules>();
  rules->result = RuleResult{"allow", "trusted", "rule-2", 0};
  engine->SetRuleEnforcer(rules);
  normalWindows(10);
  for (int i = 0; i < 3; ++i) window(synFlood());
  EXPECT_TRUE(detected.empty());
  EXPECT_FALSE(engine->Baselines().Get(kKey).has_value());
}

// 150,000 packets: 90% SYN-only TCP, 10% UDP, 60 octets a packet.
std::vector<ipfix::Flow> fastBatch(uint64_t packets, uint32_t target = kTarget) {
  const uint64_t syn = packets * 9 / 10;
  return {Inbound(IP(198, 18, 0, 1), target, syn, syn * 60, 6, 1024, 80, 0x02),
          Inbound(IP(198, 18, 0, 2), target, packets - syn, (packets - syn) * 60, 17, 5000, 80)};
}

// A batch of several messages (as the collector hands a shard the datagrams
// of one receive call) is judged message by message on the fast path, and
// its window totals are those of the messages one by one.
TEST_F(EngineTest, MultiMessageBatchJudgedPerMessage) {
  cfg.FastDetectEnabled = true;
  make();
  clock.Advance(5min);
  // Three messages of 60,000 packets each at one target: none alone reaches
  // the 100,000 limit, the three together would.
  std::vector<ipfix::Flow> flows;
  std::vector<uint32_t> ends;
  for (int m = 0; m < 3; ++m) {
    for (const auto& f : fastBatch(60000)) flows.push_back(f);
    ends.push_back(static_cast<uint32_t>(flows.size()));
  }
  struct Case {
    const char* name;
    std::vector<uint32_t> ends;
    size_t attacks;
  };
  for (const Case& c : {Case{"three messages", ends, 0}, Case{"one message", {}, 1},
                        Case{"last end only", {static_cast<uint32_t>(flows.size())}, 1}}) {
    SCOPED_TRACE(c.name);
    detected.clear();
    make();
    clock.Advance(5min);
    engine->HandleFlows(flows, 0, c.ends);
    EXPECT_EQ(detected.size(), c.attacks);
    EXPECT_EQ(engine->WindowKeyCount(), 1u);
  }
  // The windows of three-message batches equal the messages one by one: the
  // learned baseline after two windows is the same.
  auto learned = [&](bool together) {
    make();
    for (int w = 0; w < 2; ++w) {
      if (together) {
        engine->HandleFlows(flows, 0, ends);
      } else {
        for (size_t m = 0; m < 3; ++m) engine->HandleFlows(std::span(flows).subspan(m * 2, 2));
      }
      window({});
    }
    return engine->Baselines().Get(kKey);
  };
  const auto a = learned(true);
  const auto b = learned(false);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->PacketRate.Mean, b->PacketRate.Mean);
  EXPECT_EQ(a->PacketRate.Samples, b->PacketRate.Samples);
  EXPECT_EQ(a->OctetRate.Mean, b->OctetRate.Mean);
}

TEST_F(EngineTest, FastPathHoldOffDebounceAndSettings) {
  cfg.FastDetectEnabled = true;
  make();
  EXPECT_TRUE(engine->FastPathEnabled());

  engine->HandleFlows(fastBatch(150000));
  EXPECT_TRUE(detected.empty());  // first five minutes after start

  clock.Advance(5min);
  engine->HandleFlows(fastBatch(150000));
  ASSERT_EQ(detected.size(), 1u);
  const models::Attack a = detected[0];
  EXPECT_EQ(a.AttackType, "syn_flood");
  EXPECT_EQ(a.ZScorePackets, 1.5);
  EXPECT_EQ(a.ZScoreComposite, 1.5);
  EXPECT_EQ(a.ZScoreOctets, 0);
  EXPECT_EQ(a.Confidence, 0);
  EXPECT_EQ(a.PeakPPS, 150000u);
  EXPECT_EQ(a.PeakBPS, 8u * 150000u * 60u);
  EXPECT_EQ(a.DetectedAt, clock.Now());
  EXPECT_EQ(a.UniqueSourceIPs, 2);
  EXPECT_NE(logs.find("FAST PATH: Attack detected"), std::string::npos);

  clock.Advance(1s);
  engine->HandleFlows(fastBatch(300000));  // debounced: nothing changes
  EXPECT_EQ(engine->ActiveAttacks()[0].PeakPPS, 150000u);

  clock.Advance(1s);
  engine->HandleFlows(fastBatch(300000));  // 2 s later: rates and peaks, no callback
  auto active = engine->ActiveAttacks();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].PeakPPS, 300000u);
  EXPECT_EQ(active[0].CurrentPPS, 300000u);
  EXPECT_EQ(active[0].UpdatedAt, clock.Now());
  EXPECT_EQ(detected.size(), 1u);
  EXPECT_TRUE(updated.empty());

  // New limits serve the next batch.
  cfg.FastDetectAbsolutePPS = 1000000;
  engine->UpdateConfig(cfg);
  EXPECT_NE(logs.find("Detection config updated"), std::string::npos);
  const uint32_t other = IP(10, 0, 0, 6);
  engine->HandleFlows(fastBatch(150000, other));
  EXPECT_EQ(detected.size(), 1u);
  engine->HandleFlows(fastBatch(1200000, other));
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].ZScorePackets, 1.2);

  // Off: the detector is gone at once.
  cfg.FastDetectEnabled = false;
  engine->UpdateConfig(cfg);
  EXPECT_FALSE(engine->FastPathEnabled());
  engine->HandleFlows(fastBatch(5000000, IP(10, 0, 0, 8)));
  EXPECT_EQ(detected.size(), 2u);
}

TEST_F(EngineTest, FastPathAttackDropsPendingAndWindowsUpdateIt) {
  cfg.FastDetectEnabled = true;
  cfg.FastDetectAbsolutePPS = 2500000;  // only the second batch below trips it
  cfg.FastDetectMultiplier = 1000;      // whole windows come as one batch here
  make();
  clock.Advance(5min);
  normalWindows(10);
  window(synFlood());  // pending (2,000,000 packets: under the fast limit)
  std::vector<ipfix::Flow> big = synFlood();
  for (auto& f : big) f.Packets = 1500;
  engine->HandleFlows(big);  // 3,000,000 packets: fast-path attack
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].DetectedAt, clock.Now());
  clock.Advance(10s);
  engine->processWindow();  // the window still holds the big batch: an update
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].ID, detected[0].ID);
  EXPECT_EQ(detected.size(), 1u);  // the dropped pending entry promoted nothing
}

TEST_F(EngineTest, EvictionCleansExpiredCooldownsAndOldTriggersAndLogsOnlyWhenItDid) {
  cfg.FastDetectEnabled = true;
  make();
  clock.Advance(5min);
  engine->HandleFlows(fastBatch(150000));
  ASSERT_EQ(detected.size(), 1u);
  engine->DismissAttack(kTargetText, "inbound");  // cooldown ends at now + 10 min

  logs.clear();
  clock.Advance(5min);
  engine->evictStaleEntries();  // the trigger is exactly 5 min old: kept
  EXPECT_EQ(logs, "");

  clock.Advance(5min);
  engine->evictStaleEntries();  // cooldown ends exactly now: kept; trigger is older: cleaned
  EXPECT_NE(logs.find("\"fast_triggers_cleaned\":1"), std::string::npos);
  EXPECT_NE(logs.find("\"cooldowns_cleaned\":0"), std::string::npos);

  logs.clear();
  clock.Advance(1s);
  engine->evictStaleEntries();
  EXPECT_NE(logs.find("\"cooldowns_cleaned\":1"), std::string::npos);
}

// Settings come from the file and the console unchecked; no value may
// overflow the clock arithmetic.
TEST_F(EngineTest, ExtremeSettingsStayDefined) {
  struct Case {
    const char* name;
    int64_t minDuration;
    int64_t window;
    size_t wantDetected;
  };
  const Case cases[] = {
      {"min_duration past any clock", std::numeric_limits<int64_t>::max(), 10, 0},
      {"negative min_duration", -5, 10, 1},
      {"window period past any clock", 10, std::numeric_limits<int64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.MinDuration = c.minDuration;
    cfg.AggregationWindow = c.window;
    make();
    detected.clear();
    normalWindows(10);
    for (int i = 0; i < 3; ++i) window(synFlood());
    EXPECT_EQ(detected.size(), c.wantDetected);
    engine->Start();
    engine->Stop();
  }
}

TEST_F(EngineTest, StartAndStopLeaveAttacksAlone) {
  normalWindows(10);
  window(synFlood());
  window(synFlood());
  engine->Start();
  engine->Stop();
  EXPECT_EQ(engine->ActiveAttackCount(), 1);
  EXPECT_TRUE(ended.empty());
  EXPECT_NE(logs.find("Detection engine started"), std::string::npos);
}

// A saved aggregation_window reaches the running loop: a window begun under
// an hour-long period closes on the new one-second period.
TEST_F(EngineTest, SavedWindowPeriodReachesTheRunningLoop) {
  cfg.AggregationWindow = 3600;
  make();
  engine->Start();
  engine->HandleFlows(normalTraffic(1));
  ASSERT_EQ(engine->WindowKeyCount(), 1u);
  config::DetectionConfig next = cfg;
  next.AggregationWindow = 1;
  engine->UpdateConfig(next);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (engine->WindowKeyCount() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine->WindowKeyCount(), 0u);
  engine->Stop();
}

#ifndef NDEBUG
TEST(EngineDeathTest, CallbackCallingBackIntoTheEngineFailsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::ManualClock clock;
        config::DetectionConfig cfg;
        cfg.FastDetectEnabled = true;
        Engine engine(cfg, logging::Logger::Nop(), clock);
        engine.SetAttackDetectedHandler([&](models::Attack&) { engine.ActiveAttackCount(); });
        clock.Advance(5min);
        engine.HandleFlows(fastBatch(150000));
      },
      "ActiveAttackCount called from inside an attack callback");
}
#endif

}  // namespace
}  // namespace torvane::detection

namespace torvane::detection {
namespace {

struct FakeTemporal : TemporalAdjuster {
  std::string raiseFor;  // this address's threshold goes up a billionfold
  int updates = 0;
  void Update(const TrafficKey&, double, double) override { ++updates; }
  double AdjustThreshold(const TrafficKey& key, double base) override { return key.IP == raiseFor ? base * 1e9 : base; }
  int64_t EvictStale() override { return 2; }
  int64_t Len() override { return 7; }
};
struct FakeReputation : SourceReputation {
  double multiplier = 0.8;
  std::vector<double> severities;
  double ThresholdMultiplier(const std::vector<std::string>&) override { return multiplier; }
  void RecordAttackSources(const std::vector<std::string>& s, double severity) override {
    EXPECT_EQ(s.size(), 20u);
    severities.push_back(severity);
  }
};
struct FakePatterns : PatternScorer {
  int learned = 0;
  double Match(const TrafficSnapshot&) override {
    EXPECT_EQ(learned, 0);  // matched before it is learned
    return 0.5;
  }
  void LearnFromSnapshot(const TrafficSnapshot&) override { ++learned; }
};
struct FakeProfiles : ProfileResolver {
  std::string highMinFor;  // this address needs 500,000 packets per second
  ResolvedProfile GetProfileForIP(const std::string& ip) override {
    return {0.05, 60, 4, ip == highMinFor ? 500000u : 1000u, "generic"};
  }
};

// Normal traffic for several addresses in one window.
std::vector<ipfix::Flow> normalFor(int window, std::initializer_list<uint32_t> targets) {
  std::vector<ipfix::Flow> all;
  for (uint32_t t : targets) {
    auto part = normalTraffic(window, t);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}
struct FakeClassifier : TrafficObserver {
  int observed = 0;
  void Observe(const TrafficSnapshot&) override { ++observed; }
  int64_t EvictStale() override { return 0; }
};

TEST_F(EngineTest, CompanionsShapeThresholdsAndConfidence) {
  auto temporal = std::make_shared<FakeTemporal>();
  auto reputation = std::make_shared<FakeReputation>();
  auto patterns = std::make_shared<FakePatterns>();
  auto profiles = std::make_shared<FakeProfiles>();
  auto classifier = std::make_shared<FakeClassifier>();
  auto rules = std::make_shared<FakeRules>();
  rules->result = RuleResult{"rate-limit", "watch", "rule-3", 0};
  engine->SetTemporalTracker(temporal);
  engine->SetReputationTracker(reputation);
  engine->SetPatternMatcher(patterns);
  engine->SetServiceProfileCache(profiles);
  engine->SetTrafficClassifier(classifier);
  engine->SetRuleEnforcer(rules);

  const uint32_t a = IP(10, 0, 1, 1), b = IP(10, 0, 1, 2), c = IP(10, 0, 1, 3);
  profiles->highMinFor = "10.0.1.1";
  temporal->raiseFor = "10.0.1.2";
  for (int i = 0; i < 10; ++i) window(normalFor(i, {a, b, c}));
  EXPECT_EQ(classifier->observed, 30);
  EXPECT_EQ(temporal->updates, 27);  // not in each key's first window

  // The profile's minimum rate keeps a's flood from pending, the raised
  // hour-of-week threshold b's; c's is detected.
  for (int i = 0; i < 2; ++i) {
    std::vector<ipfix::Flow> floods;
    for (uint32_t t : {a, b, c}) {
      auto part = synFlood(t);
      floods.insert(floods.end(), part.begin(), part.end());
    }
    window(floods);
  }
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].TargetIP, "10.0.1.3");
  // 40 (score) + 20 (a rule matches) + 10 (reputation 50 x 0.2) + 5 (pattern)
  EXPECT_EQ(detected[0].Confidence, 75);
  ASSERT_EQ(reputation->severities.size(), 1u);
  EXPECT_EQ(reputation->severities[0], detected[0].ZScoreComposite);
  EXPECT_EQ(patterns->learned, 1);
  EXPECT_EQ(engine->ReputationTracker(), reputation);

  // The temporal tracker's evictions alone make the eviction log its line.
  logs.clear();
  engine->evictStaleEntries();
  EXPECT_NE(logs.find("\"temporal_evicted\":2"), std::string::npos);
  EXPECT_NE(logs.find("\"temporal_total\":7"), std::string::npos);
}

TEST_F(EngineTest, UpdatedSettingsApplyFromTheNextWindow) {
  const uint32_t other = IP(10, 0, 0, 9);
  for (int i = 0; i < 10; ++i) window(normalFor(i, {kTarget, other}));
  cfg.MinPacketRate = 500000;
  engine->UpdateConfig(cfg);
  EXPECT_EQ(engine->Settings()->MinPacketRate, 500000u);
  window(synFlood());
  window(synFlood());
  EXPECT_TRUE(detected.empty());
  cfg.MinPacketRate = 1000;
  engine->UpdateConfig(cfg);
  window(synFlood(other));
  window(synFlood(other));
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].TargetIP, "10.0.0.9");
}

}  // namespace
}  // namespace torvane::detection

namespace torvane::detection {
namespace {

// A flow record reports the traffic of the time before it was sent: an
// exporter that sends ten seconds of records in one burst is rated over the
// window whatever the burst's phase against the flush.
TEST_F(EngineTest, WindowRateCountsOverTheWholeWindowAtEveryPhase) {
  const base::Duration phases[] = {9500ms, 3s, 500ms};  // the burst's arrival before the flush
  for (const auto arrivalBeforeClose : phases) {
    make();
    detected.clear();
    updated.clear();
    normalWindows(10);
    for (int i = 0; i < 3; ++i) {
      clock.Advance(10s - arrivalBeforeClose);
      engine->HandleFlows(synFlood());  // 2,000,000 packets, 120,000,000 octets
      clock.Advance(arrivalBeforeClose);
      engine->processWindow();
    }
    const auto phase = base::ToSeconds(arrivalBeforeClose);
    ASSERT_EQ(detected.size(), 1u) << phase;
    EXPECT_EQ(detected[0].CurrentPPS, 200000u) << phase;
    EXPECT_EQ(detected[0].CurrentBPS, 96000000u) << phase;
    ASSERT_EQ(updated.size(), 1u) << phase;
    EXPECT_EQ(updated[0].PeakPPS, 200000u) << phase;
    EXPECT_EQ(updated[0].PeakBPS, 96000000u) << phase;
  }
}

// `pps` packets per second at the target over a 10-second window, from
// 20 sources; none for 0.
std::vector<ipfix::Flow> steadyRate(uint64_t pps) {
  std::vector<ipfix::Flow> flows;
  if (pps == 0) return flows;
  for (uint32_t i = 0; i < 20; ++i) {
    const uint64_t p = pps * 10 / 20;
    flows.push_back(Inbound(IP(198, 51, 100, i + 1), kTarget, p, p * 500, 17, static_cast<uint16_t>(40000 + i), 443));
  }
  return flows;
}

class HoldTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine->SetHoldHandlers([this](const std::string& ip) { flooded.push_back(ip); },
                            [this](const std::string& ip) { holdEnded.push_back(ip); });
  }
  // Windows of `pps` until the hold ends or `limit` windows have passed;
  // returns how many closed.
  int windowsUntilTheHoldEnds(uint64_t pps, int limit) {
    for (int i = 1; i <= limit; ++i) {
      window(steadyRate(pps));
      if (!holdEnded.empty()) return i;
    }
    return limit;
  }
  std::vector<std::string> flooded, holdEnded;
};

// A held target stays held while its windows reach the key's minimum packet
// rate and the caller's floor, and its hold ends 30 s after the last one that did (never before the
// grace period): traffic below the floor, or none, is no flood.
TEST_F(HoldTest, AHoldLastsWhileTheWindowsReachTheFloor) {
  struct Case {
    const char* name;
    uint64_t minPacketRate;
    double floorPPS;  // the caller's floor, besides the minimum rate
    uint64_t pps;
    int endsAtWindow;  // 12: the 120 s grace; 30 windows of flood + 3: its end
  } cases[] = {
      {"no traffic", 1000, 0, 0, 12},
      {"below the floor", 1000, 0, 999, 12},
      {"at the floor", 1000, 0, 1000, 33},
      {"far above the floor", 1000, 0, 200000, 33},
      {"the setting is the floor", 5000, 0, 2000, 12},
      {"below the caller's floor", 1000, 50000, 20000, 12},
      {"at the caller's floor", 1000, 50000, 50000, 33},
      {"the setting above the caller's floor", 5000, 2000, 3000, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.MinPacketRate = c.minPacketRate;
    SetUp();
    detected.clear();
    flooded.clear();
    holdEnded.clear();
    engine->HoldTarget(kTargetText, 2min, c.floorPPS);
    EXPECT_EQ(engine->HeldTargetCount(), 1u);
    // Five minutes of the traffic, then silence.
    const bool flood = c.endsAtWindow > 30;
    int closed = windowsUntilTheHoldEnds(c.pps, 30);
    if (flood) {
      EXPECT_TRUE(holdEnded.empty());
      closed += windowsUntilTheHoldEnds(0, 10);
    }
    EXPECT_EQ(closed, c.endsAtWindow);
    EXPECT_EQ(holdEnded, std::vector<std::string>{kTargetText});
    EXPECT_EQ(flooded, std::vector<std::string>(flood ? 30 : 0, kTargetText));
    EXPECT_EQ(engine->HeldTargetCount(), 0u);
    EXPECT_TRUE(detected.empty());
  }
}

// While held, a flood is not learned into the target's new baseline, and
// after the hold the traffic is learned again from its first window on.
TEST_F(HoldTest, AHeldFloodIsNotLearned) {
  engine->HoldTarget(kTargetText, 2min);
  for (int i = 0; i < 30; ++i) window(synFlood());
  auto held = engine->Baselines().Get(kKey);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->UnderAttack);
  EXPECT_EQ(held->PacketRate.Samples, 0);
  EXPECT_EQ(engine->Baselines().Stats().second, 0);
  EXPECT_TRUE(detected.empty());

  EXPECT_EQ(windowsUntilTheHoldEnds(200, 10), 3);
  EXPECT_FALSE(engine->Baselines().Get(kKey)->UnderAttack);
  window(steadyRate(200));
  EXPECT_EQ(samples(), 1);
  EXPECT_NEAR(engine->Baselines().Get(kKey)->PacketRate.Mean, 200, 1);
}

// An attack detected for a held target takes the hold over: the hold ends
// without its handler, also once the attack is over. A target under attack
// is not held.
TEST_F(HoldTest, AnAttackTakesTheHoldOver) {
  normalWindows(8);
  engine->HoldTarget(kTargetText, 2min);
  window(synFlood());
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(engine->HeldTargetCount(), 0u);
  engine->HoldTarget(kTargetText, 2min);
  EXPECT_EQ(engine->HeldTargetCount(), 0u);
  for (int i = 0; i < 20; ++i) window({});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(holdEnded.empty());
  EXPECT_FALSE(engine->Baselines().Get(kKey)->UnderAttack);
}

// An attack carries its target's baseline as detection froze it; taken
// back by a new engine with that baseline, it goes on while its windows are
// anomalous against it and ends as any attack does, never before the grace
// period, without being detected again.
TEST_F(EngineTest, AResumedAttackIsJudgedAgainstItsBaselineFromBeforeIt) {
  normalWindows(8);
  window(synFlood());
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  const models::Attack first = detected[0];
  auto json = base::TryParse(first.BaselineBefore);
  ASSERT_TRUE(json.has_value()) << first.BaselineBefore;
  const auto before = BaselineFromJson(*json);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->PacketRate.Samples, samples());
  EXPECT_FALSE(before->UnderAttack);
  EXPECT_LT(before->PacketRate.Mean, 2500);

  struct Case {
    const char* name;
    int floodWindows;  // then windows of the target's normal traffic
    int endsAtWindow;  // 12: the 120 s grace
  } cases[] = {
      {"flood over before the start", 0, 12},
      {"flood going on", 30, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    detected.clear();
    updated.clear();
    ended.clear();
    ASSERT_TRUE(engine->ResumeAttack(first, *before, 2min));
    EXPECT_FALSE(engine->ResumeAttack(first, *before, 2min));
    EXPECT_TRUE(engine->Baselines().Get(kKey)->UnderAttack);
    int closed = 0;
    for (int i = 0; i < 60 && ended.empty(); ++i) {
      window(i < c.floodWindows ? synFlood() : normalTraffic(i));
      ++closed;
    }
    EXPECT_EQ(closed, c.endsAtWindow);
    EXPECT_TRUE(detected.empty());
    EXPECT_EQ(updated.size(), static_cast<size_t>(c.floodWindows));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].ID, first.ID);
    EXPECT_EQ(ended[0].MitigationID, first.MitigationID);
    EXPECT_EQ(ended[0].DetectedAt, first.DetectedAt);
    EXPECT_EQ(ended[0].EndedAt, clock.Now());
    EXPECT_FALSE(engine->Baselines().Get(kKey)->UnderAttack);
    EXPECT_LT(engine->Baselines().Get(kKey)->PacketRate.Mean, 4000);  // the flood learned bounded only
  }
}

// With the baseline table full, an attack whose target has no baseline
// cannot carry on against the one it stored: ResumeAttack says so, and the
// caller holds the target instead. A target with a baseline still resumes.
TEST_F(EngineTest, AResumeWithTheBaselineTableFullIsRefused) {
  normalWindows(8);
  window(synFlood());
  window(synFlood());
  ASSERT_EQ(detected.size(), 1u);
  const models::Attack first = detected[0];
  const auto before = BaselineFromJson(*base::TryParse(first.BaselineBefore));
  ASSERT_TRUE(before.has_value());

  make();
  BaselineTable full;
  for (uint32_t i = 0; full.size() < BaselineTracker::kMaxEntries; ++i) {
    full.emplace(TrafficKey{"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)}, *before);
  }
  ASSERT_EQ(engine->Baselines().ImportBaselines(full), static_cast<int64_t>(BaselineTracker::kMaxEntries));
  EXPECT_FALSE(engine->ResumeAttack(first, *before, 2min));
  EXPECT_FALSE(engine->Baselines().Get(kKey).has_value());
  EXPECT_TRUE(engine->ActiveAttacks().empty());

  models::Attack other = first;
  other.TargetIP = "10.1.0.7";
  EXPECT_TRUE(engine->ResumeAttack(other, *before, 2min));
}

}  // namespace
}  // namespace torvane::detection

namespace torvane::detection {
namespace {

// `pps` packets per second of 500 octets to `target` over a 10-second
// window, from 20 sources (source port 53: reflected DNS).
std::vector<ipfix::Flow> rateTo(uint32_t target, uint64_t pps, uint16_t srcPort = 40000) {
  std::vector<ipfix::Flow> flows;
  for (uint32_t i = 0; i < 20; ++i) {
    const uint64_t p = pps * 10 / 20;
    flows.push_back(Inbound(IP(198, 51, 100, i + 1), target, p, p * 500, 17, srcPort, 443));
  }
  return flows;
}

void append(std::vector<ipfix::Flow>& to, const std::vector<ipfix::Flow>& flows) {
  to.insert(to.end(), flows.begin(), flows.end());
}

// The node watches 10.0.0.0/24 as its own network; the warm-up is the
// default 60 windows.
class QuietAddressTest : public EngineTest {
 protected:
  void SetUp() override { fresh("10.0.0.0/24"); }
  // `own`: the own network's prefix; none when null.
  void fresh(const char* own) {
    make();
    detected.clear();
    updated.clear();
    ended.clear();
    networks = std::make_shared<ipfix::NetworkMatcher>();
    protectedNets = std::make_shared<ipfix::NetworkMatcher>();
    if (own) networks->UpdatePrefixes({own});
    engine->SetDetectionScope(networks, protectedNets);
  }
  std::optional<Baseline> baselineOf(const char* ip) { return engine->Baselines().Get(TrafficKey{ip}); }

  std::shared_ptr<ipfix::NetworkMatcher> networks;
  std::shared_ptr<ipfix::NetworkMatcher> protectedNets;
};

// After the warm-up, a flood of 20,000 pps (80 Mbit/s) to an address that
// carried nothing is pending in its first window and an attack in its
// second, classified, handed to the detected handler and updated while it
// lasts, and none of it is learned. Beside it an address growing from 50 to
// 2,000 pps over a minute and a steady one raise nothing.
TEST_F(QuietAddressTest, AFloodToAQuietAddressIsRaisedAtOnceBesideGrowingAndSteadyAddresses) {
  const uint32_t idle = IP(10, 0, 0, 5), growing = IP(10, 0, 0, 6), steady = IP(10, 0, 0, 10);
  int w = 0;
  auto steadyWindow = [&] { return rateTo(steady, w % 2 ? 3300 : 2700); };
  for (; w < 60; ++w) window(steadyWindow());

  const uint64_t ramp[] = {50, 375, 700, 1025, 1350, 1675, 2000};
  base::Time firstFlood{};
  for (int i = 0; i < 15; ++i, ++w) {
    auto flows = steadyWindow();
    append(flows, rateTo(idle, 20000, 53));
    append(flows, rateTo(growing, i < 7 ? ramp[i] : 2000));
    window(flows);
    if (i == 0) {
      firstFlood = clock.Now();
      EXPECT_TRUE(detected.empty());
    }
    if (i == 1) ASSERT_EQ(detected.size(), 1u);
  }
  const models::Attack a = detected[0];
  EXPECT_EQ(a.TargetIP, "10.0.0.5");
  EXPECT_EQ(a.Direction, "inbound");
  EXPECT_EQ(a.AttackType, "dns_amplification");
  EXPECT_EQ(a.DetectedAt, firstFlood);
  EXPECT_EQ(a.CurrentPPS, 20000u);
  EXPECT_EQ(a.CurrentBPS, 80000000u);
  EXPECT_NEAR(a.ZScorePackets, 200, 1e-6);  // 20,000 pps over a spread of 100
  EXPECT_NEAR(a.ZScoreComposite, 130, 1e-6);
  EXPECT_EQ(a.Confidence, 40);
  ASSERT_EQ(engine->ActiveAttacks().size(), 1u);
  EXPECT_EQ(engine->ActiveAttacks()[0].MitigationID, "auto:" + a.ID);
  EXPECT_EQ(updated.size(), 13u);
  EXPECT_EQ(baselineOf("10.0.0.5")->PacketRate.Samples, 0);

  // The flood stops; the others go on for five more minutes.
  for (int i = 0; i < 30; ++i, ++w) {
    auto flows = steadyWindow();
    append(flows, rateTo(growing, 2000));
    window(flows);
  }
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ID, a.ID);
  EXPECT_EQ(detected.size(), 1u);
  EXPECT_EQ(baselineOf("10.0.0.5")->PacketRate.Samples, 0);
  EXPECT_GT(baselineOf("10.0.0.6")->PacketRate.Samples, 30);
}

// Where the node cannot know that an address carried nothing, a flood to
// it keeps the learned behaviour: it is learned as the address's normal and
// raises nothing in 150 s. Beside them, the prefixes that are watched long
// enough. A scope whose tables are built again with the same prefixes stays
// watched, up to a bound of changes within one warm-up.
TEST_F(QuietAddressTest, OnlyAnAddressWatchedForTheWholeWarmUpIsKnownQuiet) {
  struct Case {
    const char* name;
    const char* own;
    const char* protectedPrefix;  // added at window `protectedAt`
    int protectedAt;
    int floodAt;  // the window the flood begins
    uint32_t target;
    bool outbound;
    uint64_t pps;
    bool held;
    int republish;  // the own network's table built again this often, from window 20
    bool raised;
  } cases[] = {
      {"own network watched for the warm-up", "10.0.0.0/24", nullptr, 0, 60, IP(10, 0, 0, 5), false, 20000, false, 0,
       true},
      {"protected prefix watched for the warm-up", nullptr, "10.0.9.0/24", 0, 60, IP(10, 0, 9, 5), false, 20000, false,
       0, true},
      {"at the minimum rate", "10.0.0.0/24", nullptr, 0, 60, IP(10, 0, 0, 5), false, 1000, false, 0, true},
      {"own network saved again, unchanged", "10.0.0.0/24", nullptr, 0, 60, IP(10, 0, 0, 5), false, 20000, false, 5,
       true},
      {"flooded during the warm-up", "10.0.0.0/24", nullptr, 0, 30, IP(10, 0, 0, 5), false, 20000, false, 0, false},
      {"prefix added after the others warmed up", "10.0.0.0/24", "10.0.9.0/24", 50, 70, IP(10, 0, 9, 5), false, 20000,
       false, 0, false},
      {"no watched prefix", nullptr, nullptr, 0, 70, IP(10, 0, 0, 5), false, 20000, false, 0, false},
      {"below the minimum rate", "10.0.0.0/24", nullptr, 0, 70, IP(10, 0, 0, 5), false, 999, false, 0, false},
      {"outbound", "10.0.0.0/24", nullptr, 0, 70, IP(10, 0, 0, 5), true, 20000, false, 0, false},
      {"a held target", "10.0.0.0/24", nullptr, 0, 70, IP(10, 0, 0, 5), false, 20000, true, 0, false},
      {"own network saved again past the bound", "10.0.0.0/24", nullptr, 0, 70, IP(10, 0, 0, 5), false, 20000, false,
       PrefixWatch::kMaxChanges + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.own);
    for (int w = 0; w < c.floodAt + 15; ++w) {
      if (c.protectedPrefix && w == c.protectedAt) protectedNets->UpdatePrefixes({c.protectedPrefix});
      if (w >= 20 && w < 20 + c.republish) networks->UpdatePrefixes({c.own});
      if (c.held && w == c.floodAt) engine->HoldTarget(ipfix::IPv4String(c.target), 2min);
      std::vector<ipfix::Flow> flows;
      if (w >= c.floodAt) {
        flows = rateTo(c.target, c.pps, 53);
        if (c.outbound) {
          for (auto& f : flows) {
            std::swap(f.SrcIP, f.DstIP);
            f.Direction = ipfix::FlowDirection::Outbound;
          }
        }
      }
      window(flows);
      if (w == c.floodAt + 1) EXPECT_EQ(detected.size(), c.raised ? 1u : 0u);
    }
    EXPECT_EQ(detected.size(), c.raised ? 1u : 0u);
    const auto learned = engine->Baselines().Get(TrafficKey{
        ipfix::IPv4String(c.target), c.outbound ? ipfix::FlowDirection::Outbound : ipfix::FlowDirection::Inbound});
    ASSERT_TRUE(learned.has_value());
    // Learned from the second window on, unless judged or held.
    EXPECT_EQ(learned->PacketRate.Samples, c.raised || c.held ? 0 : 14);
  }
}

// A quiet address's attack that ends leaves the address known quiet: after
// the cooldown the next flood is raised again. One the operator dismisses is
// learned as the address's traffic and not raised again.
TEST_F(QuietAddressTest, AfterAnAttackTheAddressStaysQuietUnlessDismissed) {
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "dismissed" : "ended");
    fresh("10.0.0.0/24");
    for (int w = 0; w < 60; ++w) window({});
    window(rateTo(kTarget, 20000));
    window(rateTo(kTarget, 20000));
    ASSERT_EQ(detected.size(), 1u);
    if (dismiss) {
      engine->DismissAttack(kTargetText, "inbound");
      for (int w = 0; w < 70; ++w) window(rateTo(kTarget, 20000));  // past the 10-minute cooldown
      EXPECT_EQ(detected.size(), 1u);
      EXPECT_EQ(samples(), 70);
      continue;
    }
    for (int w = 0; w < 3; ++w) window({});
    ASSERT_EQ(ended.size(), 1u);
    for (int w = 0; w < 30; ++w) window({});  // the 5-minute cooldown
    window(rateTo(kTarget, 20000));
    window(rateTo(kTarget, 20000));
    EXPECT_EQ(detected.size(), 2u);
    EXPECT_EQ(samples(), 0);
  }
}

// A quiet address's attack records the quiet baseline it was judged
// against. Resumed after a restart, when the node has not yet watched the
// prefix again, a flood that has weakened to 8,000 pps is still that attack,
// and it ends once the flood stops, not at the end of the grace.
TEST_F(QuietAddressTest, AQuietAddressesAttackResumesAgainstCarryingNothing) {
  for (int w = 0; w < 60; ++w) window({});
  window(rateTo(kTarget, 20000));
  window(rateTo(kTarget, 20000));
  ASSERT_EQ(detected.size(), 1u);
  const models::Attack first = detected[0];
  const auto json = base::TryParse(first.BaselineBefore);
  ASSERT_TRUE(json.has_value()) << first.BaselineBefore;
  const auto before = BaselineFromJson(*json);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(ValidImportedBaseline(*before));
  EXPECT_EQ(before->PacketRate.Mean, 0);
  EXPECT_EQ(before->PacketRate.Samples, 60);

  fresh("10.0.0.0/24");
  ASSERT_TRUE(engine->ResumeAttack(first, *before, 2min));
  int closed = 0;
  for (int i = 0; i < 60 && ended.empty(); ++i, ++closed)
    window(i < 30 ? rateTo(kTarget, 8000) : std::vector<ipfix::Flow>{});
  EXPECT_EQ(closed, 33);  // 30 s after the flood's last window
  EXPECT_TRUE(detected.empty());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ID, first.ID);
}

}  // namespace
}  // namespace torvane::detection
