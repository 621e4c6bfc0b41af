// The traffic-history, per-IP and bandwidth recorders on a real flow
// tracker and real stores on a SQLite file, driven by a manual clock: flows
// go into the tracker's window and the window closes every ten seconds, as
// in a running node.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "detection/engine.h"
#include "detection/rules.h"
#include "../detection/flows.h"
#include "ipfix/tracker.h"
#include "recorders/bandwidth_accounting.h"
#include "recorders/history.h"
#include "recorders/ip_history_recorder.h"
#include "recorders/period_volumes.h"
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

  // Closes the tracker's window `length` after it began.
  void closeWindow(base::Duration length = 10s) {
    clock_.Advance(length);
    tracker_.Rotate();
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
  protect("10.9.0.0/24");
  protect("10.1.0.140");  // a bare address contains nothing here
  auto rec = ipRecorder();
  closeWindow(30s);  // 12:08:00
  // Each window: 147 addresses in 10.1.0.0/16, the busiest first, and 3
  // quiet ones in a protected prefix.
  const auto minute = [&] {
    for (int w = 0; w < 6; ++w) {
      for (uint32_t i = 0; i < 147; ++i) traffic(IP(10, 1, i / 200, i % 200 + 1), 1'000'000 - i * 1000);
      for (uint32_t i = 1; i <= 3; ++i) traffic(IP(10, 9, 0, i), 10);
      closeWindow();
    }
  };

  minute();
  rec->record();  // 12:09: the minute 12:08 ended
  EXPECT_EQ(ipRows("1m"), 103);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip LIKE '10.9.0.%'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.1' AND traffic_class = 'Web'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.1' AND ip_sort = '010.001.000.001'"), 1);
  auto rows = ipHistory_.QueryByIP("10.1.0.1", "1m", clock_.Now() - 1h, clock_.Now(), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 8, 0));
  EXPECT_EQ(rows[0].InOctets, 6u * 1'000'000);  // the minute's six windows
  EXPECT_EQ(rows[0].InFlows, 6u);
  EXPECT_EQ(ipRows("5m"), 0);

  // The other 47 accumulate until their five minutes (12:05 to 12:10) end.
  minute();
  rec->record();  // 12:10
  EXPECT_EQ(ipRows("5m"), 47);
  rows = ipHistory_.QueryByIP("10.1.0.147", "5m", clock_.Now() - 1h, clock_.Now(), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 5, 0));
  EXPECT_EQ(rows[0].InOctets, 12u * (1'000'000 - 146 * 1000));  // two minutes of six windows
  EXPECT_EQ(rows[0].TrafficClass, "");

  // The next five minutes start empty and are written when they end.
  for (int m = 0; m < 4; ++m) {
    minute();
    rec->record();
  }
  EXPECT_EQ(ipRows("5m"), 47);  // 12:14
  minute();
  rec->record();  // 12:15
  EXPECT_EQ(ipRows("5m"), 94);
  rows = ipHistory_.QueryByIP("10.1.0.147", "5m", clock_.Now() - 1h, clock_.Now(), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].InOctets, 30u * (1'000'000 - 146 * 1000));
  EXPECT_EQ(ipRows("1m"), 7 * 103);
}

TEST_F(RecordersTest, WhatIsAlwaysRecorded) {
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
  // One busy address and quiet ones; top N 1.
  traffic(IP(10, 1, 0, 1), 1'000'000);
  traffic(IP(10, 2, 0, 1), 10);  // labelled
  traffic(IP(10, 3, 0, 1), 10);  // attacked
  traffic(IP(10, 4, 0, 1), 10);  // nothing
  closeWindow();                 // 12:08:00, the end of the minute
  rec->record();
  std::vector<std::string> ips;
  for (const char* ip : {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "10.99.0.1"}) {
    if (!ipHistory_.QueryByIP(ip, "1m", clock_.Now() - 1h, clock_.Now() + 1h, 0).empty()) ips.push_back(ip);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.0.1", "10.2.0.1", "10.3.0.1"}));

  // Top N below 1 means 100.
  settings_.TopNPerMinute = 0;
  traffic(IP(10, 1, 0, 1), 1'000'000);
  traffic(IP(10, 4, 0, 1), 10);
  closeWindow(1min);
  rec->record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m' AND ip = '10.4.0.1'"), 1);
}

TEST_F(RecordersTest, EmptyTableDoesNothingAndZeroTrafficIsNotAccumulated) {
  auto rec = ipRecorder();
  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  settings_.TopNPerMinute = 1;
  for (int m = 0; m < 6; ++m) {
    closeWindow(1min);
    rec->record();  // no traffic: no rows
    acc.record();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 0);

  traffic(IP(10, 1, 0, 1), 1000);
  traffic(IP(10, 1, 0, 2), 500);
  // An address seen only with packets of no octets.
  std::vector<ipfix::Flow> empty = {Inbound(0, IP(10, 1, 0, 3), 5, 0)};
  tracker_.RecordFlows(empty);
  closeWindow();  // 12:13:40
  rec->record();  // the minute has not ended: nothing yet
  acc.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 0);

  // 12:15: the minute and its five minutes have ended, without more
  // traffic or windows.
  clock_.Advance(80s);
  rec->record();
  EXPECT_EQ(ipRows("1m"), 1);
  EXPECT_EQ(ipRows("5m"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = '10.1.0.3'"), 0);
  acc.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 2);
  acc.record();  // a five minutes is written once
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 2);
}

