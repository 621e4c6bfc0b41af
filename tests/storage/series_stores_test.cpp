// The four time series and the shared roll-up, against a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <numeric>
#include <random>

#include "../support/storage_tz.h"
#include "../support/temp_dir.h"
#include "base/clock.h"
#include "storage/database.h"
#include "storage/downsample.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/rules_db.h"
#include "storage/traffic_history.h"

namespace torvane::storage {
namespace {

using namespace std::chrono_literals;
using base::FromCivilUTC;

using testing::ScopedTZ;

class SeriesTest : public ::testing::Test {
 protected:
  SeriesTest() : db_(dir_.file("torvane.db")), clock_(FromCivilUTC(2026, 3, 10, 12, 7, 30)) {}

  int64_t count(const std::string& sql) {
    return db_.WithConnection([&](SQLite::Database& c) {
      SQLite::Statement st(c, sql);
      st.executeStep();
      return st.getColumn(0).getInt64();
    });
  }

  static IPTrafficRecord ipRow(std::string ip, std::string sort, base::Time ts, const char* res, uint64_t inOctets,
                               std::string cls = "") {
    IPTrafficRecord r;
    r.IP = std::move(ip);
    r.IPSort = std::move(sort);
    r.Timestamp = ts;
    r.Resolution = res;
    r.InOctets = inOctets;
    r.InPackets = inOctets / 10;
    r.OutOctets = inOctets * 2;
    r.TrafficClass = std::move(cls);
    return r;
  }

  testing::TempDir dir_;
  Database db_;
  base::ManualClock clock_;
};

TEST(WindowStartTest, AlignsToWholeWindowsInUTC) {
  struct Case {
    base::Time t;
    base::Duration window;
    base::Time want;
  } cases[] = {
      {FromCivilUTC(2026, 3, 10, 12, 7, 31, 500000000), 5min, FromCivilUTC(2026, 3, 10, 12, 5, 0)},
      {FromCivilUTC(2026, 3, 10, 12, 5, 0), 5min, FromCivilUTC(2026, 3, 10, 12, 5, 0)},
      {FromCivilUTC(2026, 3, 10, 12, 59, 59), 1h, FromCivilUTC(2026, 3, 10, 12, 0, 0)},
      {FromCivilUTC(2026, 3, 10, 23, 59, 59), 24h, FromCivilUTC(2026, 3, 10, 0, 0, 0)},
      // Before the Unix epoch the rounding still goes down.
      {FromCivilUTC(1969, 12, 31, 23, 59, 0), 1h, FromCivilUTC(1969, 12, 31, 23, 0, 0)},
      // Counted from year 1: seven-day windows start on Mondays (0001-01-01 was one).
      {FromCivilUTC(2026, 3, 12, 8, 0, 0), 7 * 24h, FromCivilUTC(2026, 3, 9, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatRFC3339Nano(WindowStart(c.t, c.window)), base::FormatRFC3339Nano(c.want));
  }
  EXPECT_EQ(DownsampleCutoff(FromCivilUTC(2026, 3, 10, 12, 7, 30), 24h, 5min), FromCivilUTC(2026, 3, 9, 12, 5, 0));
}

TEST_F(SeriesTest, PerIPDownsampleSumsAWholeWindowAndKeepsItsFirstRowsLabels) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time w = FromCivilUTC(2026, 3, 8, 12, 0, 0);
  std::vector<IPTrafficRecord> rows;
  uint64_t octets[] = {10, 20, 30, 40, 51};
  for (int i = 0; i < 5; ++i) {
    rows.push_back(
        ipRow("10.0.0.1", "010.000.000.001", w + std::chrono::minutes(i), "1m", octets[i], i == 0 ? "web" : "dns"));
  }
  rows.push_back(ipRow("10.0.0.2", "010.000.000.002", w + 1min, "1m", 7));
  // The recorder's own row for the minutes 10.0.0.2 was not a minute row.
  rows.push_back(ipRow("10.0.0.2", "010.000.000.002", w, "5m", 100));
  store.SaveBatch(rows);

  store.Downsample("1m", "5m", 5min, 24h);

  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m'"), 0);
  auto out = store.QueryByIP("10.0.0.1", "5m", w - 1h, w + 1h, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp, w);
  EXPECT_EQ(out[0].InOctets, 151u);  // the window's traffic
  EXPECT_EQ(out[0].OutOctets, 302u);
  EXPECT_EQ(out[0].InPackets, 15u);
  EXPECT_EQ(out[0].IPSort, "010.000.000.001");
  EXPECT_EQ(out[0].TrafficClass, "web");
  out = store.QueryByIP("10.0.0.2", "5m", w - 1h, w + 1h, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].InOctets, 107u);  // its minute row and its own five-minute row
}

TEST_F(SeriesTest, AWindowThatStraddlesTheCutoffWaitsUntilItIsWhole) {
  IPTrafficHistoryStore store(db_, clock_);
  RuleHitStatsDBStore hits(db_, clock_);
  // now - age = 12:07:30 of the day before: the 12:05 window is still open.
  base::Time w = FromCivilUTC(2026, 3, 9, 12, 5, 0);
  std::vector<IPTrafficRecord> rows;
  std::vector<RuleHitRecord> hitRows;
  for (int m : {0, 1, 3}) {
    rows.push_back(ipRow("10.0.0.1", "010.000.000.001", w + std::chrono::minutes(m), "1m", 10 * (m + 1)));
    hitRows.push_back({"r1", w + std::chrono::minutes(m), "1m", 2, 20, 2000});
  }
  store.SaveBatch(rows);
  hits.SaveBatch(hitRows);

  store.Downsample("1m", "5m", 5min, 24h);
  hits.Downsample("1m", "5m", 5min, 24h);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_hit_stats WHERE resolution = '1m'"), 3);

  clock_.Advance(5min);
  store.Downsample("1m", "5m", 5min, 24h);
  hits.Downsample("1m", "5m", 5min, 24h);
  auto out = store.QueryByIP("10.0.0.1", "5m", w, w, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].InOctets, 10u + 20u + 40u);
  auto sums = hits.QueryByRule("r1", "5m", w, w);
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].MatchCount, 6);  // nothing of the window's first part was lost
  EXPECT_EQ(sums[0].MatchedOctets, 6000u);
}

