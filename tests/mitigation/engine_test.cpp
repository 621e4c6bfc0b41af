/*
 * Drives the mitigation engine against a database in a temporary directory, a fake BGP speaker and
 * a manual clock. An accepted order leads to rule names in the speaker, a record in the engine and
 * in the store, and a call of the applied handler; removals and sweeps undo this, move the row to
 * history and call the removed handler. The tests compare these places after success, refusal,
 * failed announcements, full disks and restarts. Speaker and handlers are set before Start,
 * because Start restores stored records and already uses them.
 */
#include "mitigation/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "fake_speaker.h"
#include "full_store.h"
#include "mitigation/scrub_rules.h"
#include "mitigation/scrubbing.h"
#include "mitigation/whitelist.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/scrub_rules_db.h"

namespace torvane::mitigation {
namespace {

using testing::FakeSpeaker;

std::vector<std::string> sources(int n, int firstHost = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int h = firstHost + i;
    out.push_back("198.51." + std::to_string(100 + h / 250) + "." + std::to_string(h % 250 + 1));
  }
  return out;
}

// Holds what outlives an engine: the store on its temporary database, the clock, the speaker and
// the lists filled by the handlers. The tests create their engines as locals, so the engines are
// destroyed before the fixture members they point to. A second engine on the same store plays the
// restarted node.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { clock.Set(base::FromCivilUTC(2026, 3, 1, 12, 0, 0)); }

  // Returns an engine that is wired but not started, so a test can still set a whitelist or a
  // scrubbing engine, or rely on rows it stored earlier being restored by Start. The lifetime is
  // 3600 seconds, which the expiry checks below count on. Both handlers copy the record, so later
  // changes in the engine do not alter what was captured.
  std::unique_ptr<Engine> makeEngine(bool withSpeaker = true, const std::string& edge = "edge-a") {
    auto e = std::make_unique<Engine>(MitigationConfig{3600}, edge, logging::Logger::Nop(), store, nullptr, clock);
    if (withSpeaker) e->SetBGPSpeaker(&speaker);
    e->SetMitigationAppliedHandler([this](const models::MitigationAction& m) { applied.push_back(m); });
    e->SetMitigationRemovedHandler([this](const models::MitigationAction& m) { removed.push_back(m); });
    return e;
  }

  // A log-only engine whose log lines go to `lines`; blocks may target
  // 203.0.113.0/24 only.
  std::unique_ptr<Engine> makeScopedEngine(std::vector<std::string>& lines) {
    // The logger keeps a reference to the caller's vector, so the vector must be declared before
    // the engine and outlive it.
    auto e = std::make_unique<Engine>(
        std::nullopt, "edge-a", logging::Logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); }),
        store, nullptr, clock);
    e->SetBlockScope([](const std::string& ip) { return ip.rfind("203.0.113.", 0) == 0; });
    e->Start(false);
    return e;
  }

  // The range from 2000 to 2100 encloses every time the tests set, so no row is left out because
  // of its date.
  std::vector<models::MitigationAction> history() {
    return store.GetHistory(base::FromCivilUTC(2000, 1, 1), base::FromCivilUTC(2100, 1, 1), -1);
  }

  ::torvane::testing::TempDir dir;
  base::ManualClock clock;
  storage::Database db{dir.file("torvane.db")};
  storage::MitigationDBStore store{db, clock};
  FakeSpeaker speaker;
  std::vector<models::MitigationAction> applied;
  std::vector<models::MitigationAction> removed;
};

TEST_F(EngineTest, ModeSelectsTheMitigationType) {
  // The mode is matched exactly: only the lower-case word gives a filter, and other spellings or
  // an empty mode give a null-route. The expected names also show the two naming schemes: a source
  // block joins target and source with dashes, a null-route keeps the dotted target.
  struct Case {
    std::string mode;
    std::string type;
    std::string announced;
  } cases[] = {
      {"filter", "filter", "SRCBLK-203-0-113-1-198-51-100-2"},
      {"Filter", "null-route", "NR-203.0.113.2"},
      {"FILTER", "null-route", "NR-203.0.113.3"},
      {"", "null-route", "NR-203.0.113.4"},
      {"null-route", "null-route", "NR-203.0.113.5"},
  };
  auto engine = makeEngine();
  engine->Start(false);
  int n = 1;
  for (const Case& c : cases) {
    // Each case needs its own target, because a target that is already blocked would ignore the
    // order. The last octet counts from 1 in table order and appears in the expected names, so
    // moving a case means renaming its announcement.
    std::string target = "203.0.113." + std::to_string(n++);
    speaker.ClearCalls();
    engine->ExecuteBlock(target, c.mode, {"198.51.100.2"}, "detection:att-1");
    ASSERT_EQ(speaker.adds, std::vector<std::string>{c.announced}) << c.mode;
    ASSERT_FALSE(applied.empty());
    const models::MitigationAction& m = applied.back();
    EXPECT_EQ(m.Type, c.type) << c.mode;
    EXPECT_EQ(m.TargetIP, target);
    EXPECT_EQ(m.Status, "active");
    EXPECT_EQ(m.EdgeName, "edge-a");
    EXPECT_EQ(m.CreatedBy, "redis:detection:att-1");
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(m.ID.size(), 36u);
    EXPECT_EQ(m.ExpiresAt, clock.Now() + std::chrono::seconds(3600));
    auto stored = store.GetActive(m.ID);
    ASSERT_TRUE(stored.has_value()) << c.mode;
    EXPECT_EQ(stored->Type, c.type);
  }
  EXPECT_EQ(engine->GetActiveMitigations().size(), 5u);
}

TEST_F(EngineTest, SecondBlockOfAnActiveTargetChangesNothing) {
  auto engine = makeEngine();
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.9", "null-route", {}, "r1");
  speaker.ClearCalls();
  // The second order differs in mode, sources and request, and all three are ignored without an
  // error: no announcement, no second row, and the record still names r1 as its creator.
  engine->ExecuteBlock("203.0.113.9", "filter", {"198.51.100.1"}, "r2");
  EXPECT_TRUE(speaker.adds.empty());
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(store.ListActive().size(), 1u);
  EXPECT_EQ(engine->GetActiveMitigations()[0].CreatedBy, "redis:r1");
}

TEST_F(EngineTest, FilterAnnouncesAtMostAThousandSources) {
  auto engine = makeEngine();
  engine->Start(false);
  auto many = sources(1500);
  // The cap limits the sources tried, not those that succeed. Of 1500 sources the first 1000 are
  // announced, the three at 0, 10 and 999 are refused, and 997 remain blocked. Sources from
  // position 1000 on do not fill the gaps during this order; a later update may.
  for (int i : {0, 10, 999}) speaker.failAdd.insert(SourceBlockRuleName("203.0.113.7", many[i]));
  engine->ExecuteBlock("203.0.113.7", "filter", many, "r");
  EXPECT_EQ(speaker.adds.size(), 1000u);
  EXPECT_EQ(speaker.adds.back(), SourceBlockRuleName("203.0.113.7", many[999]));
  EXPECT_EQ(engine->BlockedSources("203.0.113.7").size(), 997u);
  EXPECT_EQ(applied.size(), 1u);

  // At the cap nothing more is added.
  speaker.ClearCalls();
  engine->UpdateFilterSources("203.0.113.7", sources(5, 2000));
  EXPECT_EQ(speaker.adds.size(), 3u);  // 997 + 3 = 1000
  speaker.ClearCalls();
  engine->UpdateFilterSources("203.0.113.7", sources(5, 3000));
  EXPECT_TRUE(speaker.adds.empty());

  // Removal withdraws every blocked source.
  speaker.ClearCalls();
  engine->RemoveMitigation("203.0.113.7", "unblock:r");
  // The 1000 withdrawals are the 997 blocks left from the order and the 3 added by the first
  // update. The refused sources were not kept, so no withdrawal is sent for them.
  EXPECT_EQ(speaker.removes.size(), 1000u);
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_TRUE(engine->BlockedSources("203.0.113.7").empty());
}

