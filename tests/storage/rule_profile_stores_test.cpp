// Rule, service-profile, signature, observation and baseline stores against
// a real SQLite file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../support/storage_tz.h"
#include "../support/temp_dir.h"
#include "base/clock.h"
#include "storage/baselines_db.h"
#include "storage/database.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::storage {
namespace {

using namespace std::chrono_literals;
using base::FromCivilUTC;

using testing::ScopedTZ;

class StoresTest : public ::testing::Test {
 protected:
  StoresTest() : db_(dir_.file("torvane.db")), clock_(FromCivilUTC(2026, 3, 10, 12, 0, 0)) {}

  models::Rule rule(std::string id, int64_t priority, base::Time created) {
    models::Rule r;
    r.ID = std::move(id);
    r.Name = "rule " + r.ID;
    r.Action = models::RuleActionBlock;
    r.SourceCIDR = "198.51.100.0/24";
    r.DestIP = "10.0.0.1";
    r.Protocol = "udp";
    r.DestPort = 53;
    r.Direction = models::RuleDirectionInbound;
    r.ThresholdPPS = 1000;
    r.ThresholdBPS = 8'000'000;
    r.Priority = priority;
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = created;
    return r;
  }

  testing::TempDir dir_;
  Database db_;
  base::ManualClock clock_;
};

TEST_F(StoresTest, RulesRoundTripOrderAndUpdateKeepsTotals) {
  RuleDBStore store(db_);
  base::Time t = clock_.Now();
  EXPECT_FALSE(store.Get("nope").has_value());

  auto a = rule("a", 10, t);
  a.ExpiresAt = t + 24h + 250ms;
  a.TotalMatches = 7;
  a.TotalPackets = 70;
  a.TotalOctets = 7000;
  a.LastMatchAt = t - 1min;
  store.Save(a);
  EXPECT_EQ(store.Get("a"), a);
  try {
    store.Save(a);
    FAIL() << "a second save of one id must fail";
  } catch (const DBError& e) {
    EXPECT_TRUE(e.IsConstraint()) << e.what();
  }

  store.Save(rule("b", 10, t + 1s));  // same priority, newer
  store.Save(rule("c", 50, t - 1h));  // higher priority
  store.Save(rule("d", -1, t + 1h));
  std::vector<std::string> order;
  for (const auto& r : store.List()) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));

  auto edited = a;
  edited.Name = "renamed";
  edited.Enabled = false;
  edited.ExpiresAt.reset();
  edited.CreatedAt = t + 5h;  // not written by Update
  edited.UpdatedAt = t + 2h;
  edited.TotalMatches = 0;  // nor the totals
  store.Update(edited);
  auto got = store.Get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_FALSE(got->Enabled);
  EXPECT_FALSE(got->ExpiresAt.has_value());
  EXPECT_EQ(got->UpdatedAt, t + 2h);
  EXPECT_EQ(got->CreatedAt, t);
  EXPECT_EQ(got->TotalMatches, 7);
  EXPECT_EQ(got->LastMatchAt, t - 1min);

  auto ghost = rule("ghost", 0, t);
  store.Update(ghost);  // unknown id: nothing happens
  EXPECT_FALSE(store.Get("ghost").has_value());
  store.Delete("ghost");
  store.Delete("a");
  EXPECT_FALSE(store.Get("a").has_value());
}

