#include "mitigation/scrubbing.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "base/clock.h"
#include "base/error.h"
#include "fake_speaker.h"
#include "storage/database.h"
#include "storage/scrub_rules_db.h"

namespace torvane::mitigation {
namespace {

using testing::FakeSpeaker;

class ScrubbingTest : public ::testing::Test {
 protected:
  models::Attack attack(std::vector<std::string> vectors, std::vector<std::string> top,
                        const std::string& target = "192.0.2.10") {
    models::Attack a;
    a.ID = "att-1";
    a.TargetIP = target;
    for (auto& v : vectors) {
      models::AttackVector vec;
      vec.VectorType = v;
      a.Vectors.push_back(vec);
    }
    a.TopSources = std::move(top);
    return a;
  }
  std::vector<std::string> names(const std::string& target = "192.0.2.10") {
    std::vector<std::string> out;
    for (const auto& r : engine.ActiveRules(target)) out.push_back(r.RuleName);
    return out;
  }
  models::ScrubRule stored(const std::string& name) {
    for (const auto& r : store.ListByAttack("att-1"))
      if (r.RuleName == name) return r;
    ADD_FAILURE() << "no stored rule " << name;
    return {};
  }
  size_t storedWithStatus(const std::string& status) {
    auto all = store.ListByAttack("att-1");
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.Status == status; });
  }

  ::torvane::testing::TempDir dir;
  base::ManualClock clock;
  storage::Database db{dir.file("torvane.db")};
  storage::ScrubRuleDBStore store{db, clock};
  FakeSpeaker speaker;
  config::ScrubbingConfig cfg;
  WhitelistMatcher whitelist;
  ScrubRuleGenerator gen{cfg, &whitelist, logging::Logger::Nop(), clock};
  ScrubbingEngine engine{cfg, logging::Logger::Nop(), speaker, gen, store, &whitelist, clock};

  // Hands the edited settings to the generator and the engine.
  void apply() {
    gen.UpdateConfig(cfg);
    engine.UpdateConfig(cfg);
  }
};

TEST_F(ScrubbingTest, FirstApplyAnnouncesAndSavesThenUpdatesRefresh) {
  engine.Start(false);
  auto a = attack({"dns_amplification"}, {"198.51.100.1", "198.51.100.2", "198.51.100.3"});
  EXPECT_EQ(engine.ApplyScrubbing(a), 4u);
  EXPECT_EQ(speaker.adds.size(), 4u);
  auto rules = engine.ActiveRules("192.0.2.10");
  ASSERT_EQ(rules.size(), 4u);
  for (const auto& r : rules) {
    EXPECT_EQ(r.PathUUID, r.RuleName);
    EXPECT_EQ(stored(r.RuleName).PathUUID, r.RuleName);
  }
  EXPECT_EQ(store.ListActive().size(), 4u);

  clock.Advance(std::chrono::seconds(30));
  speaker.ClearCalls();
  EXPECT_EQ(engine.ApplyScrubbing(a), 4u);
  EXPECT_TRUE(speaker.adds.empty());
  EXPECT_EQ(store.ListActive().size(), 4u);
  auto dns = stored("SCRUB-192-0-2-10-DNS");
  EXPECT_EQ(dns.RefreshedAt, clock.Now());
  EXPECT_EQ(dns.ExpiresAt, clock.Now() + std::chrono::minutes(60));
}

TEST_F(ScrubbingTest, UnrefreshedSourcesGoStaleAndAreWithdrawn) {
  engine.Start(false);
  const std::string A = "198.51.100.1", B = "198.51.100.2", C = "198.51.100.3";
  engine.ApplyScrubbing(attack({}, {A, B}));
  clock.Advance(std::chrono::seconds(60));
  engine.ApplyScrubbing(attack({}, {B, C}));
  // Candidates first, then the unrefreshed rule that is not stale yet.
  EXPECT_EQ(names(),
            (std::vector<std::string>{SourceBlockRuleName("192.0.2.10", B), SourceBlockRuleName("192.0.2.10", C),
                                      SourceBlockRuleName("192.0.2.10", A)}));
  EXPECT_TRUE(speaker.Has(SourceBlockRuleName("192.0.2.10", A)));

  clock.Advance(std::chrono::seconds(61));  // 121 s since A's last refresh
  engine.ApplyScrubbing(attack({}, {B, C}));
  EXPECT_EQ(names().size(), 2u);
  EXPECT_FALSE(speaker.Has(SourceBlockRuleName("192.0.2.10", A)));
  EXPECT_EQ(stored(SourceBlockRuleName("192.0.2.10", A)).Status, "removed");
}