TEST_F(EngineTest, UpdateFilterSourcesAddsOnlyNewSourcesUpToTheCap) {
  auto engine = makeEngine();
  engine->Start(false);
  auto first = sources(990);
  engine->ExecuteBlock("203.0.113.8", "filter", first, "r");
  ASSERT_EQ(engine->BlockedSources("203.0.113.8").size(), 990u);

  // Known sources use up no place under the cap. With 990 blocked there is room for 10, so the two
  // repeated addresses are passed over and the first 10 of the 20 fresh ones are announced, in the
  // order given.
  std::vector<std::string> update = {first[0], first[1]};  // known: skipped
  auto fresh = sources(20, 5000);
  update.insert(update.end(), fresh.begin(), fresh.end());
  speaker.ClearCalls();
  engine->UpdateFilterSources("203.0.113.8", update);
  ASSERT_EQ(speaker.adds.size(), 10u);
  EXPECT_EQ(speaker.adds.front(), SourceBlockRuleName("203.0.113.8", fresh[0]));
  EXPECT_EQ(engine->BlockedSources("203.0.113.8").size(), 1000u);

  // Other mitigation types are left alone.
  engine->ExecuteBlock("203.0.113.20", "null-route", {}, "r");
  speaker.ClearCalls();
  engine->UpdateFilterSources("203.0.113.20", fresh);
  // This target has no mitigation at all; the update must do nothing and not throw.
  engine->UpdateFilterSources("203.0.113.99", fresh);
  EXPECT_TRUE(speaker.adds.empty());
}

TEST_F(EngineTest, SourcesAddedWhileTheFilterIsRemovedAreTakenBack) {
  auto engine = makeEngine();
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.8", "filter", {"198.51.100.1"}, "r");
  const std::string late = SourceBlockRuleName("203.0.113.8", "198.51.100.2");
  // Runs the removal from inside the speaker's announcement, which puts it at the exact moment
  // between the update's start and its bookkeeping, without a second thread. An engine that held
  // its own lock while calling the speaker could block here. After the call returns, the update
  // must find the filter gone and withdraw the source it has just announced.
  speaker.onAddFlowSpec = [&](const std::string& name) {
    if (name == late) engine->RemoveMitigation("203.0.113.8", "unblock:r");
  };
  engine->UpdateFilterSources("203.0.113.8", {"198.51.100.2"});
  speaker.onAddFlowSpec = nullptr;
  EXPECT_TRUE(engine->GetActiveMitigations().empty());
  EXPECT_EQ(speaker.Booked(), 0u);  // nothing left on the routers
  EXPECT_TRUE(engine->BlockedSources("203.0.113.8").empty());
}

TEST_F(EngineTest, BlocksThatAnnounceNothingFailAndAreNotRecorded) {
  auto engine = makeEngine();
  engine->Start(false);

  // A filter without sources is an error when a speaker is present; it is not turned into a
  // null-route.
  EXPECT_THROW(engine->ExecuteBlock("203.0.113.1", "filter", {}, "r"), base::Error);

  // With all three sources refused the filter counts as failed, whereas a partly refused one is
  // kept. A failure must leave no record behind, since an active record would make the engine
  // ignore the next order for that target.
  speaker.failAll = true;
  EXPECT_THROW(engine->ExecuteBlock("203.0.113.2", "filter", sources(3), "r"), base::Error);
  try {
    engine->ExecuteBlock("203.0.113.3", "null-route", {}, "r");
    FAIL() << "a refused blackhole succeeded";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "announce refused: NR-203.0.113.3");  // the speaker's own error
  }
  EXPECT_TRUE(engine->GetActiveMitigations().empty());
  EXPECT_TRUE(store.ListActive().empty());
  EXPECT_TRUE(applied.empty());

  // Once the speaker answers, the same targets can be blocked.
  speaker.failAll = false;
  engine->ExecuteBlock("203.0.113.2", "filter", sources(3), "r");
  EXPECT_EQ(engine->GetActiveMitigations().size(), 1u);
}

TEST_F(EngineTest, FilterSkipsWhitelistedSources) {
  WhitelistMatcher whitelist;
  whitelist.Reload({models::WhitelistEntry{"w1", "198.51.100.0/30", "", {}, {}}});
  auto engine = makeEngine();
  engine->SetWhitelistMatcher(&whitelist);
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.5", "filter", {"198.51.100.1", "198.51.100.9", "198.51.100.2"}, "r");
  EXPECT_EQ(engine->BlockedSources("203.0.113.5"), std::vector<std::string>{"198.51.100.9"});
  engine->UpdateFilterSources("203.0.113.5", {"198.51.100.3", "198.51.100.10"});
  EXPECT_EQ(engine->BlockedSources("203.0.113.5"), (std::vector<std::string>{"198.51.100.9", "198.51.100.10"}));
  // Every source whitelisted: nothing to announce.
  EXPECT_THROW(engine->ExecuteBlock("203.0.113.6", "filter", {"198.51.100.1"}, "r"), base::Error);
}

TEST_F(EngineTest, LogOnlyModeRecordsWithoutAnnouncing) {
  std::vector<std::string> lines;
  Engine engine(std::nullopt, "edge-a",
                logging::Logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); }), store, nullptr,
                clock);
  engine.Start(false);
  // Without a speaker even a filter with no sources is recorded, although the same order throws
  // when a speaker is set. The missing configuration gives the default lifetime of 3600 seconds.
  engine.ExecuteBlock("203.0.113.1", "filter", {}, "r");
  engine.ExecuteBlock("203.0.113.2", "null-route", {}, "r");
  auto active = engine.GetActiveMitigations();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].ExpiresAt, clock.Now() + std::chrono::seconds(3600));  // default lifetime
  auto has = [&](const char* text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("No BGP speaker configured - running in LOG-ONLY mode"));
  EXPECT_TRUE(has("No BGP speaker - filter logged only (dev mode)"));
  EXPECT_TRUE(has("No BGP speaker - null-route logged only (dev mode)"));
  engine.RemoveMitigation("203.0.113.1", "unblock:x");
  EXPECT_EQ(engine.GetActiveMitigations().size(), 1u);
}

TEST_F(EngineTest, FailedWithdrawalStillRemovesTheRecord) {
  auto engine = makeEngine();
  engine->Start(false);
  EXPECT_NO_THROW(engine->RemoveMitigation("203.0.113.50", "unblock:none"));  // nothing there
  EXPECT_TRUE(removed.empty());

  engine->ExecuteBlock("203.0.113.4", "null-route", {}, "r");
  speaker.failRemove.insert("NR-203.0.113.4");
  // Moving the clock sets the removal time apart from the creation time, so the RemovedAt check
  // below cannot pass with the wrong one.
  clock.Advance(std::chrono::minutes(5));
  // For a null-route the error reaches the caller, but the record still ends: it leaves the active
  // list, goes to history with its reason, and the removed handler runs. A caller must therefore
  // not read the exception as a sign that the mitigation is still in force. Filters behave
  // differently and keep their record.
  EXPECT_THROW(engine->RemoveMitigation("203.0.113.4", "unblock:req-7"), base::Error);
  EXPECT_TRUE(engine->GetActiveMitigations().empty());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Status, "removed");
  EXPECT_EQ(removed[0].RemovalReason, "unblock:req-7");
  EXPECT_EQ(removed[0].RemovedAt, clock.Now());
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Status, "removed");
  EXPECT_EQ(h[0].RemovalReason, "unblock:req-7");
  EXPECT_TRUE(store.ListActive().empty());
  // A new block of the target starts a new record.
  speaker.failRemove.clear();
  engine->ExecuteBlock("203.0.113.4", "null-route", {}, "r2");
  EXPECT_EQ(engine->GetActiveMitigations().size(), 1u);
}