TEST_F(StoresTest, ProfileUpsertKeepsIdentityAndClearsMissingOverrides) {
  ServiceProfileDBStore store(db_, clock_);
  base::Time t = clock_.Now();
  EXPECT_FALSE(store.GetByIP("10.0.0.1").has_value());
  EXPECT_FALSE(store.Get("p1").has_value());

  models::ServiceProfile p;
  p.ID = "p1";
  p.IP = "10.0.0.1";
  p.ServiceType = models::ServiceTypeDNS;
  p.BaselineAlpha = 0.2;
  p.MinBaselineSamples = 30;
  p.PacketRateZ = 4.5;
  p.MinPacketRate = 0;  // present although zero
  p.Description = "resolver";
  p.Source = "manual";
  p.ExpiresAt = t + 48h;
  p.SignatureName = "dns-server";
  p.CreatedAt = p.UpdatedAt = t;
  store.Save(p);
  EXPECT_EQ(store.GetByIP("10.0.0.1"), p);

  models::ServiceProfile q;
  q.ID = "p2";  // ignored: the address already has a row
  q.IP = "10.0.0.1";
  q.ServiceType = models::ServiceTypeWeb;
  q.MinPacketRate = 5000;
  q.Source = "signature";
  q.CreatedAt = t + 1h;
  q.UpdatedAt = t + 1h;
  store.Save(q);
  auto got = store.GetByIP("10.0.0.1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "p1");
  EXPECT_EQ(got->CreatedAt, t);
  EXPECT_EQ(got->UpdatedAt, t + 1h);
  EXPECT_EQ(got->ServiceType, "web");
  EXPECT_FALSE(got->BaselineAlpha.has_value());
  EXPECT_FALSE(got->MinBaselineSamples.has_value());
  EXPECT_FALSE(got->PacketRateZ.has_value());
  EXPECT_EQ(got->MinPacketRate, 5000u);
  EXPECT_FALSE(got->ExpiresAt.has_value());
  EXPECT_EQ(got->SignatureName, "");
  EXPECT_EQ(store.Count(), 1);
  EXPECT_EQ(store.Get("p1"), got);
  EXPECT_FALSE(store.Get("p2").has_value());

  // A new address under an id that exists fails.
  models::ServiceProfile clash = q;
  clash.ID = "p1";
  clash.IP = "10.0.0.2";
  EXPECT_THROW(store.Save(clash), DBError);

  models::ServiceProfile net = q;
  net.ID = "p3";
  net.IP = "10.0.1.0/24";
  store.Save(net);
  models::ServiceProfile dns = q;
  dns.ID = "p4";
  dns.IP = "10.0.0.0";
  dns.ServiceType = "dns";
  store.Save(dns);
  std::vector<std::string> ips;
  for (const auto& x : store.List()) ips.push_back(x.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.0", "10.0.0.1", "10.0.1.0/24"}));
  ASSERT_EQ(store.ListByServiceType("dns").size(), 1u);
  EXPECT_EQ(store.ListByServiceType("web").size(), 2u);
  store.Delete("p3");
  EXPECT_EQ(store.Count(), 2);
}

TEST_F(StoresTest, DeleteExpiredHoldsOnANonUTCHost) {
  // Eastern Australia is ahead of UTC: local wall-clock texts would look
  // ten hours later and keep expired profiles.
  ScopedTZ tz("Australia/Brisbane");
  ServiceProfileDBStore store(db_, clock_);
  base::Time now = clock_.Now();
  struct Case {
    const char* ip;
    std::optional<base::Duration> expiresIn;
    bool kept;
  } cases[] = {{"10.0.0.1", -1h, false},
               {"10.0.0.2", -1s, false},
               {"10.0.0.3", 1h, true},
               {"10.0.0.4", 9h, true},
               {"10.0.0.5", std::nullopt, true}};
  int id = 0;
  for (const auto& c : cases) {
    models::ServiceProfile p;
    p.ID = "p" + std::to_string(++id);
    p.IP = c.ip;
    p.ServiceType = "generic";
    if (c.expiresIn) p.ExpiresAt = now + *c.expiresIn;
    p.CreatedAt = p.UpdatedAt = now;
    store.Save(p);
  }
  EXPECT_EQ(store.DeleteExpired(), 2);
  for (const auto& c : cases) {
    EXPECT_EQ(store.GetByIP(c.ip).has_value(), c.kept) << c.ip;
  }
  EXPECT_EQ(store.GetByIP("10.0.0.3")->ExpiresAt, now + 1h);
  EXPECT_EQ(store.DeleteExpired(), 0);
}

TEST_F(StoresTest, SignatureUpsertKeepsIdCountAndCreation) {
  TrafficSignatureDBStore store(db_, clock_);
  base::Time t = clock_.Now();
  models::TrafficSignatureRecord s{"s1", "minecraft", "game", R"({"ports":[25565]})", "ai", 0.8, 0, t, t};
  store.Save(s);
  store.IncrementMatchCount("s1");
  store.IncrementMatchCount("s1");
  store.IncrementMatchCount("unknown");

  clock_.Advance(1h);
  models::TrafficSignatureRecord again{"s9", "minecraft", "game", R"({"ports":[25565,25566]})", "builtin", 0.9,
                                       100,  t + 1h,      t + 1h};
  store.Save(again);
  store.Save({"s2", "dns", "dns", "{}", "builtin", 1, 0, t, t});
  auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "dns");
  const auto& m = list[1];
  EXPECT_EQ(m.ID, "s1");
  EXPECT_EQ(m.MatchCount, 2);
  EXPECT_EQ(m.CreatedAt, t);
  EXPECT_EQ(m.UpdatedAt, t + 1h);
  EXPECT_EQ(m.Config, R"({"ports":[25565,25566]})");
  EXPECT_EQ(m.Source, "builtin");
  EXPECT_DOUBLE_EQ(m.Confidence, 0.9);
  store.Delete("s1");
  EXPECT_EQ(store.List().size(), 1u);
}

TEST_F(StoresTest, ObservationsOnePerSecondNewestFirstAndCleanup) {
  TrafficObservationDBStore store(db_, clock_);
  base::Time t = clock_.Now();
  store.Save({"10.0.0.1", t + 100ms, "web-server", "web", 0.5, "signature", R"({"80":10})"});
  store.Save({"10.0.0.1", t + 900ms, "dns-server", "dns", 0.7, "signature", "{}"});  // same second
  store.Save({"10.0.0.1", t - 2h, "old", "web", 0.5, "signature", "{}"});
  store.Save({"10.0.0.2", t + 1s, "ai", "game", 0.9, "ai", "{}"});

  auto one = store.ListByIP("10.0.0.1", 10);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].SignatureName, "dns-server");  // the later one replaced the first
  EXPECT_EQ(one[0].ObservedAt, t);                // stored to the second
  EXPECT_EQ(one[1].SignatureName, "old");

  EXPECT_TRUE(store.ListRecent(0).empty());
  EXPECT_EQ(store.ListRecent(-1).size(), 3u);
  auto recent = store.ListRecent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].IP, "10.0.0.2");

  store.Cleanup(1h);
  EXPECT_EQ(store.ListRecent(-1).size(), 2u);
}

