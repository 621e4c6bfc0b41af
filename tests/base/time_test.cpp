#include "base/time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Time, FormatsLikeGo) {
  struct Case {
    base::Time t;
    const char* want;
  } cases[] = {
      {base::kZeroTime, "0001-01-01T00:00:00Z"},
      {base::FromCivilUTC(2026, 2, 27, 21, 7, 55), "2026-02-27T21:07:55Z"},
      {base::FromCivilUTC(2026, 2, 27, 21, 7, 55, 500000000), "2026-02-27T21:07:55.5Z"},
      {base::FromCivilUTC(2026, 2, 27, 21, 7, 55, 123456789), "2026-02-27T21:07:55.123456789Z"},
      {base::FromCivilUTC(1999, 12, 31, 23, 59, 59, 1000), "1999-12-31T23:59:59.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatRFC3339Nano(c.t), c.want);
    auto back = base::ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(Time, ParsesOffsetsAndRejectsJunk) {
  auto t = base::ParseRFC3339("2026-02-27T22:07:55+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2026-02-27T21:07:55Z");
  for (const char* bad : {"", "2026-02-27", "2026-02-27T21:07:55", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-02-27T21:07:55.Z", "2026-02-27T21:07:55Zjunk"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, DurationsLikeGo) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {1500ms, "1.5s"}, {90s, "1m30s"},
      {3600s, "1h0m0s"}, {500ms, "500ms"}, {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},  {-2s, "-2s"},     {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

TEST(TimeTest, SettingSpansAreClampedBeforeTheyOverflow) {
  const auto century = base::kMaxSettingSpan;
  struct Case {
    int64_t count;
    base::Duration unit;
    base::Duration want;
  } cases[] = {
      {10, 1s, 10s},
      {-3, std::chrono::minutes(1), -3min},
      {0, std::chrono::hours(24), 0s},
      {INT64_MAX, 1s, century},
      {4294967297, std::chrono::hours(24), century},
      {INT64_MIN, std::chrono::hours(1), -century},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ClampedSpan(c.count, c.unit), c.want) << c.count;

  const base::Time now = base::FromCivilUTC(2026, 12, 16);
  EXPECT_EQ(base::SaturatingSub(now, 24h), now - 24h);
  EXPECT_EQ(base::SaturatingSub(base::Time::min() + 1h, 2h), base::Time::min());
  EXPECT_EQ(base::SaturatingAdd(base::Time::max() - 1h, 2h), base::Time::max());
  EXPECT_EQ(base::SaturatingSub(base::Time::max() - 1h, -2h), base::Time::max());
  EXPECT_EQ(base::SaturatingAdd(now, base::Duration::max()), base::Time::max());
  // A century either way of this era stays inside what Time holds.
  EXPECT_LT(base::SaturatingSub(now, century), now);
  EXPECT_GT(base::SaturatingAdd(now, century), now);
}
