// The traffic-history, per-IP and bandwidth recorders on a real flow
// tracker and real stores on a SQLite file, driven by a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "detection/engine.h"
#include "detection/rules.h"
#include "../detection/flows.h"
#include "ipfix/tracker.h"
#include "recorders/bandwidth_accounting.h"
#include "recorders/history.h"
#include "recorders/ip_history_recorder.h"
#include "storage/database.h"
#include "storage/downsample.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/ip_labels_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "storage/traffic_history.h"

namespace torvane::recorders {
namespace {

using namespace std::chrono_literals;
using detection::Engine;
using detection::RuleEnforcer;
using detection::test::Inbound;
using detection::test::IP;
using detection::test::Outbound;

class RecordersTest : public ::testing::Test {
 protected:
  RecordersTest()
      : clock_(base::FromCivilUTC(2026, 3, 10, 12, 7, 30)),
        db_(dir_.file("torvane.db")),
        tracker_(10, clock_, /*startRotation=*/false),
        ipHistory_(db_, clock_),
        labels_(db_, clock_),
        protected_(db_) {}

  // Inbound traffic to one local address; the remote side is not exported,
  // so only the local address appears in the tracker.
  void traffic(uint32_t local, uint64_t octets, uint16_t port = 443) {
    std::vector<ipfix::Flow> flows = {Inbound(0, local, octets / 100 + 1, octets, 6, 40000, port)};
    tracker_.RecordFlows(flows);
  }

  std::unique_ptr<IPHistoryRecorder> ipRecorder(const Engine* engine = nullptr) {
    return std::make_unique<IPHistoryRecorder>(
        ipHistory_, &labels_, tracker_, engine, &protected_, logging::Logger::Nop(), [this] { return settings_; },
        clock_);
  }

  int64_t count(const std::string& sql) {
    return db_.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement st(c, sql);
      st.executeStep();
      return st.getColumn(0).getInt64();
    });
  }
  int64_t ipRows(const char* resolution) {
    return count(std::string("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '") + resolution + "'");
  }
  void protect(const std::string& prefix) {
    models::ProtectedPrefix p;
    p.ID = "p-" + prefix;
    p.Prefix = prefix;
    p.ProtectionMode = "standard";
    p.CreatedAt = p.UpdatedAt = clock_.Now();
    protected_.Save(p);
  }

  base::ManualClock clock_;
  testing::TempDir dir_;
  storage::Database db_;
  ipfix::FlowTracker tracker_;
  storage::IPTrafficHistoryStore ipHistory_;
  storage::IPLabelDBStore labels_;
  storage::ProtectedDBStore protected_;
  config::IPHistoryConfig settings_;
};

TEST_F(RecordersTest, TopAddressesAndProtectedOnesEachMinuteTheRestAccumulates) {
  // 147 addresses in 10.1.0.0/16, the busiest first, and 3 quiet ones in a
  // protected prefix.
  for (uint32_t i = 0; i < 147; ++i) traffic(IP(10, 1, i / 200, i % 200 + 1), 1'000'000 - i * 1000);
  for (uint32_t i = 1; i <= 3; ++i) traffic(IP(10, 9, 0, i), 10);
  protect("10.9.0.0/24");
  protect("10.1.0.140");  // a bare address contains nothing here
  auto rec = ipRecorder();

  clock_.Advance(1min);
  rec->record();
  EXPECT_EQ(ipRows("1m"), 103);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip LIKE '10.9.0.%'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.1' AND traffic_class = 'Web'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.1' AND ip_sort = '010.001.000.001'"), 1);
  EXPECT_EQ(ipRows("5m"), 0);

  // The other 47 accumulate until five minutes have passed since the start.
  for (int m = 2; m <= 4; ++m) {
    clock_.Advance(1min);
    rec->record();
    EXPECT_EQ(ipRows("5m"), 0) << m;
  }
  clock_.Advance(1min);  // 12:12:30, five minutes after construction
  rec->record();
  EXPECT_EQ(ipRows("5m"), 47);
  const auto rows = ipHistory_.QueryByIP("10.1.0.147", "5m", clock_.Now() - 1h, clock_.Now(), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 10, 0));
  EXPECT_EQ(rows[0].InOctets, 5u * (1'000'000 - 146 * 1000));  // five samples summed
  EXPECT_EQ(rows[0].TrafficClass, "");

  // The next accumulation starts empty and runs five minutes again.
  clock_.Advance(4min);
  rec->record();
  EXPECT_EQ(ipRows("5m"), 47);
}