TEST_F(SeriesTest, DownsampleThatCannotWriteDeletesNothing) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time w = FromCivilUTC(2026, 3, 1, 0, 0, 0);
  store.SaveBatch(
      {ipRow("10.0.0.1", "010.000.000.001", w, "1m", 1), ipRow("10.0.0.1", "010.000.000.001", w + 1min, "1m", 2)});
  db_.Exec(
      "CREATE TRIGGER refuse_5m BEFORE INSERT ON ip_traffic_history WHEN NEW.resolution = '5m' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(store.Downsample("1m", "5m", 5min, 24h), DBError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m'"), 2);

  db_.Exec("DROP TRIGGER refuse_5m");
  store.Downsample("1m", "5m", 5min, 24h);  // a later run rolls them up
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '1m'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE resolution = '5m'"), 1);
}

TEST_F(SeriesTest, WholeEdgeKeepsTheHighestActiveAttacksAndDailyWindowsStartAtUTCMidnight) {
  ScopedTZ tz("Asia/Tokyo");
  TrafficHistoryStore store(db_, clock_);
  base::Time day = FromCivilUTC(2026, 1, 5, 0, 0, 0);
  struct Row {
    base::Time ts;
    uint64_t in;
    int64_t attacks;
  } rows[] = {{day + 1h, 100, 1},
              {day + 23h + 30min, 201, 4},
              {day + 12h, 300, 2},
              // Same day in Tokyo, but the next day in UTC.
              {day + 24h + 30min, 999, 0}};
  for (const auto& r : rows) {
    TrafficHistoryRecord rec{r.ts, "1h", r.in, r.in * 10, 5, 50, 3, r.attacks};
    store.Save(rec);
  }
  // Equal rows may coexist: the table has no key.
  store.Save({day + 1h, "5m", 1, 1, 1, 1, 1, 0});
  store.Save({day + 1h, "5m", 1, 1, 1, 1, 1, 0});
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history WHERE resolution = '5m'"), 2);

  clock_.Set(FromCivilUTC(2026, 6, 1, 0, 0, 0));
  store.Downsample("1h", "1d", 24h, 90 * 24h);

  auto got = db_.WithConnection([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "SELECT timestamp, in_packets, in_octets, flows, active_attacks FROM "
                         "traffic_history WHERE resolution = '1d' ORDER BY timestamp");
    std::vector<std::tuple<base::Time, int64_t, int64_t, int64_t, int64_t>> out;
    while (st.executeStep()) {
      out.emplace_back(ReadTime(st.getColumn(0)), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                       st.getColumn(3).getInt64(), st.getColumn(4).getInt64());
    }
    return out;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), day);
  EXPECT_EQ(std::get<1>(got[0]), 100 + 201 + 300);
  EXPECT_EQ(std::get<2>(got[0]), 1000 + 2010 + 3000);
  EXPECT_EQ(std::get<3>(got[0]), 9);
  EXPECT_EQ(std::get<4>(got[0]), 4);  // highest, not the sum
  EXPECT_EQ(std::get<0>(got[1]), day + 24h);
  EXPECT_EQ(std::get<1>(got[1]), 999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_history WHERE resolution = '1h'"), 0);
}