TEST_F(EngineTest, SweepRemovesExpiredMitigations) {
  auto engine = makeEngine();
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.1", "null-route", {}, "r");  // 12:00:00
  clock.Advance(std::chrono::minutes(30));
  engine->ExecuteBlock("203.0.113.2", "filter", {"198.51.100.1"}, "r");  // 12:30:00

  // The first block was made at 12:00:00 with 3600 seconds, so it expires at 13:00:00. A sweep at
  // that very second leaves it, and one 30 seconds later ends it. The second block runs until
  // 13:30:00 and must survive both.
  clock.Set(base::FromCivilUTC(2026, 3, 1, 13, 0, 0));
  engine->SweepExpired();  // exactly at the expiry: not yet past it
  EXPECT_EQ(engine->GetActiveMitigations().size(), 2u);

  clock.Set(base::FromCivilUTC(2026, 3, 1, 13, 0, 30));
  engine->SweepExpired();
  auto active = engine->GetActiveMitigations();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].TargetIP, "203.0.113.2");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].RemovalReason, "expired");
  EXPECT_FALSE(speaker.Has("NR-203.0.113.1"));

  clock.Set(base::FromCivilUTC(2026, 3, 1, 14, 0, 0));
  speaker.failRemove.insert(SourceBlockRuleName("203.0.113.2", "198.51.100.1"));
  // A filter whose blocks could not be withdrawn stays (its blocks may still
  // be on the routers); the next sweep tries again.
  EXPECT_NO_THROW(engine->SweepExpired());
  ASSERT_EQ(engine->GetActiveMitigations().size(), 1u);
  EXPECT_EQ(engine->BlockedSources("203.0.113.2"), (std::vector<std::string>{"198.51.100.1"}));
  EXPECT_EQ(store.ListActive().size(), 1u);
  speaker.failRemove.clear();
  // Nothing but the speaker's answer has changed since the last sweep, so this one succeeds only
  // if the failed attempt left the record and its source in place.
  engine->SweepExpired();
  EXPECT_TRUE(engine->GetActiveMitigations().empty());
  EXPECT_EQ(store.ListActive().size(), 0u);
}

TEST_F(EngineTest, AnOrdersOwnLifetimeIsWhatTheSweepReads) {
  auto engine = makeEngine();
  engine->Start(false);
  OrderRequest order;
  order.Channel = "console";
  order.TargetIP = "203.0.113.1";
  order.RequestID = "webui:203.0.113.1:1";
  // Half the configured 3600 seconds. The sweep 31 minutes later lies past this lifetime but well
  // before the default one, so the removal can come only from the order's own value.
  order.Lifetime = std::chrono::minutes(30);
  order.CreatedBy = "webui";
  // Order hands back the outcome with the record, while ExecuteBlock gives just the result.
  // CreatedBy is taken as given here, without the prefix that blocks by request id receive.
  const OrderOutcome out = engine->Order(order);
  ASSERT_EQ(out.Result, BlockResult::Applied);
  ASSERT_TRUE(out.Record);
  const std::string id = out.Record->ID;
  EXPECT_EQ(out.Record->CreatedBy, "webui");
  EXPECT_EQ(out.Record->ExpiresAt, clock.Now() + std::chrono::minutes(30));
  // The stored row says the same, written once by the engine.
  ASSERT_EQ(store.ListActive().size(), 1u);
  EXPECT_EQ(store.ListActive()[0].ExpiresAt, clock.Now() + std::chrono::minutes(30));
  EXPECT_EQ(store.ListActive()[0].CreatedBy, "webui");
  // Only the record with that id is amended.
  EXPECT_FALSE(engine->ExtendExpiry("203.0.113.1", "other-id", clock.Now()));
  EXPECT_FALSE(engine->AdoptMitigation("203.0.113.1", "other-id", "att", "auto:att", clock.Now()));
  // The id guards against acting on a successor: if the target was unblocked and blocked again, a
  // caller holding the old id gets false and the new record stays untouched.
  EXPECT_FALSE(engine->RemoveMitigationByID("203.0.113.1", "other-id", "unblock:x"));
  EXPECT_EQ(engine->GetActiveMitigations()[0].ID, id);
  clock.Advance(std::chrono::minutes(31));
  engine->SweepExpired();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].ID, id);
  EXPECT_EQ(removed[0].CreatedBy, "webui");
  EXPECT_EQ(removed[0].RemovalReason, "expired");
}

// A filter's sources are stored with it, the later ones too, and a restart
// announces them again; a source the speaker refuses then is dropped from
// the filter, and a filter none of whose sources can be announced ends.
TEST_F(EngineTest, RestoreAnnouncesAStoredFilterAgain) {
  const std::string kept = "203.0.113.5";
  const std::string lost = "203.0.113.6";
  {
    // The first run, in a scope of its own so that this engine is gone before the second one
    // starts on the same store. Stop leaves the rows active, which is what the restart reads.
    auto engine = makeEngine();
    engine->Start(false);
    engine->ExecuteBlock(kept, "filter", {"198.51.100.1", "198.51.100.2"}, "r1");
    // One address is known and one is new, so the stored list grows from two to three, without a
    // duplicate and with the new one at the end.
    engine->UpdateFilterSources(kept, {"198.51.100.2", "198.51.100.3"});
    engine->ExecuteBlock(lost, "filter", {"198.51.100.9"}, "r2");
    engine->Stop();
  }
  EXPECT_EQ(store.GetActiveByTargetIP(kept).at(0).SourceIPs,
            (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3"}));
  {
    // The speaker's book is empty after a start.
    std::lock_guard lock(speaker.mu);
    speaker.book.clear();
  }
  speaker.failAdd.insert(SourceBlockRuleName(kept, "198.51.100.2"));
  speaker.failAdd.insert(SourceBlockRuleName(lost, "198.51.100.9"));
  removed.clear();

  auto engine = makeEngine();
  engine->Start(false);
  EXPECT_TRUE(speaker.Has(SourceBlockRuleName(kept, "198.51.100.1")));
  EXPECT_TRUE(speaker.Has(SourceBlockRuleName(kept, "198.51.100.3")));
  const std::vector<std::string> announced = {"198.51.100.1", "198.51.100.3"};
  EXPECT_EQ(engine->BlockedSources(kept), announced);
  // The stored row is rewritten without the refused source, so it lists what is really announced
  // and the next restart does not bring that source back.
  EXPECT_EQ(store.GetActiveByTargetIP(kept).at(0).SourceIPs, announced);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].TargetIP, lost);
  EXPECT_EQ(removed[0].RemovalReason, "restore-failed");

  engine->RemoveMitigation(kept, "unblock:x");
  EXPECT_FALSE(speaker.Has(SourceBlockRuleName(kept, "198.51.100.1")));
  EXPECT_FALSE(speaker.Has(SourceBlockRuleName(kept, "198.51.100.3")));
}

TEST_F(EngineTest, ActiveMitigationsAreCopies) {
  auto engine = makeEngine();
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.1", "null-route", {}, "r");
  auto list = engine->GetActiveMitigations();
  // Alters the returned list in two ways, a string and a cleared optional. Neither may reach the
  // engine's own record, where a cleared expiry would matter to the sweep.
  list[0].Status = "tampered";
  list[0].ExpiresAt.reset();
  EXPECT_EQ(engine->GetActiveMitigations()[0].Status, "active");
  EXPECT_TRUE(engine->GetActiveMitigations()[0].ExpiresAt.has_value());
}

TEST_F(EngineTest, RestoreAnnouncesNullRoutesAgainAndEndsWhatCannotBeRestored) {
  // Writes a row straight into the store, as an earlier run would have left it, so it must be
  // called before Start. The age sets both creation and expiry: a row of 20 minutes has 40 left.
  auto record = [&](const std::string& target, const std::string& type, const std::string& edge, int minutesAgo) {
    models::MitigationAction m;
    m.ID = base::NewUUID();
    m.TargetIP = target;
    m.Type = type;
    m.Status = "active";
    m.EdgeName = edge;
    m.CreatedAt = clock.Now() - std::chrono::minutes(minutesAgo);
    m.UpdatedAt = m.CreatedAt;
    m.ExpiresAt = m.CreatedAt + std::chrono::hours(1);
    m.CreatedBy = "redis:earlier";
    store.SaveActive(m);
    return m;
  };
  // Both rows name the same target, and a target can have one mitigation, so one has to give way.
  // The older one wins, created 20 minutes ago against 10.
  auto older = record("203.0.113.1", "null-route", "edge-a", 20);
  auto newer = record("203.0.113.1", "null-route", "edge-a", 10);  // newer record of the same target
  auto refused = record("203.0.113.2", "null-route", "edge-a", 5);
  // The row has no sources, so there is nothing to announce for it and it ends as restore-failed.
  auto filter = record("203.0.113.3", "filter", "edge-a", 5);
  auto renamed = record("203.0.113.4", "null-route", "edge-b", 5);  // this node under an earlier name
  speaker.failAdd.insert("NR-203.0.113.2");

  auto engine = makeEngine();
  engine->Start(false);
  auto active = engine->ListActive();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].ID, renamed.ID);
  EXPECT_EQ(active[0].EdgeName, "edge-a");
  EXPECT_EQ(active[1].ID, older.ID);
  EXPECT_TRUE(speaker.Has("NR-203.0.113.1"));
  EXPECT_TRUE(speaker.Has("NR-203.0.113.4"));
  // The record the older one replaced is no longer called active.
  EXPECT_FALSE(store.GetActive(newer.ID).has_value());

  // What could not be put back is no longer called active.
  EXPECT_FALSE(store.GetActive(refused.ID).has_value());
  EXPECT_FALSE(store.GetActive(filter.ID).has_value());
  // The refused null-route and the filter without sources are reported. The duplicate row also
  // leaves the active table, but the handler is not called for it, since its target stays blocked.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].RemovalReason, "restore-failed");
  // So a new block of such a target takes effect.
  speaker.failAdd.clear();
  engine->ExecuteBlock("203.0.113.3", "filter", {"198.51.100.1"}, "r");
  EXPECT_TRUE(speaker.Has(SourceBlockRuleName("203.0.113.3", "198.51.100.1")));

  // The restored null-route is withdrawn on removal.
  engine->RemoveMitigation("203.0.113.1", "unblock:x");
  EXPECT_FALSE(speaker.Has("NR-203.0.113.1"));
}