TEST_F(RecordersTest, WhatIsAlwaysRecorded) {
  // One busy address and quiet ones; top N 1.
  traffic(IP(10, 1, 0, 1), 1'000'000);
  traffic(IP(10, 2, 0, 1), 10);  // labelled
  traffic(IP(10, 3, 0, 1), 10);  // attacked
  traffic(IP(10, 4, 0, 1), 10);  // nothing
  settings_.TopNPerMinute = 1;
  models::IPLabel label;
  label.ID = "l1";
  label.IPPrefix = "10.2.0.0/16";
  label.Name = "customer";
  label.CreatedAt = label.UpdatedAt = clock_.Now();
  labels_.Save(label);

  // An active attack on 10.3.0.1 and on an address without traffic, through
  // a block rule in a real engine.
  storage::RuleDBStore ruleStore(db_);
  for (const char* target : {"10.3.0.1", "10.99.0.1"}) {
    models::Rule r;
    r.ID = std::string("cap-") + target;
    r.Action = "block";
    r.DestIP = target;
    r.ThresholdPPS = 1;
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = clock_.Now();
    ruleStore.Save(r);
  }
  auto enforcer = std::make_shared<RuleEnforcer>(ruleStore, logging::Logger::Nop(), clock_);
  enforcer->refresh();
  Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock_);
  engine.SetRuleEnforcer(enforcer);
  const std::vector<ipfix::Flow> flood = {Inbound(IP(192, 0, 2, 1), IP(10, 3, 0, 1), 1000, 60000),
                                          Inbound(IP(192, 0, 2, 1), IP(10, 99, 0, 1), 1000, 60000)};
  for (int w = 0; w < 2; ++w) {
    engine.HandleFlows(flood);
    clock_.Advance(10s);
    engine.processWindow();
  }
  ASSERT_EQ(engine.ActiveAttackCount(), 2);

  auto rec = ipRecorder(&engine);
  rec->record();
  std::vector<std::string> ips;
  for (const char* ip : {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "10.99.0.1"}) {
    if (!ipHistory_.QueryByIP(ip, "1m", clock_.Now() - 1h, clock_.Now() + 1h, 0).empty()) ips.push_back(ip);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.0.1", "10.2.0.1", "10.3.0.1"}));

  // Top N below 1 means 100.
  settings_.TopNPerMinute = 0;
  clock_.Advance(1min);
  rec->record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m' AND ip = '10.4.0.1'"), 1);
}