TEST_F(ScrubbingTest, RulesBeyondTheCapAreWithdrawnAtOnce) {
  cfg.MaxRulesPerDest = 3;
  apply();
  engine.Start(false);
  auto a = attack({"dns_amplification", "ntp_amplification", "syn_flood", "icmp_flood", "gre_flood"}, {});
  EXPECT_EQ(engine.ApplyScrubbing(a), 3u);
  EXPECT_EQ(speaker.adds.size(), 5u);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"SCRUB-192-0-2-10-DNS", "SCRUB-192-0-2-10-NTP", "SCRUB-192-0-2-10-SYN"}));
  EXPECT_EQ(speaker.removes, (std::vector<std::string>{"SCRUB-192-0-2-10-ICMP", "SCRUB-192-0-2-10-GRE"}));
  EXPECT_EQ(speaker.Booked(), 3u);
  EXPECT_EQ(storedWithStatus("removed"), 2u);
  EXPECT_EQ(storedWithStatus("active"), 3u);
}

TEST_F(ScrubbingTest, RefusedRulesAreNeitherStoredNorListed) {
  engine.Start(false);
  speaker.failAdd.insert("SCRUB-192-0-2-10-DNS");
  EXPECT_EQ(engine.ApplyScrubbing(attack({"dns_amplification", "syn_flood"}, {})), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"SCRUB-192-0-2-10-SYN"});
  EXPECT_EQ(store.ListActive().size(), 1u);

  // A vector type named twice gives one rule, not a second path under the
  // same name.
  speaker.ClearCalls();
  EXPECT_EQ(engine.ApplyScrubbing(attack({"ntp_amplification", "ntp_amplification"}, {}, "192.0.2.11")), 1u);
  EXPECT_EQ(speaker.adds, std::vector<std::string>{"SCRUB-192-0-2-11-NTP"});
}

TEST_F(ScrubbingTest, WithdrawEndsEveryRuleAndReportsTheLastFailure) {
  engine.Start(false);
  EXPECT_NO_THROW(engine.WithdrawScrubbing("192.0.2.99"));

  engine.ApplyScrubbing(attack({"dns_amplification", "syn_flood"}, {"198.51.100.1"}));
  speaker.failRemove.insert("SCRUB-192-0-2-10-SYN");
  EXPECT_THROW(engine.WithdrawScrubbing("192.0.2.10"), base::Error);
  EXPECT_TRUE(engine.ActiveRules("192.0.2.10").empty());
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_TRUE(store.ListActive().empty());
  EXPECT_EQ(storedWithStatus("removed"), 3u);
}

TEST_F(ScrubbingTest, ExpiredRulesAreWithdrawnUnlessRefreshedMeanwhile) {
  cfg.DefaultTTLMin = 1;
  apply();
  engine.Start(false);
  engine.ApplyScrubbing(attack({"dns_amplification"}, {}, "192.0.2.10"));
  engine.ApplyScrubbing(attack({"ntp_amplification"}, {}, "192.0.2.11"));
  clock.Advance(std::chrono::seconds(59));
  engine.CheckExpired();
  EXPECT_EQ(engine.ActiveRuleCount(), 2u);

  clock.Advance(std::chrono::seconds(2));
  engine.CheckExpired();
  EXPECT_EQ(engine.ActiveRuleCount(), 0u);
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_TRUE(store.ListActive().empty());
  EXPECT_EQ(stored("SCRUB-192-0-2-10-DNS").Status, "removed");
}

TEST_F(ScrubbingTest, ExpiryLeavesAStaleStoredTwinsNameAlone) {
  // The store lists an older rule of the same name that memory no longer
  // holds (left out when a newer rule of that name stood for it): ending it
  // must not withdraw the live rule's path.
  engine.Start(false);
  engine.ApplyScrubbing(attack({"dns_amplification"}, {}));
  models::ScrubRule twin = engine.ActiveRules("192.0.2.10")[0];
  twin.ID = "twin";
  twin.ExpiresAt = clock.Now() - std::chrono::seconds(1);
  store.Save(twin);
  engine.CheckExpired();
  EXPECT_TRUE(speaker.Has("SCRUB-192-0-2-10-DNS"));
  EXPECT_EQ(engine.ActiveRuleCount(), 1u);
  EXPECT_EQ(store.ListActive().size(), 1u);
}