TEST_F(SeriesTest, SaveBatchIsAllOrNothingAndReplacesByKey) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time t = FromCivilUTC(2026, 3, 10, 12, 0, 0);
  store.SaveBatch({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);

  // The engine refuses this one row.
  db_.Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON ip_traffic_history WHEN NEW.ip = '10.0.0.3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto bad = ipRow("10.0.0.3", "010.000.000.003", t, "1m", 1);
  EXPECT_THROW(store.SaveBatch({ipRow("10.0.0.1", "010.000.000.001", t, "1m", 1), bad,
                                ipRow("10.0.0.2", "010.000.000.002", t, "1m", 1)}),
               base::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history"), 0);
  db_.Exec("DROP TRIGGER refuse_bad");

  store.SaveBatch({ipRow("10.0.0.1", "010.000.000.001", t, "1m", 1)});
  store.SaveBatch({ipRow("10.0.0.1", "010.000.000.001", t, "1m", 2)});
  auto rows = store.QueryByIP("10.0.0.1", "1m", t, t, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].InOctets, 2u);
}

TEST_F(SeriesTest, RangeQueriesByAddressAndSortText) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time t = FromCivilUTC(2026, 3, 10, 11, 0, 0);
  std::vector<IPTrafficRecord> rows;
  for (int m = 0; m < 5; ++m)
    rows.push_back(ipRow("10.0.0.1", "010.000.000.001", t + std::chrono::minutes(m), "1m", m));
  rows.push_back(ipRow("10.255.255.255", "010.255.255.255", t + 90s, "1m", 1));
  rows.push_back(ipRow("9.255.255.255", "009.255.255.255", t, "1m", 1));
  rows.push_back(ipRow("11.0.0.0", "011.000.000.000", t, "1m", 1));
  rows.push_back(ipRow("10a::1", "010a:0000:0000:0000:0000:0000:0000:0001", t, "1m", 1));
  rows.push_back(ipRow("10.0.0.1", "010.000.000.001", t, "5m", 1));
  store.SaveBatch(rows);

  EXPECT_EQ(store.QueryByIP("10.0.0.1", "1m", t, t + 1h, 0).size(), 5u);
  auto two = store.QueryByIP("10.0.0.1", "1m", t, t + 1h, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Timestamp, t);                                                  // oldest first
  EXPECT_EQ(store.QueryByIP("10.0.0.1", "1m", t + 1min, t + 3min, 0).size(), 3u);  // bounds included

  auto cidr = store.QueryByCIDR("010.000.000.000", "010.255.255.255", "1m", t, t + 1h, 0);
  std::vector<std::string> ips;
  for (const auto& r : cidr) ips.push_back(r.IP);
  EXPECT_EQ(ips,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.255.255.255", "10.0.0.1", "10.0.0.1", "10.0.0.1"}));
}