TEST_F(RecordersTest, PeakRateIsTheHighestWindowRateOverItsRealSpan) {
  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 1, 0, 1), 1000, 1'500'000),
                                    Outbound(IP(10, 1, 0, 1), 0, 10, 30'000)};
  tracker_.RecordFlows(flows);
  closeWindow(15s);  // a window that closed 15 s after it began
  ASSERT_DOUBLE_EQ(tracker_.GetSnapshot(0).WindowSeconds, 15);
  flows = {Inbound(0, IP(10, 1, 0, 1), 500, 500'000)};
  tracker_.RecordFlows(flows);
  closeWindow();
  acc.record();  // 12:07:55: its five minutes go on
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth"), 0);
  clock_.Advance(125s);  // 12:10:00
  acc.record();
  const auto rows = bw.QueryByIP("10.1.0.1", "5m", clock_.Now() - 1h, clock_.Now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timestamp, base::FromCivilUTC(2026, 3, 10, 12, 5, 0));
  EXPECT_EQ(rows[0].InOctets, 2'000'000u);
  EXPECT_EQ(rows[0].InPackets, 1500u);
  EXPECT_EQ(rows[0].PeakInBps, 800'000u);  // 12,000,000 bits over 15 s, above 400,000 over 10 s
  EXPECT_EQ(rows[0].PeakOutBps, 16'000u);

  EXPECT_EQ(PeakBitsPerSecond(1'500'000, 20), 600'000u);
  EXPECT_EQ(PeakBitsPerSecond(7, 3), 18u);  // cut, not rounded
  EXPECT_EQ(PeakBitsPerSecond(1000, 0), 0u);
  EXPECT_EQ(PeakBitsPerSecond(UINT64_MAX, 1), UINT64_MAX);
}

TEST_F(RecordersTest, ABandwidthRowHoldsItsFiveMinutesTraffic) {
  // Senders (not exported) at a steady 8 Mbit/s and 1,000 packets a second to one address
  // for half an hour, and to a second one for the first two minutes only;
  // the tracker closes a window every 10 s and the accountant records
  // every five minutes.
  storage::IPBandwidthDBStore bw(db_, clock_);
  BandwidthAccountant acc(bw, tracker_, logging::Logger::Nop(), clock_);
  closeWindow(150s);  // 12:10:00
  const base::Time start = clock_.Now();
  for (int tick = 0; tick < 6; ++tick) {
    for (int w = 0; w < 30; ++w) {
      std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 1, 0, 8), 4000, 4'000'000),
                                        Inbound(0, IP(10, 1, 0, 8), 6000, 6'000'000)};
      if (tick == 0 && w < 12) flows.push_back(Inbound(0, IP(10, 1, 0, 9), 10'000, 10'000'000));
      tracker_.RecordFlows(flows);
      closeWindow();
    }
    acc.record();
  }
  const auto rows = bw.QueryByIP("10.1.0.8", "5m", start - 1h, clock_.Now());
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Timestamp, start + std::chrono::minutes(5 * i));
    EXPECT_EQ(rows[i].InOctets, 300'000'000u);  // 1,000,000 octets a second for 300 s
    EXPECT_EQ(rows[i].InPackets, 300'000u);
    EXPECT_EQ(rows[i].PeakInBps, 8'000'000u);
  }
  const auto partial = bw.QueryByIP("10.1.0.9", "5m", start - 1h, clock_.Now());
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].InOctets, 120'000'000u);  // what it carried in its two minutes
  EXPECT_EQ(partial[0].PeakInBps, 8'000'000u);

  const auto summaries = bw.ListIPSummaries(start - 1h, clock_.Now(), 10);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].IP, "10.1.0.8");
  EXPECT_EQ(summaries[0].TotalInOctets, 1'800'000'000u);
  EXPECT_EQ(summaries[0].TotalInPackets, 1'800'000u);
  EXPECT_EQ(summaries[0].PeakInBps, 8'000'000u);
  EXPECT_EQ(summaries[1].TotalInOctets, 120'000'000u);
  EXPECT_EQ(bw.ComputeP95("10.1.0.8", start - 1h, clock_.Now()), std::make_pair(uint64_t{8'000'000}, uint64_t{0}));
  // The average of its five minutes, not its peak.
  EXPECT_EQ(bw.ComputeP95("10.1.0.9", start - 1h, clock_.Now()), std::make_pair(uint64_t{3'200'000}, uint64_t{0}));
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

TEST_F(RecordersTest, WholeEdgeRowHoldsItsMinutesTraffic) {
  storage::TrafficHistoryStore store(db_, clock_);
  Engine engine(config::DetectionConfig{}, logging::Logger::Nop(), clock_);
  TrafficHistoryRecorder rec(store, tracker_, &engine, logging::Logger::Nop(), clock_);
  closeWindow(30s);  // 12:08:00
  for (int w = 0; w < 6; ++w) {
    std::vector<ipfix::Flow> flows = {Inbound(IP(192, 0, 2, 1), IP(10, 1, 0, 1), 10, 6000),
                                      Outbound(IP(10, 1, 0, 1), IP(192, 0, 2, 1), 4, 400)};
    tracker_.RecordFlows(flows);
    closeWindow();
  }
  rec.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history WHERE resolution = '1m' AND in_packets = 60 AND "
                  "in_octets = 36000 AND out_packets = 24 AND out_octets = 2400 AND flows = 12 AND "
                  "active_attacks = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 2);  // and the empty minute 12:07
  rec.record();                                                 // a minute is written once
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 2);

  TrafficHistoryRecorder noEngine(store, tracker_, nullptr, logging::Logger::Nop(), clock_);
  closeWindow(1min);
  noEngine.record();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 3);

  // Start and Stop write nothing of their own.
  rec.Start();
  rec.Stop();
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history"), 3);
}