TEST_F(EngineTest, LogOnlyRestoreKeepsEveryRecord) {
  // A filter row without sources is ended at start when a speaker is present. Without one nothing
  // has to be announced, so the row is kept.
  models::MitigationAction m;
  m.ID = base::NewUUID();
  m.TargetIP = "203.0.113.3";
  m.Type = "filter";
  m.Status = "active";
  m.EdgeName = "edge-a";
  m.CreatedAt = clock.Now();
  m.UpdatedAt = m.CreatedAt;
  store.SaveActive(m);
  auto engine = makeEngine(false);
  engine->Start(false);
  EXPECT_EQ(engine->GetActiveMitigations().size(), 1u);
}

// Adds a scrubbing engine that uses the same speaker, database and clock as the mitigation engine,
// so both kinds of rule show up in one book. The order of the members matters: the generator takes
// the whitelist's address, and the scrubbing engine takes the generator and the rule store, so
// these are declared first. Tests fill the whitelist later with Reload.
class EngineScrubTest : public EngineTest {
 protected:
  config::ScrubbingConfig cfg;
  storage::ScrubRuleDBStore scrubStore{db, clock};
  WhitelistMatcher whitelist;
  ScrubRuleGenerator gen{cfg, &whitelist, logging::Logger::Nop(), clock};
  ScrubbingEngine scrubbing{cfg, logging::Logger::Nop(), speaker, gen, scrubStore, &whitelist, clock};

  // Builds the little that a scrub needs: vectors, top sources and an id made from the target.
  // That id is why the records below are created by "auto:att-" followed by the address.
  models::Attack attack(const std::string& target, std::vector<std::string> vectors, std::vector<std::string> top) {
    models::Attack a;
    a.ID = "att-" + target;
    a.TargetIP = target;
    for (auto& v : vectors) {
      models::AttackVector vec;
      vec.VectorType = v;
      a.Vectors.push_back(vec);
    }
    a.TopSources = std::move(top);
    return a;
  }
};

TEST_F(EngineScrubTest, ScrubRecordsAMitigationAndRemovalWithdrawsItsRules) {
  auto engine = makeEngine();
  engine->Start(false);
  // Without a scrubbing engine a scrub does nothing.
  EXPECT_NO_THROW(engine->ExecuteScrub(attack("203.0.113.10", {"dns_amplification"}, {})));
  EXPECT_TRUE(engine->GetActiveMitigations().empty());

  scrubbing.Start(false);
  // The scrubbing engine is started on its own and then attached. Before this line the same scrub
  // left no record and raised no error; from here on it announces rules.
  engine->SetScrubbingEngine(&scrubbing);
  engine->ExecuteScrub(attack("203.0.113.10", {"dns_amplification"}, {"198.51.100.1"}));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Type, "scrub");
  EXPECT_EQ(applied[0].AttackID, "att-203.0.113.10");
  EXPECT_EQ(applied[0].CreatedBy, "auto:att-203.0.113.10");
  EXPECT_TRUE(speaker.Has("SCRUB-203-0-113-10-DNS"));
  // One rule for the DNS vector and one that blocks the single top source.
  EXPECT_EQ(scrubbing.ActiveRuleCount(), 2u);

  // Updates reconcile the rules through the engine.
  engine->UpdateScrub(attack("203.0.113.10", {"dns_amplification", "syn_flood"}, {"198.51.100.1"}));
  EXPECT_TRUE(speaker.Has("SCRUB-203-0-113-10-SYN"));

  // Ends the mitigation as well as the rules: the removed handler runs with its own reason, and
  // neither the speaker nor the rule store keeps anything.
  engine->WithdrawScrub("203.0.113.10");
  EXPECT_EQ(removed.back().RemovalReason, "scrub-ended");
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_TRUE(scrubStore.ListActive().empty());
}

TEST_F(EngineScrubTest, ScrubWithNoRuleAnnouncedFailsSoTheCallerCanFallBack) {
  auto engine = makeEngine();
  scrubbing.Start(false);
  engine->SetScrubbingEngine(&scrubbing);
  engine->Start(false);
  // Nothing to filter at all.
  EXPECT_THROW(engine->ExecuteScrub(attack("203.0.113.11", {"volumetric"}, {})), base::Error);
  // Every rule refused.
  speaker.failAll = true;
  // The attack does yield rules here, but none is accepted. The caller sees the same exception as
  // for an attack without rules, and no record is left that would make the engine ignore the
  // fallback block.
  EXPECT_THROW(engine->ExecuteScrub(attack("203.0.113.12", {"dns_amplification"}, {"198.51.100.1"})), base::Error);
  EXPECT_TRUE(engine->GetActiveMitigations().empty());
  EXPECT_TRUE(applied.empty());
  // The fallback filter then runs.
  speaker.failAll = false;
  engine->ExecuteBlock("203.0.113.12", "filter", {"198.51.100.1"}, "detection:att");
  EXPECT_EQ(engine->GetActiveMitigations()[0].Type, "filter");
}