TEST_F(StoresTest, BaselinesSaveAllIsOneTransaction) {
  BaselineDBStore store(db_);
  base::Time t = clock_.Now();
  BaselineRecord in{"10.0.0.1", 0, 100.5, 20.25, 60, 1e6, 1e4, 60, 12, 3, 60, 512, 64, 60, t};
  BaselineRecord out = in;
  out.Direction = 1;
  out.PacketRateMean = 7;
  out.UpdatedAt = t - 48h;
  store.SaveAll({in, out});
  store.SaveAll({});
  auto all = store.LoadAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0] == in || all[1] == in);

  // One record that fails leaves the stored rows as they were.
  db_.Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON baselines WHEN NEW.ip = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  BaselineRecord changed = in;
  changed.PacketRateMean = 1;
  BaselineRecord bad = in;
  bad.IP = "bad";
  EXPECT_THROW(store.SaveAll({changed, bad}), DBError);
  all = store.LoadAll();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) {
    if (r.Direction == 0) {
      EXPECT_DOUBLE_EQ(r.PacketRateMean, 100.5);
    }
  }

  EXPECT_EQ(store.DeleteOlderThan(t - 24h), 1);
  EXPECT_EQ(store.DeleteOlderThan(t - 24h), 0);
  ASSERT_EQ(store.LoadAll().size(), 1u);
}

}  // namespace
}  // namespace torvane::storage