// Forwards to the real store; runs a hook after GetExpired has read the
// store, i.e. between the read and the engine taking its lock.
class HookedStore final : public storage::ScrubRuleStorer {
 public:
  explicit HookedStore(storage::ScrubRuleStorer& inner) : inner_(inner) {}
  void Save(const models::ScrubRule& r) override { inner_.Save(r); }
  void Update(const models::ScrubRule& r) override { inner_.Update(r); }
  std::vector<models::ScrubRule> ListActive() override { return inner_.ListActive(); }
  std::vector<models::ScrubRule> ListByAttack(const std::string& id) override { return inner_.ListByAttack(id); }
  std::vector<models::ScrubRule> ListByTarget(const std::string& t) override { return inner_.ListByTarget(t); }
  std::vector<models::ScrubRule> GetExpired() override {
    auto out = inner_.GetExpired();
    if (afterRead) afterRead();
    return out;
  }
  void Delete(const std::string& id) override { inner_.Delete(id); }
  std::function<void()> afterRead;

 private:
  storage::ScrubRuleStorer& inner_;
};

TEST_F(ScrubbingTest, ExpiryCheckSparesARuleRefreshedAfterTheStoreWasRead) {
  cfg.DefaultTTLMin = 1;
  apply();
  HookedStore hooked(store);
  ScrubbingEngine e(cfg, logging::Logger::Nop(), speaker, gen, hooked, &whitelist, clock);
  e.Start(false);
  auto a = attack({"dns_amplification"}, {});
  e.ApplyScrubbing(a);
  clock.Advance(std::chrono::seconds(61));
  hooked.afterRead = [&] { e.ApplyScrubbing(a); };  // the refresh wins the race
  e.CheckExpired();
  EXPECT_TRUE(speaker.Has("SCRUB-192-0-2-10-DNS"));
  EXPECT_EQ(e.ActiveRuleCount(), 1u);
  EXPECT_EQ(stored("SCRUB-192-0-2-10-DNS").Status, "active");
}

TEST_F(ScrubbingTest, StartAnnouncesRestoredRulesAgain) {
  engine.Start(false);
  engine.ApplyScrubbing(attack({"dns_amplification", "syn_flood"}, {"198.51.100.1"}));

  FakeSpeaker fresh;  // a restarted node's empty book
  fresh.failAdd.insert("SCRUB-192-0-2-10-SYN");
  ScrubbingEngine restarted(cfg, logging::Logger::Nop(), fresh, gen, store, &whitelist, clock);
  restarted.Start(false);
  EXPECT_TRUE(fresh.Has("SCRUB-192-0-2-10-DNS"));
  EXPECT_TRUE(fresh.Has(SourceBlockRuleName("192.0.2.10", "198.51.100.1")));
  EXPECT_EQ(restarted.ActiveRuleCount(), 2u);
  // The refused one is ended rather than left "active" with nothing announced.
  EXPECT_EQ(stored("SCRUB-192-0-2-10-SYN").Status, "removed");
  EXPECT_EQ(store.ListActive().size(), 2u);

  // An update refreshes the restored rules by name without announcing them.
  fresh.ClearCalls();
  restarted.ApplyScrubbing(attack({"dns_amplification"}, {"198.51.100.1"}));
  EXPECT_TRUE(fresh.adds.empty());
}

TEST_F(ScrubbingTest, StartEndsRulesThatExpiredWhileDown) {
  engine.Start(false);
  engine.ApplyScrubbing(attack({"dns_amplification"}, {}));
  clock.Advance(std::chrono::minutes(cfg.DefaultTTLMin) + std::chrono::seconds(1));

  FakeSpeaker fresh;
  ScrubbingEngine restarted(cfg, logging::Logger::Nop(), fresh, gen, store, &whitelist, clock);
  restarted.Start(false);
  EXPECT_TRUE(fresh.adds.empty());
  EXPECT_EQ(restarted.ActiveRuleCount(), 0u);
  EXPECT_EQ(stored("SCRUB-192-0-2-10-DNS").Status, "removed");
  EXPECT_TRUE(store.ListActive().empty());
}

TEST_F(ScrubbingTest, MaintenanceInterval) {
  struct Case {
    int64_t configured;
    int64_t seconds;
  } cases[] = {{0, 10},
               {-3, 10},
               {1, 1},
               {30, 30},
               // Beyond a century the period is a century, never an
               // overflowed (negative) one that would spin.
               {std::numeric_limits<int64_t>::max(), 100LL * 365 * 24 * 3600}};
  for (const Case& c : cases) {
    cfg.RefreshInterval = c.configured;
    apply();
    EXPECT_EQ(engine.MaintenanceInterval(), std::chrono::seconds(c.seconds)) << c.configured;
  }
}

}  // namespace
}  // namespace torvane::mitigation
