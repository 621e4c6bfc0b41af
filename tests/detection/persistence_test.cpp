#include "detection/persistence.h"

#include <cmath>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "storage/database.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

storage::BaselineRecord row(const std::string& ip, int direction, double mean, int64_t samples, base::Time at) {
  return storage::BaselineRecord{ip, direction, mean,    25,  samples, mean * 500, 1e4, samples,
                                 20, 1,         samples, 500, 4,       samples,    at};
}

class PersistenceTest : public ::testing::Test {
 protected:
  PersistenceTest() : db_(dir_.file("torvane.db")), store_(db_) {}

  std::unique_ptr<BaselinePersistence> make(BaselineTracker& t, int64_t maxAgeHours = 24) {
    return std::make_unique<BaselinePersistence>(
        t, store_, logging::Logger(logging::Options{}, [this](std::string_view l) { logs_ += l; }), 60, maxAgeHours,
        clock_);
  }

  torvane::testing::TempDir dir_;
  storage::Database db_;
  storage::BaselineDBStore store_;
  base::ManualClock clock_;
  std::string logs_;
};

TEST_F(PersistenceTest, LoadDropsOldAndInvalidRowsAndImportsTheRest) {
  const base::Time now = clock_.Now();
  store_.SaveAll({
      row("10.0.0.1", 0, 1000, 120, now - 23h),  // loaded
      row("10.0.0.2", 1, 2000, 80, now - 25h),   // too old: deleted
      row("10.0.0.3", 0, INFINITY, 80, now - 1h),
      row("10.0.0.4", 0, -5, 80, now - 1h),
      row("10.0.0.5", 0, 1000, -1, now - 1h),
      row("10.0.0.6", 0, 1000, 80, now + 1h),  // saved in the future
      row("10.0.0.7", 7, 1000, 80, now - 1h),  // no such direction
      row("2001:db8::1", 0, 1000, 80, now - 1h),
  });
  BaselineTracker t(0.05, 60, clock_);
  make(t)->LoadBaselines();
  EXPECT_EQ(t.Stats(), (std::pair<int64_t, int64_t>{1, 1}));  // mature at once
  const auto b = t.Get(TrafficKey{"10.0.0.1", ipfix::FlowDirection::Inbound});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->PacketRate.Mean, 1000);
  EXPECT_EQ(b->PacketRate.Samples, 120);
  EXPECT_FALSE(b->UnderAttack);
  EXPECT_NE(logs_.find("\"msg\":\"Deleted stale baselines\""), std::string::npos) << logs_;
  EXPECT_NE(logs_.find("\"count\":1"), std::string::npos);
  EXPECT_NE(logs_.find("\"loaded\":7"), std::string::npos) << logs_;
  EXPECT_NE(logs_.find("\"imported\":1"), std::string::npos);
  EXPECT_EQ(store_.LoadAll().size(), 7u);
}

TEST_F(PersistenceTest, MaxAgeZeroDeletesEverythingAndNothingIsLoaded) {
  store_.SaveAll({row("10.0.0.1", 0, 1000, 120, clock_.Now() - 1s)});
  BaselineTracker t(0.05, 60, clock_);
  make(t, 0)->LoadBaselines();
  EXPECT_EQ(t.Stats().first, 0);
  EXPECT_NE(logs_.find("No persisted baselines found"), std::string::npos);
}

TEST_F(PersistenceTest, SavesRewriteEveryBaselineAndStopSavesOnceMore) {
  BaselineTracker t(0.05, 60, clock_);
  auto p = make(t);
  p->save();  // nothing to save: nothing written, nothing logged
  EXPECT_TRUE(store_.LoadAll().empty());
  EXPECT_EQ(logs_, "");

  const TrafficKey in{"10.0.0.1", ipfix::FlowDirection::Inbound};
  const TrafficKey out{"10.0.0.1", ipfix::FlowDirection::Outbound};
  t.UpdateWithAlpha(in, 1000, 500000, 20, 500, 0.05);
  t.UpdateWithAlpha(out, 10, 5000, 2, 500, 0.05);
  t.SetAttackState(in, true);
  p->Start();
  clock_.Advance(1min);
  p->Stop();  // final save on this task
  EXPECT_NE(logs_.find("Baseline persistence started"), std::string::npos);
  EXPECT_NE(logs_.find("Performing final baseline save..."), std::string::npos);
  auto rows = store_.LoadAll();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.UpdatedAt, clock_.Now());
    EXPECT_EQ(r.PacketRateSamples, 1);
    EXPECT_EQ(r.PacketRateMean, r.Direction == 0 ? 1000 : 10);
  }
  // A save interval below 1 s falls back to the default.
  BaselinePersistence odd(t, store_, logging::Logger::Nop(), 0, 24, clock_);
  EXPECT_EQ(odd.saveInterval(), 60s);
}

}  // namespace
}  // namespace torvane::detection