TEST_F(SeriesTest, TopConsumersRankByDirection) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time t = FromCivilUTC(2026, 3, 10, 11, 0, 0);
  auto row = [&](const char* ip, base::Time ts, uint64_t in, uint64_t out) {
    IPTrafficRecord r = ipRow(ip, ip, ts, "1m", in, "web");
    r.OutOctets = out;
    return r;
  };
  store.SaveBatch({row("a", t, 100, 0), row("a", t + 1min, 100, 0),  // in 200, out 0
                   row("b", t, 10, 500),                             // in 10, out 500
                   row("c", t + 2min, 150, 100),                     // in 150, out 100
                   row("d", t - 1h, 9999, 9999)});                   // outside the period
  struct Case {
    const char* direction;
    std::vector<std::string> want;
  } cases[] = {{"inbound", {"a", "c", "b"}},
               {"outbound", {"b", "c", "a"}},
               {"both", {"b", "c", "a"}},
               {"sideways", {"b", "c", "a"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    auto top = store.TopConsumers("1m", t, t + 1h, 10, c.direction);
    std::vector<std::string> got;
    for (const auto& r : top) got.push_back(r.IP);
    EXPECT_EQ(got, c.want);
  }
  auto top = store.TopConsumers("1m", t, t + 1h, 1, "inbound");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].InOctets, 200u);
  EXPECT_EQ(top[0].Timestamp, t + 1min);  // the address's latest row
  EXPECT_EQ(top[0].Resolution, "1m");
  EXPECT_EQ(top[0].TrafficClass, "");
  EXPECT_TRUE(store.TopConsumers("1m", t, t + 1h, 0, "inbound").empty());
}

TEST_F(SeriesTest, CleanupKeepsEachResolutionForItsSpan) {
  IPTrafficHistoryStore store(db_, clock_);
  base::Time now = clock_.Now();
  struct Case {
    const char* res;
    base::Duration keep;
  } cases[] = {{"1m", 24h}, {"5m", 7 * 24h}, {"1h", 90 * 24h}, {"1d", 365 * 24h}};
  std::vector<IPTrafficRecord> rows;
  for (const auto& c : cases) {
    rows.push_back(ipRow("old", "old", now - c.keep - 1s, c.res, 1));
    rows.push_back(ipRow("new", "new", now - c.keep + 1s, c.res, 1));
  }
  store.SaveBatch(rows);
  store.Cleanup(24, 7, 90, 365);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = 'old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = 'new'"), 4);

  // Retentions too large for a duration keep rows (for a century) rather
  // than overflowing into a cutoff that deletes them all.
  store.Cleanup(std::numeric_limits<int64_t>::max(), 4294967297, std::numeric_limits<int64_t>::max() / 24,
                std::numeric_limits<int64_t>::min());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = 'new'"), 3);  // "1d" kept 0 days
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_traffic_history WHERE ip = 'new' AND resolution = '1d'"), 0);

  IPBandwidthDBStore bw(db_, clock_);
  bw.Save({"old", now - 7 * 24h - 1s, "5m"});
  bw.Save({"new", now - 7 * 24h + 1s, "5m"});
  bw.Save({"old", now - 365 * 24h - 1s, "1d"});
  bw.Cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth WHERE ip = 'old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bandwidth WHERE ip = 'new'"), 1);
}

// ---- bandwidth ------------------------------------------------------------