// Every channel's order takes one road: the engine decides, announces,
// records and hands back the record it made (or the one in force), and no
// source block names a whitelisted source, whichever kind of order it is.
TEST_F(EngineScrubTest, OrderHandsBackTheRecordItMadeAndBlocksNoWhitelistedSource) {
  whitelist.Reload({models::WhitelistEntry{"w1", "198.51.100.0/30", "", {}, {}}});
  auto engine = makeEngine();
  engine->SetWhitelistMatcher(&whitelist);
  engine->SetBlockScope([](const std::string& ip) { return ip.starts_with("203.0.113."); });
  scrubbing.Start(false);
  engine->SetScrubbingEngine(&scrubbing);
  engine->Start(false);

  const std::string listed = "198.51.100.1", unlisted = "198.51.100.9";
  const auto scrubbable = attack("203.0.113.32", {"dns_amplification"}, {listed, unlisted});
  // No rule for the vector and no top sources: the scrub announces nothing.
  const auto unscrubbable = attack("203.0.113.33", {"volumetric"}, {});
  const auto sourceless = attack("203.0.113.34", {"volumetric"}, {});
  // Each row is one order and what must come back. Filters report one blocked source because one
  // of the two offered is whitelisted. A scrub reports none, although its source block is checked
  // after the loop. The rows run in order on one engine: "already active" relies on the first row
  // having blocked the same target.
  struct Case {
    const char* name;
    std::string target;
    std::string mode;
    const models::Attack* attack;
    BlockResult result;
    std::string type;       // of the record handed back
    std::string createdBy;  // of the record handed back
    size_t sourcesBlocked;
    bool unicast;  // a refused target's kind
  } cases[] = {
      {"null-route", "203.0.113.30", "null-route", nullptr, BlockResult::Applied, "null-route", "redis:req", 0, false},
      {"filter", "203.0.113.31", "filter", nullptr, BlockResult::Applied, "filter", "redis:req", 1, false},
      {"scrub", "203.0.113.32", "scrub", &scrubbable, BlockResult::Applied, "scrub", "auto:att-203.0.113.32", 0, false},
      {"scrub that announces nothing falls back to a filter", "203.0.113.33", "scrub", &unscrubbable,
       BlockResult::Applied, "filter", "redis:req", 1, false},
      {"scrub fallback without sources", "203.0.113.34", "scrub", &sourceless, BlockResult::NoSources, "", "", 0,
       false},
      {"scrub without its attack is a null-route", "203.0.113.35", "scrub", nullptr, BlockResult::Applied, "null-route",
       "redis:req", 0, false},
      {"already active", "203.0.113.30", "filter", nullptr, BlockResult::AlreadyActive, "null-route", "redis:req", 0,
       false},
      {"outside the scope", "192.0.2.1", "null-route", nullptr, BlockResult::Refused, "", "", 0, true},
      {"loopback", "127.0.0.1", "null-route", nullptr, BlockResult::Refused, "", "", 0, false},
  };
  std::string firstID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderRequest order;
    order.Channel = "console";
    order.TargetIP = c.target;
    order.Mode = c.mode;
    // Compares addresses, not contents: unscrubbable and sourceless differ only in target and id,
    // and the pointer picks out the one order that must arrive without sources.
    if (c.attack != &sourceless) order.SourceIPs = {listed, unlisted};
    order.RequestID = "req";
    order.Attack = c.attack;
    const OrderOutcome out = engine->Order(order);
    EXPECT_EQ(out.Result, c.result);
    EXPECT_EQ(out.TargetIP, c.target);
    EXPECT_EQ(out.SourcesBlocked, c.sourcesBlocked);
    if (c.type.empty()) {
      EXPECT_FALSE(out.Record);
      // Both sides are booleans: a refused order must carry a reason, and an order that merely had
      // no sources must not.
      EXPECT_EQ(out.Refusal.empty(), c.result != BlockResult::Refused);
      EXPECT_EQ(out.UnicastTarget, c.unicast);
      continue;
    }
    ASSERT_TRUE(out.Record);
    EXPECT_EQ(out.Record->Type, c.type);
    EXPECT_EQ(out.Record->CreatedBy, c.createdBy);
    // What is handed back is what is in force and stored.
    EXPECT_EQ(engine->GetActive(out.Record->ID), out.Record);
    auto stored = store.GetActive(out.Record->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CreatedBy, c.createdBy);
    if (c.target == "203.0.113.30") {
      // The first row stores the id. When the later filter order names the same target, it must
      // hand back that very record, still a null-route.
      if (firstID.empty()) firstID = out.Record->ID;
      EXPECT_EQ(out.Record->ID, firstID);  // the order changed nothing
    }
  }
  for (const char* target : {"203.0.113.31", "203.0.113.32", "203.0.113.33"}) {
    EXPECT_FALSE(speaker.Has(SourceBlockRuleName(target, listed))) << target;
    EXPECT_TRUE(speaker.Has(SourceBlockRuleName(target, unlisted))) << target;
  }
  // The out-of-scope target and the loopback address. The order that lacked sources is not a
  // refusal by the guard and is not counted.
  EXPECT_EQ(engine->Guard().RefusedCount(), 2u);
  // A filter whose every source is whitelisted announces nothing and is not
  // recorded.
  OrderRequest listedOnly;
  listedOnly.TargetIP = "203.0.113.36";
  listedOnly.Mode = "filter";
  listedOnly.SourceIPs = {listed, "198.51.100.2"};
  EXPECT_THROW(engine->Order(listedOnly), base::Error);
  EXPECT_TRUE(engine->BlockedSources("203.0.113.36").empty());
  EXPECT_TRUE(store.GetActiveByTargetIP("203.0.113.36").empty());
  // The targets ending in 30, 31, 32, 33 and 35. The one without sources, the two refused ones and
  // the fully whitelisted filter left no record.
  EXPECT_EQ(engine->GetActiveMitigations().size(), 5u);
}

// Every entry that can put a route on the routers passes the order's one
// check: a scrub asked for directly, and the check a manual route asks for
// alone, which also refuses a whitelisted source the route would name.
TEST_F(EngineScrubTest, ScrubAndVetPassTheOrdersCheck) {
  whitelist.Reload({models::WhitelistEntry{"w1", "198.51.100.0/30", "", {}, {}}});
  auto engine = makeEngine();
  engine->SetWhitelistMatcher(&whitelist);
  engine->SetBlockScope([](const std::string& ip) { return ip.starts_with("203.0.113."); });
  scrubbing.Start(false);
  engine->SetScrubbingEngine(&scrubbing);
  engine->Start(false);

  // Four different grounds for refusal: outside the block scope, loopback, multicast and not an
  // address at all. A refused scrub does not throw, so a caller cannot tell it from success by the
  // absence of an exception; the guard's count shows it.
  for (const char* target : {"192.0.2.1", "127.0.0.1", "224.0.0.1", "not-an-ip"}) {
    SCOPED_TRACE(target);
    EXPECT_NO_THROW(engine->ExecuteScrub(attack(target, {"dns_amplification"}, {"198.51.100.9"})));
  }
  EXPECT_EQ(engine->Guard().RefusedCount(), 4u);
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_EQ(scrubbing.ActiveRuleCount(), 0u);
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(engine->GetActiveMitigations().empty());

  // The target is judged before the sources, as the row with both an outside target and a
  // whitelisted source shows: it is refused for the target and leaves the whitelist flag false.
  // The unicast flag is true where the target is an ordinary address, and false for loopback or
  // text that is no address.
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> sources;
    bool allowed;
    bool unicast;
    bool whitelisted;
  } cases[] = {
      {"own target", "203.0.113.40", {}, true, false, false},
      {"own target, unlisted source", "203.0.113.40", {"198.51.100.9"}, true, false, false},
      {"whitelisted source", "203.0.113.40", {"198.51.100.1"}, false, true, true},
      {"outside the scope", "192.0.2.1", {}, false, true, false},
      {"outside the scope, whitelisted source", "192.0.2.1", {"198.51.100.1"}, false, true, false},
      {"loopback", "127.0.0.1", {}, false, false, false},
      {"no address", "bogus", {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderRequest order;
    order.Channel = "console";
    order.TargetIP = c.target;
    order.SourceIPs = c.sources;
    order.RequestID = "webui-bgp:" + c.target;
    OrderOutcome out;
    // Vet fills in the outcome and announces or records nothing. Of the five refusals in the table
    // four concern the target, which takes the guard's count from 4 to 8.
    EXPECT_EQ(engine->Vet(order, out), c.allowed);
    EXPECT_EQ(out.TargetIP, c.target);
    if (c.allowed) continue;
    EXPECT_EQ(out.Result, BlockResult::Refused);
    EXPECT_FALSE(out.Refusal.empty());
    EXPECT_EQ(out.UnicastTarget, c.unicast);
    EXPECT_EQ(out.WhitelistedSource, c.whitelisted);
  }
  // Targets refused by the guard are counted; a whitelisted source is not
  // a target refusal.
  EXPECT_EQ(engine->Guard().RefusedCount(), 8u);
  EXPECT_EQ(speaker.Booked(), 0u);
  EXPECT_TRUE(engine->GetActiveMitigations().empty());

  // Inside the network the scrub goes ahead.
  engine->ExecuteScrub(attack("203.0.113.41", {"dns_amplification"}, {"198.51.100.9"}));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Type, "scrub");
}

// Scrub rules are reconciled only for a target whose mitigation is a
// scrub: a filter's or null-route's removal would leave them behind, and a
// scrub source block shares its name with the filter's.
TEST_F(EngineScrubTest, UpdateScrubOnlyForAScrubMitigation) {
  auto engine = makeEngine();
  scrubbing.Start(false);
  engine->SetScrubbingEngine(&scrubbing);
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.20", "filter", {"198.51.100.1"}, "detection:a");
  engine->ExecuteBlock("203.0.113.21", "null-route", {}, "detection:b");
  speaker.ClearCalls();
  // A filter, a null-route and a target with no mitigation. For none of them may the update
  // announce anything, although the attack brings a vector and a source that is not yet blocked.
  for (const char* target : {"203.0.113.20", "203.0.113.21", "203.0.113.22"}) {
    engine->UpdateScrub(attack(target, {"dns_amplification"}, {"198.51.100.1", "198.51.100.2"}));
  }
  EXPECT_TRUE(speaker.adds.empty());
  EXPECT_EQ(scrubbing.ActiveRuleCount(), 0u);

  engine->RemoveMitigation("203.0.113.20", "unblock:a");
  EXPECT_FALSE(speaker.Has(SourceBlockRuleName("203.0.113.20", "198.51.100.1")));
  EXPECT_EQ(speaker.Booked(), 1u);  // only the null-route
}

