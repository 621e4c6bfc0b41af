// Profile resolution and the auto-profiler against a real SQLite file.
#include "detection/service_profiles.h"

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "detection/auto_profiler.h"
#include "detection/traffic_classifier.h"
#include "storage/database.h"
#include "storage/service_profiles_db.h"
#include "storage/traffic_observations_db.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::string text;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) { text += l; });
  }
};

class ProfilesTest : public ::testing::Test {
 protected:
  ProfilesTest()
      : clock_(base::FromCivilUTC(2026, 3, 10, 12, 0, 0)),
        db_(dir_.file("torvane.db")),
        store_(db_, clock_),
        settings_(std::make_shared<config::DetectionConfig>()) {
    settings_->BaselineAlpha = 0.2;
    settings_->MinBaselineSamples = 7;
    settings_->PacketRateZ = 2.5;
    settings_->MinPacketRate = 123;
  }

  models::ServiceProfile profile(const std::string& ip, const std::string& type, const std::string& source = "") {
    models::ServiceProfile p;
    p.ID = "id-" + ip;
    p.IP = ip;
    p.ServiceType = type;
    p.Source = source;
    p.CreatedAt = p.UpdatedAt = clock_.Now();
    return p;
  }
  std::unique_ptr<ServiceProfileCache> cache() {
    return std::make_unique<ServiceProfileCache>(
        store_, [this] { return std::shared_ptr<const config::DetectionConfig>(settings_); }, log_.logger());
  }

  base::ManualClock clock_;
  testing::TempDir dir_;
  storage::Database db_;
  storage::ServiceProfileDBStore store_;
  std::shared_ptr<config::DetectionConfig> settings_;
  Captured log_;
};

TEST_F(ProfilesTest, ExactThenLongestPrefix) {
  store_.Save(profile("10.0.0.0/8", "web"));
  store_.Save(profile("10.1.0.0/16", "dns"));
  store_.Save(profile("10.1.2.4", "mail"));
  store_.Save(profile("10.1.2.5/32", "voip"));
  store_.Save(profile("192.0.2.0/24x", "game"));  // no CIDR: takes no part
  auto c = cache();
  struct Case {
    const char* ip;
    const char* type;
  } cases[] = {
      {"10.1.2.3", "dns"},   // /16 over /8
      {"10.2.0.1", "web"},   // only the /8
      {"10.1.2.4", "mail"},  // exact address
      {"10.1.2.5", "voip"},  // /32 is the longest prefix
      {"172.16.0.1", "generic"}, {"192.0.2.1", "generic"}, {"not an address", "generic"},
  };
  for (const auto& k : cases) EXPECT_EQ(c->GetProfileForIP(k.ip).ServiceType, k.type) << k.ip;
  // A plain-address profile applies to that exact text only.
  EXPECT_EQ(ProfileIndex({profile("10.1.2.4", "mail")}).Find("10.1.2.40"), nullptr);
}

TEST_F(ProfilesTest, ThresholdsFromSettingsDefaultsAndOverrides) {
  auto game = profile("10.0.0.1", "game");
  auto tuned = profile("10.0.0.2", "game");
  tuned.PacketRateZ = 8;
  auto odd = profile("10.0.0.3", "custom");
  odd.MinPacketRate = 42;
  for (const auto& p : {game, tuned, odd}) store_.Save(p);
  auto c = cache();
  struct Case {
    const char* ip;
    double alpha;
    int64_t samples;
    double z;
    uint64_t minPPS;
  } cases[] = {
      {"10.9.9.9", 0.2, 7, 2.5, 123},    // no profile: the settings
      {"10.0.0.1", 0.1, 30, 5.0, 5000},  // the game row
      {"10.0.0.2", 0.1, 30, 8.0, 5000},  // with its override
      {"10.0.0.3", 0.2, 7, 2.5, 42},     // no row for the type
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ip);
    const auto r = c->GetProfileForIP(k.ip);
    EXPECT_DOUBLE_EQ(r.BaselineAlpha, k.alpha);
    EXPECT_EQ(r.MinBaselineSamples, k.samples);
    EXPECT_DOUBLE_EQ(r.PacketRateZ, k.z);
    EXPECT_EQ(r.MinPacketRate, k.minPPS);
  }
  // Settings are read at every lookup.
  settings_->PacketRateZ = 9;
  EXPECT_DOUBLE_EQ(c->GetProfileForIP("10.9.9.9").PacketRateZ, 9);
}

TEST_F(ProfilesTest, RefreshPicksUpChangesAndKeepsTheListOnFailure) {
  auto c = cache();
  EXPECT_EQ(c->GetProfileForIP("10.0.0.1").ServiceType, "generic");
  store_.Save(profile("10.0.0.1", "dns"));
  EXPECT_EQ(c->GetProfileForIP("10.0.0.1").ServiceType, "generic");
  c->refresh();
  EXPECT_EQ(c->GetProfileForIP("10.0.0.1").ServiceType, "dns");
  db_.WithConnection([](SQLite::Database& conn) { conn.exec("DROP TABLE service_profiles"); });
  c->refresh();
  EXPECT_NE(log_.text.find("Failed to refresh service profiles"), std::string::npos);
  EXPECT_EQ(c->GetProfileForIP("10.0.0.1").ServiceType, "dns");
}