TEST_F(SeriesTest, P95TakesInboundAndOutboundEachOnItsOwn) {
  IPBandwidthDBStore store(db_, clock_);
  base::Time t0 = FromCivilUTC(2026, 3, 9, 0, 0, 0);
  EXPECT_EQ(store.ComputeP95("10.0.0.9", t0, t0 + 48h), std::make_pair(uint64_t{0}, uint64_t{0}));

  struct Case {
    int n;
    int index;  // ceil(0.95 n) - 1
  } cases[] = {{1, 0}, {2, 1}, {20, 18}, {100, 94}, {288, 273}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string ip = "10.1.0." + std::to_string(c.n);
    // Inbound row i carries (i+1)*300 octets (a rate of 8*(i+1) bit/s);
    // outbound runs the other way so the two maxima sit in different rows.
    // The peaks run against both: the percentile is of the averages.
    std::vector<int> order(c.n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (int k = 0; k < c.n; ++k) {
      int i = order[k];
      IPBandwidthRecord r{ip, t0 + std::chrono::minutes(5 * k), "5m"};
      r.InOctets = static_cast<uint64_t>(i + 1) * 300;
      r.OutOctets = static_cast<uint64_t>(c.n - i) * 600;
      r.PeakInBps = static_cast<uint64_t>(c.n - i) * 1000;
      r.PeakOutBps = static_cast<uint64_t>(i + 1) * 1000;
      store.Save(r);
    }
    // An hourly row never counts.
    IPBandwidthRecord hourly{ip, t0, "1h", 1'000'000'000, 1'000'000'000, 0, 0, 1'000'000'000, 1'000'000'000};
    store.Save(hourly);
    auto [in, out] = store.ComputeP95(ip, t0, t0 + 48h);
    EXPECT_EQ(in, 8u * (c.index + 1));
    EXPECT_EQ(out, 16u * (c.index + 1));
  }

  IPBandwidthRecord one{"10.2.0.1", t0, "5m", 300, 0};
  store.Save(one);
  EXPECT_EQ(store.ComputeP95("10.2.0.1", t0, t0), std::make_pair(uint64_t{8}, uint64_t{0}));
  IPBandwidthRecord small{"10.2.0.2", t0, "5m", 37, 0};  // 296/300 rounds down to 0
  store.Save(small);
  EXPECT_EQ(store.ComputeP95("10.2.0.2", t0, t0).first, 0u);
}

TEST_F(SeriesTest, SummariesCountFiveMinuteRowsOnlyBiggestFirstWithDefaultLimit) {
  IPBandwidthDBStore store(db_, clock_);
  base::Time t0 = FromCivilUTC(2026, 3, 10, 0, 0, 0);
  for (int i = 0; i < 120; ++i) {
    IPBandwidthRecord r{"10.3.0." + std::to_string(i), t0, "5m", static_cast<uint64_t>(i) * 10, 1, 2, 3,
                        static_cast<uint64_t>(i),      7};
    store.Save(r);
  }
  IPBandwidthRecord second{"10.3.0.5", t0 + 5min, "5m", 5000, 1, 2, 3, 999, 1};
  store.Save(second);
  IPBandwidthRecord hourly{"10.3.0.1", t0, "1h", 1'000'000, 1, 1, 1, 1, 1};
  store.Save(hourly);

  auto all = store.ListIPSummaries(t0, t0 + 1h, 0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0].IP, "10.3.0.5");
  EXPECT_EQ(all[0].TotalInOctets, 5050u);
  EXPECT_EQ(all[0].TotalOutOctets, 2u);
  EXPECT_EQ(all[0].TotalOutPackets, 6u);
  EXPECT_EQ(all[0].PeakInBps, 999u);
  EXPECT_EQ(all[0].PeakOutBps, 7u);
  EXPECT_EQ(all[1].IP, "10.3.0.119");
  EXPECT_EQ(store.ListIPSummaries(t0, t0 + 1h, 3).size(), 3u);
  for (const auto& s : all) EXPECT_NE(s.TotalInOctets, 1'000'010u);  // hourly row left out
}