// At start, scrub rules of a target without a scrub mitigation are ended.
TEST_F(EngineScrubTest, RestoreEndsScrubRulesNoScrubMitigationOwns) {
  {
    // A previous run scrubbed two targets; only one scrub record survived.
    auto first = makeEngine();
    scrubbing.Start(false);
    first->SetScrubbingEngine(&scrubbing);
    first->Start(false);
    first->ExecuteScrub(attack("203.0.113.30", {"dns_amplification"}, {}));
    first->ExecuteScrub(attack("203.0.113.31", {"dns_amplification"}, {}));
    // Deletes the mitigation row but not the scrub rules, which live in a store of their own, so
    // the second target's rules are left without an owner.
    for (const auto& m : store.ListActive())
      if (m.TargetIP == "203.0.113.31") store.DeleteActive(m.ID);
  }
  // A new speaker with an empty book, so whatever it holds at the end was announced after the
  // restart.
  FakeSpeaker fresh;
  ScrubbingEngine restarted{cfg, logging::Logger::Nop(), fresh, gen, scrubStore, &whitelist, clock};
  auto engine =
      std::make_unique<Engine>(MitigationConfig{3600}, "edge-a", logging::Logger::Nop(), store, nullptr, clock);
  engine->SetBGPSpeaker(&fresh);
  engine->SetScrubbingEngine(&restarted);
  // The scrubbing engine starts first and brings back the stored rules; the mitigation engine's
  // start can then end those whose target has no scrub record. The final check covers the rule
  // store too, so that the ended rules do not return at the next start.
  restarted.Start(false);
  engine->Start(false);
  EXPECT_TRUE(fresh.Has("SCRUB-203-0-113-30-DNS"));
  EXPECT_FALSE(fresh.Has("SCRUB-203-0-113-31-DNS"));
  EXPECT_EQ(restarted.Targets(), (std::vector<std::string>{"203.0.113.30"}));
  for (const auto& r : scrubStore.ListActive()) EXPECT_EQ(r.TargetIP, "203.0.113.30");
}

// Removing a filter reports the blocks it could not withdraw and keeps
// them, with the record, for the next attempt.
TEST_F(EngineTest, FilterRemovalThatFailsKeepsTheRecordAndTheSources) {
  auto engine = makeEngine();
  engine->Start(false);
  const std::vector<std::string> srcs = sources(3);
  engine->ExecuteBlock("203.0.113.9", "filter", srcs, "r");
  // Only the middle one of three withdrawals fails. The other two are really withdrawn and
  // forgotten, so the filter shrinks to the one source that may still be on the routers.
  speaker.failRemove.insert(SourceBlockRuleName("203.0.113.9", srcs[1]));
  EXPECT_THROW(engine->RemoveMitigation("203.0.113.9", "unblock:a"), base::Error);
  ASSERT_EQ(engine->GetActiveMitigations().size(), 1u);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(engine->BlockedSources("203.0.113.9"), (std::vector<std::string>{srcs[1]}));
  EXPECT_FALSE(speaker.Has(SourceBlockRuleName("203.0.113.9", srcs[0])));
  EXPECT_EQ(store.ListActive().size(), 1u);

  speaker.failRemove.clear();
  speaker.ClearCalls();
  EXPECT_NO_THROW(engine->RemoveMitigation("203.0.113.9", "unblock:b"));
  // The retry sends exactly one withdrawal; the sources already withdrawn are not tried again.
  EXPECT_EQ(speaker.removes, (std::vector<std::string>{SourceBlockRuleName("203.0.113.9", srcs[1])}));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].RemovalReason, "unblock:b");
  EXPECT_TRUE(engine->BlockedSources("203.0.113.9").empty());
}

// Records whose expiry passed while the node was down are ended at start,
// not announced again.
TEST_F(EngineTest, RestoreEndsExpiredRecordsWithoutAnnouncingThem) {
  auto record = [&](const std::string& target, int minutesAgo) {
    models::MitigationAction m;
    m.ID = base::NewUUID();
    m.TargetIP = target;
    m.Type = "null-route";
    m.Status = "active";
    m.EdgeName = "edge-a";
    m.CreatedAt = clock.Now() - std::chrono::minutes(minutesAgo);
    m.UpdatedAt = m.CreatedAt;
    m.ExpiresAt = m.CreatedAt + std::chrono::hours(1);
    m.CreatedBy = "redis:detection:old";
    store.SaveActive(m);
    return m;
  };
  // With a lifetime of one hour, a row made 30 minutes ago has 30 left and one made 61 minutes ago
  // ran out a minute before the start.
  auto live = record("203.0.113.1", 30);
  auto lapsed = record("203.0.113.2", 61);
  auto engine = makeEngine();
  engine->Start(false);
  auto active = engine->GetActiveMitigations();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, live.ID);
  EXPECT_TRUE(speaker.Has("NR-203.0.113.1"));
  // Looks at the calls and not at the book: a route announced and withdrawn again would be missing
  // from the book as well, but would still count here.
  EXPECT_EQ(std::count(speaker.adds.begin(), speaker.adds.end(), "NR-203.0.113.2"), 0);
  ASSERT_EQ(removed.size(), 1u);  // reported through the callback set before Start
  EXPECT_EQ(removed[0].ID, lapsed.ID);
  EXPECT_EQ(removed[0].RemovalReason, "expired");
  EXPECT_FALSE(store.GetActive(lapsed.ID).has_value());
}

