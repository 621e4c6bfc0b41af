#include "detection/temporal.h"

#include <gtest/gtest.h>

#include "../support/storage_tz.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

const TrafficKey kKey{"10.0.0.1", ipfix::FlowDirection::Inbound};
// Sunday 4 January 2026, 12:00 UTC: slot 12 in UTC.
const base::Time kSunday = base::FromCivilUTC(2026, 1, 4, 12, 0, 0);

TEST(TemporalTrackerTest, SlotOfATimeIsLocalWeekdayAndHour) {
  {
    torvane::testing::ScopedTZ utc("UTC");
    EXPECT_EQ(TimeSlot(base::FromCivilUTC(2026, 1, 4, 0, 30)), 0);      // Sunday 00:30
    EXPECT_EQ(TimeSlot(base::FromCivilUTC(2026, 1, 10, 23, 59)), 167);  // Saturday 23:59
    EXPECT_EQ(TimeSlot(kSunday), 12);
  }
  torvane::testing::ScopedTZ plusTwo("XYZ-2");                     // two hours east of UTC
  EXPECT_EQ(TimeSlot(base::FromCivilUTC(2026, 1, 3, 22, 30)), 0);  // Sunday 00:30 there
}

TEST(TemporalTrackerTest, FirstSampleSetsTheMeansThenAlphaMovesThem) {
  torvane::testing::ScopedTZ utc("UTC");
  base::ManualClock clock(kSunday);
  TemporalTracker t(0.05, clock);
  t.Update(kKey, 1000, 64000);
  auto slot = t.Profile(kKey)->Slots[12];
  EXPECT_EQ(slot.PacketRateMean, 1000);
  EXPECT_EQ(slot.OctetRateMean, 64000);
  EXPECT_EQ(slot.PacketRateVariance, 0);
  EXPECT_EQ(slot.Samples, 1);
  t.Update(kKey, 2000, 64000);
  slot = t.Profile(kKey)->Slots[12];
  EXPECT_NEAR(slot.PacketRateMean, 1050, 1e-9);
  EXPECT_NEAR(slot.PacketRateVariance, 0.95 * 0.05 * 1e6, 1e-6);
  EXPECT_EQ(slot.Samples, 2);
  EXPECT_EQ(t.Len(), 1);
  // Not IPv4 text: not tracked.
  t.Update(TrafficKey{"not an address", ipfix::FlowDirection::Inbound}, 1, 1);
  EXPECT_EQ(t.Len(), 1);
}

TEST(TemporalTrackerTest, AdjustThreshold) {
  struct Case {
    const char* name;
    int currentSamples;
    double currentMean;
    int otherSlots;  // each with 5 samples
    double otherMean;
    double want;  // for a base of 4
  };
  const Case cases[] = {
      {"9 samples in the current slot", 9, 300, 5, 60, 4},
      {"only the current slot qualifies", 10, 300, 0, 0, 4},
      {"average below 1", 10, 0.5, 1, 0.5, 4},
      {"ratio 3 is held at 2", 10, 300, 5, 60, 8},
      {"ratio 1.5", 10, 150, 1, 50, 6},
      {"ratio 0.8 never lowers it", 10, 80, 1, 120, 4},
  };
  torvane::testing::ScopedTZ utc("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(kSunday);
    TemporalTracker t(0.05, clock);
    for (int s = 1; s <= c.otherSlots; ++s) {
      clock.Set(kSunday + std::chrono::hours(s));
      for (int i = 0; i < 5; ++i) t.Update(kKey, c.otherMean, 0);
    }
    clock.Set(kSunday);
    for (int i = 0; i < c.currentSamples; ++i) t.Update(kKey, c.currentMean, 0);
    EXPECT_NEAR(t.AdjustThreshold(kKey, 4), c.want, 1e-9);
  }
  base::ManualClock clock(kSunday);
  TemporalTracker t(0.05, clock);
  EXPECT_EQ(t.AdjustThreshold(kKey, 4), 4);  // no profile
}

TEST(TemporalTrackerTest, IdleKeysAreEvictedAfterFourHours) {
  base::ManualClock clock(kSunday);
  TemporalTracker t(0.05, clock);
  t.Update(kKey, 1, 1);
  clock.Advance(4h);
  EXPECT_EQ(t.EvictStale(), 0);
  clock.Advance(1s);
  EXPECT_EQ(t.EvictStale(), 1);
  EXPECT_EQ(t.Len(), 0);
}

}  // namespace
}  // namespace torvane::detection