TEST(PeriodVolumesTest, EveryWindowCountsOnceWhileTheRotatingTaskAndTheRecorderRunAtOnce) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 10, 12, 0, 0));
  ipfix::FlowTracker tracker(10, clock, /*startRotation=*/false);
  auto minutes = std::make_unique<PeriodVolumes>(tracker, 1min, /*perAddress=*/true);
  constexpr int kMinutes = 60;
  std::atomic<int> taken{0};
  std::thread rotating([&] {
    for (int m = 0; m < kMinutes; ++m) {
      for (int w = 0; w < 6; ++w) {
        std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 1, 0, 1), 1, 1000)};
        tracker.RecordFlows(flows);
        clock.Advance(10s);
        tracker.Rotate();
      }
      // Within the periods held open, whatever the scheduling.
      while (taken.load() < m - 1) std::this_thread::yield();
    }
  });
  uint64_t seen = 0;
  while (taken.load() < kMinutes) {
    for (const PeriodVolume& p : minutes->TakeEnded(clock.Now())) {
      seen += p.Addresses.at(IP(10, 1, 0, 1)).InOctets;
      taken.fetch_add(1);
    }
  }
  rotating.join();
  // A window whose minute was taken while it closed counts in the next.
  for (const PeriodVolume& p : minutes->TakeEnded(clock.Now() + 1h)) seen += p.Addresses.at(IP(10, 1, 0, 1)).InOctets;
  EXPECT_EQ(seen, uint64_t{kMinutes} * 6 * 1000);

  // Gone while windows still close: no call reaches it after.
  std::thread more([&] {
    for (int w = 0; w < 200; ++w) tracker.Rotate();
  });
  minutes.reset();
  more.join();
}

TEST(PeriodVolumesTest, BoundedInPeriodsAndAddresses) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 10, 12, 0, 0));
  ipfix::FlowTrackerLimits limits;
  limits.MaxIPs = 3;
  ipfix::FlowTracker tracker(10, clock, /*startRotation=*/false, limits);
  PeriodVolumes minutes(tracker, 1min, /*perAddress=*/true);
  // Ten minutes that nobody takes, two addresses each, then a third
  // minute's worth of new addresses in the last.
  for (uint32_t m = 0; m < 10; ++m) {
    for (uint32_t i = 0; i < 2; ++i) {
      std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 1, 0, 1 + i + 2 * (m % 2)), 1, 100)};
      tracker.RecordFlows(flows);
    }
    clock.Advance(1min);
    tracker.Rotate();
  }
  std::vector<ipfix::Flow> flows = {Inbound(0, IP(10, 2, 0, 1), 1, 100), Inbound(0, IP(10, 2, 0, 2), 1, 100)};
  tracker.RecordFlows(flows);
  tracker.Rotate();  // into the last minute, which holds two addresses already
  const auto ended = minutes.TakeEnded(clock.Now() + 1h);
  ASSERT_EQ(ended.size(), PeriodVolumes::kMaxOpenPeriods);  // the oldest gave way
  EXPECT_EQ(ended.front().Start, base::FromCivilUTC(2026, 3, 10, 12, 6, 0));
  EXPECT_EQ(ended.back().Addresses.size(), 3u);
  EXPECT_EQ(ended.back().LeftOut, 1u);
  EXPECT_EQ(ended.back().Total.InboundOctets, 400u);  // the totals count it all
}

}  // namespace
}  // namespace torvane::recorders