// The records restored at start are listed, kept from lapsing and
// removed as restored ones only until somebody renews or takes them over;
// a record made in this run never is one.
TEST_F(EngineTest, RestoredRecordsAreKeptAndRemovedOnlyUntilTakenOver) {
  // Stores a row of an earlier run, five minutes old and so with 55 minutes to live. The creator
  // varies, since the callers below choose restored records by it.
  auto record = [&](const std::string& target, const std::string& createdBy) {
    models::MitigationAction m;
    m.ID = base::NewUUID();
    m.TargetIP = target;
    m.Type = "null-route";
    m.Status = "active";
    m.EdgeName = "edge-a";
    m.CreatedAt = clock.Now() - std::chrono::minutes(5);
    m.UpdatedAt = m.CreatedAt;
    m.ExpiresAt = m.CreatedAt + std::chrono::hours(1);
    m.CreatedBy = createdBy;
    store.SaveActive(m);
    return m;
  };
  auto adopted = record("203.0.113.1", "redis:detection:a1");
  auto held = record("203.0.113.2", "redis:detection:a2");
  auto operatorBlock = record("203.0.113.3", "redis:webui:x");
  auto engine = makeEngine();
  engine->Start(false);
  // The engine turns this into "redis:detection:a4", which byAttack would accept. Its absence from
  // the list therefore shows that a record made in this run is not treated as restored.
  engine->ExecuteBlock("203.0.113.4", "null-route", {}, "detection:a4");
  auto byAttack = [](const models::MitigationAction& m) { return m.CreatedBy.starts_with("redis:detection:"); };
  // Sorted, so that the comparisons do not depend on the order in which the engine lists its
  // records.
  auto restored = [&] {
    std::vector<std::string> out;
    for (const auto& m : engine->RestoredMitigations(byAttack)) out.push_back(m.TargetIP);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(restored(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));

  // Kept: the expiry moves only once it comes near, and the record stays a
  // restored one.
  EXPECT_TRUE(
      engine->KeepRestored("203.0.113.2", clock.Now() + std::chrono::minutes(30), clock.Now() + std::chrono::hours(1)));
  // The first time is a threshold and the second the new expiry. The record has 55 minutes left,
  // which is beyond the threshold of 30, so the call succeeds and leaves the expiry alone.
  EXPECT_EQ(store.GetActive(held.ID)->ExpiresAt, held.ExpiresAt);
  clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(
      engine->KeepRestored("203.0.113.2", clock.Now() + std::chrono::minutes(30), clock.Now() + std::chrono::hours(1)));
  // After another 30 minutes 25 are left, less than the threshold of 30, so the expiry moved to a
  // full hour from now, in the store as well.
  EXPECT_EQ(store.GetActive(held.ID)->ExpiresAt, clock.Now() + std::chrono::hours(1));
  EXPECT_EQ(restored(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));

  // Taken over by a new attack: no longer a restored record.
  ASSERT_TRUE(engine->AdoptMitigation("203.0.113.1", adopted.ID, "b1", "redis:detection:b1",
                                      clock.Now() + std::chrono::hours(1)));
  EXPECT_EQ(restored(), (std::vector<std::string>{"203.0.113.2"}));
  auto reason = [](const models::MitigationAction& m) { return "ended:" + m.CreatedBy; };
  // Three targets that are not restored records: one taken over, one blocked in this run and one
  // without a mitigation. Keeping and removing both return false for them, so a caller clearing
  // leftovers cannot hit a block that someone else now owns.
  for (const char* target : {"203.0.113.1", "203.0.113.4", "203.0.113.9"}) {
    EXPECT_FALSE(engine->KeepRestored(target, clock.Now() + std::chrono::hours(2), clock.Now() + std::chrono::hours(2)))
        << target;
    EXPECT_FALSE(engine->RemoveRestored(target, reason)) << target;
  }
  // The refused calls asked for two hours; the expiry set by the takeover still stands.
  EXPECT_EQ(store.GetActive(adopted.ID)->ExpiresAt, clock.Now() + std::chrono::hours(1));

  ASSERT_TRUE(speaker.Has("NR-203.0.113.2"));
  // The reason is built from the record being removed, which is why a function is passed. The
  // second call finds nothing left and returns false.
  EXPECT_TRUE(engine->RemoveRestored("203.0.113.2", reason));
  EXPECT_FALSE(engine->RemoveRestored("203.0.113.2", reason));
  EXPECT_FALSE(speaker.Has("NR-203.0.113.2"));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].ID, held.ID);
  EXPECT_EQ(removed[0].RemovalReason, "ended:redis:detection:a2");
  std::vector<std::string> left;
  for (const auto& m : engine->GetActiveMitigations()) left.push_back(m.TargetIP);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"203.0.113.1", "203.0.113.3", "203.0.113.4"}));
  // The operator's block keeps its own expiry.
  EXPECT_EQ(store.GetActive(operatorBlock.ID)->ExpiresAt, operatorBlock.ExpiresAt);
}

// The refusal names the channel the order came by, whichever it was.
TEST_F(EngineTest, RefusedBlocksNameTheirChannel) {
  std::vector<std::string> lines;
  auto scoped = makeScopedEngine(lines);
  Engine& engine = *scoped;
  for (const char* channel : {"console", "detection", "redis", "peer", "mesh"}) {
    EXPECT_EQ(engine.ExecuteBlock("8.8.8.8", "null-route", {}, "r", channel), BlockResult::Refused);
    clock.Advance(kRefusalQuiet);  // a quiet period apart: each is logged
  }
  // Leaves out the channel argument, which makes the order count as "direct".
  EXPECT_EQ(engine.ExecuteBlock("8.8.4.4", "null-route", {}, "r"), BlockResult::Refused);
  std::vector<std::string> channels;
  for (const auto& l : lines) {
    if (l.find("\"msg\":\"Refusing mitigation order\"") == std::string::npos) continue;
    const auto at = l.find("\"channel\":\"");
    ASSERT_NE(at, std::string::npos) << l;
    // The searched key with its opening quote is 11 characters long, so the copy starts at the
    // value and runs up to the closing quote.
    channels.push_back(l.substr(at + 11, l.find('"', at + 11) - at - 11));
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"console", "detection", "redis", "peer", "mesh", "direct"}));
  EXPECT_TRUE(engine.GetActiveMitigations().empty());
}

// Redis refuses an order every second for three quiet periods while one
// peer order is refused in the middle: the peer refusal gets its own line,
// and the Redis flood one line per quiet period, each counting the
// refusals left out before it.
TEST_F(EngineTest, RefusalLogsKeepAQuietPeriodPerChannelAndCountWhatTheyLeftOut) {
  std::vector<std::string> lines;
  auto scoped = makeScopedEngine(lines);
  Engine& engine = *scoped;
  // Taken from the engine's own constant, so the test follows if the quiet period changes; the
  // loop below then moves the clock by one second for each Redis order.
  const int perQuiet = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kRefusalQuiet).count());
  for (int i = 0; i < 3 * perQuiet; ++i) {
    EXPECT_EQ(engine.ExecuteBlock("8.8.8.8", "null-route", {}, "r", "redis"), BlockResult::Refused);
    if (i == perQuiet / 2)
      EXPECT_EQ(engine.ExecuteBlock("8.8.4.4", "null-route", {}, "p", "peer"), BlockResult::Refused);
    clock.Advance(std::chrono::seconds(1));
  }
  std::vector<std::pair<std::string, uint64_t>> logged;  // channel, unlogged
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    if (j["msg"] == "Refusing mitigation order") logged.emplace_back(j["channel"], j["unlogged"]);
  }
  // Redis lines fall at the start of each period. If the period were 60 seconds, they would come
  // at 0, 60 and 120, and the second and third would each report the 59 refusals between. The
  // refusals after the last line are not in any line yet, but the guard's total has them: three
  // periods and the one from the peer.
  const uint64_t between = static_cast<uint64_t>(perQuiet) - 1;
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, uint64_t>>{
                        {"redis", 0}, {"peer", 0}, {"redis", between}, {"redis", between}}));
  EXPECT_EQ(engine.Guard().RefusedCount(), static_cast<uint64_t>(3 * perQuiet + 1));
}

TEST_F(EngineTest, RowsOfARenamedEdgeAreThisNodesAfterARestart) {
  {
    auto before = makeEngine(true, "edge-old");
    before->Start(false);
    ASSERT_EQ(before->ExecuteBlock("203.0.113.20", "null-route", {}, "early"), BlockResult::Applied);
    // The early block ends 60 minutes after the test's start and the late one at 110. The restart
    // comes at 50 + 20 = 70 minutes, when the first is 10 minutes past its expiry and the second
    // still has 40 to run.
    clock.Advance(std::chrono::minutes(50));
    ASSERT_EQ(before->ExecuteBlock("203.0.113.21", "null-route", {}, "late"), BlockResult::Applied);
    before->Stop();
  }
  clock.Advance(std::chrono::minutes(20));  // the early one expired while the node was down
  FakeSpeaker fresh;                        // a new process: nothing is booked
  auto after =
      std::make_unique<Engine>(MitigationConfig{3600}, "edge-new", logging::Logger::Nop(), store, nullptr, clock);
  after->SetBGPSpeaker(&fresh);
  after->Start(false);

  // The live one is taken over under the new name and put back on the routers.
  auto active = after->ListActive();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].TargetIP, "203.0.113.21");
  EXPECT_EQ(active[0].EdgeName, "edge-new");
  EXPECT_TRUE(fresh.Has("NR-203.0.113.21"));
  auto stored = store.ListActive();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].EdgeName, "edge-new");
  // The expired one is ended as its record says, not listed as active.
  EXPECT_FALSE(fresh.Has("NR-203.0.113.20"));
  bool expired = false;
  for (const auto& m : history()) expired |= m.TargetIP == "203.0.113.20" && m.RemovalReason == "expired";
  EXPECT_TRUE(expired);

  // A removal removes the row; one that finds nothing says so.
  EXPECT_TRUE(after->RemoveMitigation("203.0.113.21", "unblock:x"));
  EXPECT_FALSE(fresh.Has("NR-203.0.113.21"));
  EXPECT_TRUE(store.ListActive().empty());
  EXPECT_FALSE(after->RemoveMitigation("203.0.113.21", "unblock:x"));
  EXPECT_FALSE(after->RemoveMitigation("203.0.113.20", "unblock:x"));
}