class AutoProfilerTest : public ProfilesTest {
 protected:
  AutoProfilerTest() : obs_(db_, clock_), classifier_(logging::Logger::Nop(), clock_) {}

  // Five fivem windows make the address mature and matched.
  void fivem(const std::string& ip) {
    for (int i = 0; i < 5; ++i) {
      TrafficSnapshot s;
      s.Key = TrafficKey{ip, ipfix::FlowDirection::Inbound};
      s.TotalPackets = 1000;
      s.PortDistribution[30120] = 1000;
      s.ProtocolDistribution[17] = 1000;
      s.AvgPacketSize = 300;
      classifier_.Observe(s);
    }
  }
  AutoProfiler profiler() {
    return AutoProfiler(classifier_, store_, &obs_, log_.logger(), ProfileTTLFromDays(7), clock_);
  }

  storage::TrafficObservationDBStore obs_;
  TrafficClassifier classifier_;
};

TEST_F(AutoProfilerTest, CycleCreatesUpdatesAndSkipsManualProfiles) {
  auto ap = profiler();
  EXPECT_EQ(ap.runCycle().Classified, 0);  // nothing matched: nothing written
  EXPECT_TRUE(obs_.ListRecent(-1).empty());

  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.5.0.9"}) fivem(ip);
  store_.Save(profile("10.0.0.2", "web", ""));           // made in the console
  store_.Save(profile("10.0.0.3", "dns", "signature"));  // made by an earlier cycle
  store_.Save(profile("10.5.0.0/24", "web", "manual"));  // governs 10.5.0.9

  const auto c = ap.runCycle();
  EXPECT_EQ(c.Classified, 4);
  EXPECT_EQ(c.Created, 1);
  EXPECT_EQ(c.Updated, 1);
  EXPECT_EQ(c.SkippedManual, 2);
  EXPECT_NE(log_.text.find("Auto-profiler cycle complete"), std::string::npos);

  auto created = store_.GetByIP("10.0.0.1");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID.size(), 36u);
  EXPECT_EQ(created->ServiceType, "game");
  EXPECT_EQ(created->SignatureName, "fivem");
  EXPECT_EQ(created->Source, "signature");
  EXPECT_EQ(created->Description, "Auto-classified: fivem");
  EXPECT_EQ(created->ExpiresAt, clock_.Now() + 7 * 24h);
  EXPECT_EQ(created->PacketRateZ, 5.0);
  EXPECT_EQ(created->MinPacketRate, 5000u);

  auto updated = store_.GetByIP("10.0.0.3");
  EXPECT_EQ(updated->ID, "id-10.0.0.3");
  EXPECT_EQ(updated->ServiceType, "game");
  EXPECT_EQ(updated->BaselineAlpha, 0.1);

  EXPECT_EQ(store_.GetByIP("10.0.0.2")->ServiceType, "web");
  EXPECT_FALSE(store_.GetByIP("10.0.0.2")->ExpiresAt);
  EXPECT_FALSE(store_.GetByIP("10.5.0.9"));

  // One observation per classified address, with its port summary.
  const auto seen = obs_.ListByIP("10.0.0.2", -1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].SignatureName, "fivem");
  EXPECT_EQ(seen[0].PortSummary, R"([{"port":30120,"fraction":1}])");
  EXPECT_EQ(obs_.ListRecent(-1).size(), 4u);
}

TEST_F(AutoProfilerTest, ExpiredAutoProfilesAreSweptByALaterCycle) {
  fivem("10.0.0.1");
  auto stale = profile("10.7.0.1", "game", "signature");
  stale.ExpiresAt = clock_.Now() - 1h;
  store_.Save(stale);
  auto manual = profile("10.7.0.2", "game", "manual");
  store_.Save(manual);
  const auto c = profiler().runCycle();
  EXPECT_EQ(c.Expired, 1);
  EXPECT_FALSE(store_.GetByIP("10.7.0.1"));
  EXPECT_TRUE(store_.GetByIP("10.7.0.2"));
}

TEST_F(AutoProfilerTest, FailedLookupLeavesTheAddressAlone) {
  fivem("10.0.0.1");
  db_.WithConnection([](SQLite::Database& conn) { conn.exec("DROP TABLE service_profiles"); });
  const auto c = profiler().runCycle();
  EXPECT_EQ(c.Created + c.Updated + c.SkippedManual, 0);
  EXPECT_EQ(obs_.ListRecent(-1).size(), 1u);  // the observation is still written
}

}  // namespace
}  // namespace torvane::detection