TEST_F(SeriesTest, BandwidthDownsampleSumsVolumesAndKeepsPeaks) {
  IPBandwidthDBStore store(db_, clock_);
  base::Time hour = FromCivilUTC(2026, 3, 1, 10, 0, 0);
  uint64_t total = 0;
  for (int i = 0; i < 12; ++i) {
    IPBandwidthRecord r{"10.0.0.1", hour + std::chrono::minutes(5 * i), "5m"};
    r.InOctets = 1000 + static_cast<uint64_t>(i);
    r.OutOctets = 10;
    r.InPackets = 12;
    r.PeakInBps = i == 7 ? 90000 : 100;
    r.PeakOutBps = static_cast<uint64_t>(i);
    total += r.InOctets;
    store.Save(r);
  }
  store.Downsample("5m", "1h", 1h, 7 * 24h);
  EXPECT_TRUE(store.QueryByIP("10.0.0.1", "5m", hour, hour + 1h).empty());
  auto rows = store.QueryByIP("10.0.0.1", "1h", hour, hour);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].InOctets, total);  // the hour's traffic
  EXPECT_EQ(rows[0].OutOctets, 120u);
  EXPECT_EQ(rows[0].InPackets, 144u);
  EXPECT_EQ(rows[0].PeakInBps, 90000u);
  EXPECT_EQ(rows[0].PeakOutBps, 11u);
}

// ---- rule hits ------------------------------------------------------------

TEST_F(SeriesTest, RuleHitsSumWhenRolledUpAndTotalsAdvance) {
  RuleHitStatsDBStore store(db_, clock_);
  RuleDBStore rules(db_);
  models::Rule rule;
  rule.ID = "r1";
  rule.Name = "block udp";
  rule.CreatedAt = rule.UpdatedAt = clock_.Now();
  rule.TotalMatches = 5;
  rules.Save(rule);

  base::Time w = FromCivilUTC(2026, 3, 8, 9, 0, 0);
  std::vector<RuleHitRecord> batch;
  for (int m = 0; m < 5; ++m) {
    batch.push_back({"r1", w + std::chrono::minutes(m), "1m", m + 1, 10, 1000});
  }
  batch.push_back({"r2", w, "1m", 4, 1, 1});
  store.SaveBatch(batch);
  store.Downsample("1m", "5m", 5min, 24h);
  auto r1 = store.QueryByRule("r1", "5m", w, w + 1h);
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].MatchCount, 15);
  EXPECT_EQ(r1[0].MatchedPackets, 50u);
  EXPECT_EQ(r1[0].MatchedOctets, 5000u);
  EXPECT_EQ(store.QueryByRule("r2", "5m", w, w + 1h).at(0).MatchCount, 4);
  EXPECT_TRUE(store.QueryByRule("r1", "1m", w, w + 1h).empty());

  base::Time last = FromCivilUTC(2026, 3, 10, 12, 0, 1);
  store.UpdateCumulative("r1", 3, 30, 3000, last);
  store.UpdateCumulative("r1", 2, 20, 2000, last + 1min);
  store.UpdateCumulative("missing", 1, 1, 1, last);  // no error, no effect
  auto got = rules.Get("r1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TotalMatches, 10);
  EXPECT_EQ(got->TotalPackets, 50u);
  EXPECT_EQ(got->TotalOctets, 5000u);
  EXPECT_EQ(got->LastMatchAt, last + 1min);

  // A total left NULL by an older layout starts from 0 instead of staying NULL.
  db_.Exec("UPDATE rules SET total_matches = NULL WHERE id = 'r1'");
  store.UpdateCumulative("r1", 4, 0, 0, last);
  EXPECT_EQ(rules.Get("r1")->TotalMatches, 4);
}

TEST_F(SeriesTest, RuleHitBatchRollsBackOnFailure) {
  RuleHitStatsDBStore store(db_, clock_);
  base::Time t = clock_.Now();
  // The engine refuses the second row.
  db_.Exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON rule_hit_stats WHEN NEW.matched_packets = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store.SaveBatch({{"r1", t, "1m", 1, 1, 1}, {"r1", t + 1min, "1m", 1, 2, 1}}), base::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_hit_stats"), 0);
}

}  // namespace
}  // namespace torvane::storage