TEST_F(EngineTest, RouteSaysWhetherARouteLeftTheNode) {
  auto logOnly = makeEngine(false);
  logOnly->Start(false);
  logOnly->ExecuteBlock("203.0.113.30", "null-route", {}, "r");
  auto m = logOnly->ListActive().at(0);
  EXPECT_EQ(logOnly->Route(m), RouteState::NotAnnounced);
  EXPECT_STREQ(RouteStateText(logOnly->Route(m)), "not_announced");
  // Both engines use one store. Without this removal the next Start would restore the row and
  // announce it, and the loop below would meet a third record.
  logOnly->RemoveMitigation("203.0.113.30", "r");

  auto engine = makeEngine();
  engine->Start(false);
  engine->ExecuteBlock("203.0.113.31", "null-route", {}, "r");
  engine->ExecuteBlock("203.0.113.32", "filter", {"198.51.100.1"}, "r");
  for (const auto& rec : engine->ListActive()) {
    SCOPED_TRACE(rec.TargetIP);
    EXPECT_EQ(engine->Route(rec), RouteState::Announced);
    // Dropping the session leaves the routes booked, so the state becomes waiting and not
    // unannounced. It is set back in each round because the next record is first expected to be
    // announced.
    speaker.established = false;
    EXPECT_EQ(engine->Route(rec), RouteState::AwaitingSession);
    EXPECT_STREQ(RouteStateText(engine->Route(rec)), "awaiting_session");
    speaker.established = true;
  }
  // A record that is no longer in force has no route.
  auto gone = engine->ListActive().at(0);
  // The copy in gone was taken while the block was in force and still says so; Route must go by
  // what the engine holds now, not by the record handed to it.
  engine->RemoveMitigation(gone.TargetIP, "r");
  EXPECT_EQ(engine->Route(gone), RouteState::NotAnnounced);
}

TEST_F(EngineTest, AMitigationWhoseSaveFailsStaysListedAndIsWrittenLater) {
  // Wraps the fixture's store and refuses writes while its flag is set. The engine works through
  // the wrapper, and the checks read the real store behind it to see what was truly written. The
  // flag is raised after Start, so the start itself is not disturbed.
  testing::FullDiskStore full(store);
  Engine engine(MitigationConfig{3600}, "edge-a", logging::Logger::Nop(), full, nullptr, clock);
  engine.SetBGPSpeaker(&speaker);
  engine.Start(false);
  full.full = true;

  // The route takes precedence over the record: the block is announced and listed even though it
  // could not be saved, and the result and LastError tell the caller so.
  EXPECT_EQ(engine.ExecuteBlock("203.0.113.40", "null-route", {}, "r1"), BlockResult::AppliedUnrecorded);
  EXPECT_TRUE(speaker.Has("NR-203.0.113.40"));
  auto listed = engine.ListActive();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LastError, "record not saved: database or disk is full");
  ASSERT_TRUE(engine.GetActive(listed[0].ID).has_value());
  EXPECT_TRUE(store.ListActive().empty());
  // The return value is the number of records that still wait to be written, so 1 means that the
  // retry failed again.
  EXPECT_EQ(engine.RetryUnsavedRecords(), 1u) << "still full";

  full.full = false;
  EXPECT_EQ(engine.RetryUnsavedRecords(), 0u);
  ASSERT_EQ(store.ListActive().size(), 1u);
  // The retry writes the record already in force, under its old id, and clears the error in the
  // store and in the engine.
  EXPECT_EQ(store.ListActive()[0].ID, listed[0].ID);
  EXPECT_TRUE(store.ListActive()[0].LastError.empty());
  EXPECT_TRUE(engine.ListActive()[0].LastError.empty());

  // A removal whose history move fails is retried too, so the row does not
  // stay "active" for a route that is gone.
  full.full = true;
  // Returns true because the route was withdrawn and the block is over. Until the retry works, the
  // stored row still says active, which a restart would take as a block to restore.
  EXPECT_TRUE(engine.RemoveMitigation("203.0.113.40", "unblock:r1"));
  EXPECT_FALSE(speaker.Has("NR-203.0.113.40"));
  EXPECT_TRUE(engine.ListActive().empty());
  EXPECT_EQ(store.ListActive().size(), 1u);
  full.full = false;
  EXPECT_EQ(engine.RetryUnsavedRecords(), 0u);
  EXPECT_TRUE(store.ListActive().empty());
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].RemovalReason, "unblock:r1");
}

// A stop while records could not be written (a full disk) tries each write
// once more. Freed in time, the blocks are back after the restart; still
// full, each record that is lost is named in an error line with its
// target, type and expiry, once however often Stop is called.
TEST_F(EngineTest, StopRetriesUnsavedRecordsOnceAndNamesThoseStillUnsaved) {
  constexpr char kLost[] = "Mitigation record could not be saved before shutdown; it is lost after the restart";
  // Each round has its own directory, database and speaker, so rows saved in the first round
  // cannot be found in the second.
  for (const bool freedBeforeStop : {true, false}) {
    SCOPED_TRACE(freedBeforeStop ? "disk freed before the stop" : "disk still full at the stop");
    ::torvane::testing::TempDir d;
    storage::Database database(d.file("torvane.db"));
    storage::MitigationDBStore real(database, clock);
    testing::FullDiskStore full(real);
    FakeSpeaker routes;
    std::vector<std::string> lines;
    auto engine = std::make_unique<Engine>(
        MitigationConfig{3600}, "edge-a",
        logging::Logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); }), full, nullptr, clock);
    engine->SetBGPSpeaker(&routes);
    engine->Start(false);
    // Saved while there is still room, so that its later removal has a stored row whose move to
    // history can fail.
    ASSERT_EQ(engine->ExecuteBlock("203.0.113.62", "null-route", {}, "r0"), BlockResult::Applied);
    full.full = true;
    ASSERT_EQ(engine->ExecuteBlock("203.0.113.60", "null-route", {}, "r1"), BlockResult::AppliedUnrecorded);
    ASSERT_EQ(engine->ExecuteBlock("203.0.113.61", "filter", {"198.51.100.7"}, "r2"), BlockResult::AppliedUnrecorded);
    ASSERT_TRUE(engine->RemoveMitigation("203.0.113.62", "unblock:r0"));  // its history move fails
    const base::Time expires = clock.Now() + std::chrono::seconds(3600);

    full.full = !freedBeforeStop;
    const int refusedBefore = full.refusedWrites;
    // The count of refused writes is taken just before, so the difference covers both Stop calls
    // and the destructor. The three pending writes are two saves and one move to history; the
    // later stops must not try them again.
    engine->Stop();
    engine->Stop();
    // Holding the engine by pointer lets the test run the destructor here and read the log lines
    // afterwards.
    engine.reset();  // the destructor stops too

    std::map<std::string, std::pair<std::string, std::string>> lost;  // target: type, status
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] != kLost) continue;
      EXPECT_EQ(j["level"], "error");
      EXPECT_EQ(j["expires_at"], base::FormatRFC3339(expires)) << l;
      // Checked before the assignment, since the map would silently overwrite the first entry and
      // hide a record that is named twice.
      EXPECT_FALSE(lost.contains(j["target_ip"])) << "named twice: " << l;
      lost[j["target_ip"]] = {j["type"], j["status"]};
    }
    if (!freedBeforeStop) {
      EXPECT_EQ(full.refusedWrites - refusedBefore, 3) << "one more try for each record";
      EXPECT_EQ(lost, (std::map<std::string, std::pair<std::string, std::string>>{
                          {"203.0.113.60", {"null-route", "active"}},
                          {"203.0.113.61", {"filter", "active"}},
                          {"203.0.113.62", {"null-route", "removed"}},
                      }));
      continue;
    }
    EXPECT_TRUE(lost.empty());
    // The rows say what was in force, and not the removed one; the restart
    // puts the null-route back on the routers.
    std::vector<std::string> rows;
    for (const auto& m : real.ListActive()) rows.push_back(m.TargetIP + " " + m.Type);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"203.0.113.60 null-route", "203.0.113.61 filter"}));
    FakeSpeaker fresh;
    // Works on the real store, as a restarted node would, with a new speaker that holds only what
    // this start announces.
    Engine after(MitigationConfig{3600}, "edge-a", logging::Logger::Nop(), real, nullptr, clock);
    after.SetBGPSpeaker(&fresh);
    after.Start(false);
    EXPECT_TRUE(fresh.Has("NR-203.0.113.60"));
  }
}

}  // namespace
}  // namespace torvane::mitigation