TEST_F(RecordersTest, EmptyTableDoesNothingAndZeroTrafficIsNotAccumulated) {
  auto rec = ipRecorder();
  settings_.TopNPerMinute = 1;
  for (int m = 0; m < 6; ++m) {
    clock_.Advance(1min);
    rec->record();  // no traffic: the five-minute check waits too
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);

  traffic(IP(10, 1, 0, 1), 1000);
  traffic(IP(10, 1, 0, 2), 500);
  // An address seen only with packets of no octets.
  std::vector<ipfix::Flow> empty = {Inbound(0, IP(10, 1, 0, 3), 5, 0)};
  tracker_.RecordFlows(empty);
  rec->record();  // the first cycle with traffic, past five minutes
  EXPECT_EQ(ipRows("1m"), 1);
  EXPECT_EQ(ipRows("5m"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.3'"), 0);

  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  acc.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 2);
}

TEST_F(RecordersTest, PeakRateIsTheSampleOverItsRealSpan) {
  std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 1, 0, 1), 1000, 1'500'000),
                                    Outbound(IP(10, 1, 0, 1), 0, 10, 30'000)};
  tracker_.RecordFlows(flows);
  clock_.Advance(15s);
  tracker_.Rotate();  // a window that closed 15 s after it began
  ASSERT_DOUBLE_EQ(tracker_.GetSnapshot(0).WindowSeconds, 15);
  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  acc.record();
  const auto rows = bw.QueryByIP("10.1.0.1", "5m", clock_.Now() - 1h, clock_.Now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 5, 0));
  EXPECT_EQ(rows[0].InOctets, 1'500'000u);
  EXPECT_EQ(rows[0].PeakInBps, 800'000u);  // 12,000,000 bits over 15 s
  EXPECT_EQ(rows[0].PeakOutBps, 16'000u);

  EXPECT_EQ(PeakBitsPerSecond(1'500'000, 20), 600'000u);
  EXPECT_EQ(PeakBitsPerSecond(7, 3), 18u);  // cut, not rounded
  EXPECT_EQ(PeakBitsPerSecond(1000, 0), 0u);
  EXPECT_EQ(PeakBitsPerSecond(UINT64_MAX, 1), UINT64_MAX);
}

TEST_F(RecordersTest, SteadyRateGivesTheSamePeakAndPercentile) {
  // A sender at a steady 8 Mbit/s (1,000,000 octets a second) to one
  // address for half an hour, the tracker rotating every 10 s and the
  // accountant recording every five minutes.
  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  const base::Time start = clock_.Now();
  for (int tick = 0; tick < 6; ++tick) {
    for (int w = 0; w < 30; ++w) {
      tracker_.Rotate();
      traffic(IP(10, 1, 0, 8), 10'000'000);
      clock_.Advance(10s);
    }
    acc.record();
  }
  const auto rows = bw.QueryByIP("10.1.0.8", "5m", start - 1h, clock_.Now());
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_EQ(r.PeakInBps, 8'000'000u);
  const auto summaries = bw.ListIPSummaries(start - 1h, clock_.Now(), 10);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].PeakInBps, 8'000'000u);
  EXPECT_EQ(bw.ComputeP95("10.1.0.8", start - 1h, clock_.Now()), std::make_pair(uint64_t{8'000'000}, uint64_t{0}));
}

TEST_F(RecordersTest, HugeRetentionKeepsRows) {
  const base::Time old = clock_.Now() - 2 * 365 * 24h;
  storage::IPTrafficRecord r;
  r.IP = "10.1.0.1";
  r.IPSort = "010.001.000.001";
  r.InOctets = 100;
  std::vector<storage::IPTrafficRecord> rows;
  for (const char* res : {"1m", "5m", "1h", "1d"}) {
    r.Resolution = res;
    r.Timestamp = storage::WindowStart(old, 24h);
    rows.push_back(r);
  }
  ipHistory_.SaveBatch(rows);
  auto rec = ipRecorder();

  settings_.Retention1m = 1'000'000'000;
  settings_.Retention5m = settings_.Retention1h = settings_.Retention1d = 1'000'000'000;
  rec->rollUp();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 4);

  // The defaults roll the rows up and expire them.
  settings_ = config::IPHistoryConfig{};
  rec->rollUp();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);

  EXPECT_EQ(RetentionDays(1'000'000'000), RetentionDays(kMaxRetentionDays));
  EXPECT_EQ(RetentionDays(-5), base::Duration::zero());
  EXPECT_EQ(RetentionHours(INT64_MAX), std::chrono::hours(kMaxRetentionHours));
}

TEST_F(RecordersTest, WholeEdgeRowEachMinute) {
  std::vector<ipfix::Flow> flows = {Inbound(IP(192, 0, 2, 1), IP(10, 1, 0, 1), 10, 6000),
                                    Outbound(IP(10, 1, 0, 1), IP(192, 0, 2, 1), 4, 400)};
  tracker_.RecordFlows(flows);
  storage::TrafficHistoryStore store(db_, clock_);
  Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock_);
  TrafficHistoryRecorder rec(store, tracker_, &engine, logging::Logger::Nop(), clock_);
  rec.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history WHERE resolution = '1m' AND in_packets = 10 AND "
                  "in_octets = 6000 AND out_packets = 4 AND out_octets = 400 AND flows = 2 AND active_attacks = 0"),
            1);
  TrafficHistoryRecorder noEngine(store, tracker_, nullptr, logging::Logger::Nop(), clock_);
  clock_.Advance(1min);
  noEngine.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 2);

  // Start and Stop write nothing of their own.
  rec.Start();
  rec.Stop();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 2);
}

}  // namespace
}  // namespace torvane::recorders
