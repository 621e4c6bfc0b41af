#include "web/format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "web/console.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

TEST(Format, TimeSinceTable) {
  base::Time now = base::FromCivilUTC(2026, 3, 1, 12, 0, 0);
  struct Case {
    base::Duration ago;
    const char* want;
  } cases[] = {
      {0s, "just now"},   {59s, "just now"},  {-5min, "just now"},    {90s, "1m ago"},
      {59min, "59m ago"}, {1h, "1h ago"},     {3h + 59min, "3h ago"}, {23h + 59min, "23h ago"},
      {24h, "1 day ago"}, {47h, "1 day ago"}, {48h, "2 days ago"},    {24h * 10, "10 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeSince(now - c.ago, now), c.want) << base::FormatDuration(c.ago);
  EXPECT_EQ(timeSince(std::optional<base::Time>{}, now), "-");
  EXPECT_EQ(timeSince(std::optional<base::Time>{now - 2h}, now), "2h ago");
}

TEST(Format, NumbersBytesAndRatios) {
  struct NumCase {
    int64_t n;
    const char* want;
  } nums[] = {{0, "0"},          {999, "999"}, {1000, "1.0K"},         {1500, "1.5K"}, {999999, "1000.0K"},
              {1000000, "1.0M"}, {-5, "-5"},   {2500000000, "2500.0M"}};
  for (const auto& c : nums) EXPECT_EQ(formatNumber(c.n), c.want) << c.n;
  EXPECT_EQ(formatNumber(uint64_t{1000}), "1.0K");
  // A 32-bit number is the number it is, never 0.
  EXPECT_EQ(formatNumber(int32_t{1234}), "1.2K");
  EXPECT_EQ(toFloat(int32_t{7}), 7.0);
  EXPECT_EQ(toFloat(uint64_t{1} << 40), 1099511627776.0);

  struct ByteCase {
    double n;
    const char* want;
  } bytes[] = {{0, "0 B"},      {999, "999 B"},    {1000, "1.0 KB"}, {1536, "1.5 KB"},
               {1e6, "1.0 MB"}, {2.5e9, "2.5 GB"}, {1e12, "1.0 TB"}, {3.21e15, "3210.0 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;

  EXPECT_EQ(percentOf(5, 0), 0);
  EXPECT_EQ(percentOf(1, 4), 25);
  EXPECT_EQ(ratioOrZero(1, 0), 0);
  EXPECT_EQ(ratioOrZero(3, 2), 1.5);
  EXPECT_EQ(mul(3, 2.5), 7.5);
  EXPECT_EQ(bytesToGbps(1.25e9, 10), 1.0);
  EXPECT_EQ(bytesToGbps(1e9, 0), 0);
  EXPECT_EQ(bytesToGbps(1e9, -1), 0);
  EXPECT_EQ(formatPrintf("%d pkts at %.1f%% via %s", 42, 12.345, "eth0"), "42 pkts at 12.3% via eth0");
}

// A rate that flows keeps a figure however small; everything at or above
// the usual precision reads as before.
TEST(Format, RatesNeverRoundAFlowToZero) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  } cases[] = {
      {0, 1, "0.0"},       {-0.5, 1, "-0.5"},   {0.1, 1, "0.1"},         {0.12, 1, "0.1"},
      {12.345, 1, "12.3"}, {0.03, 1, "0.03"},   {0.034, 1, "0.034"},     {0.0346, 1, "0.035"},
      {0.05, 1, "0.05"},   {0.0999, 1, "0.1"},  {0.00012, 1, "0.00012"}, {1e-9, 1, "0.000000001"},
      {0.02, 2, "0.02"},   {0.004, 2, "0.004"}, {0.0049, 2, "0.0049"},   {1.5, 2, "1.50"},
      {0.4, 0, "0.4"},     {12.6, 0, "13"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRate(c.value, c.decimals), c.want) << c.value << " " << c.decimals;
  EXPECT_EQ(formatRate(std::nan(""), 1), "0.0");
  EXPECT_EQ(formatGbps(0.03), "0.03");
  EXPECT_EQ(formatGbps(2.25, 2), "2.25");

  struct BitCase {
    double bps;
    const char* want;
  } bits[] = {{0, "0 bps"},         {0.4, "0.4 bps"},      {12, "12 bps"},      {999, "999 bps"},
              {1000, "1.0 Kbps"},   {340e3, "340.0 Kbps"}, {30e6, "30.0 Mbps"}, {1.2e9, "1.2 Gbps"},
              {1.04e9, "1.0 Gbps"}, {1e12, "1000.0 Gbps"}};
  for (const auto& c : bits) EXPECT_EQ(formatBitRate(c.bps), c.want) << c.bps;
}

TEST(Format, TimesStatusesAndDurations) {
  base::Time t = base::FromCivilUTC(2026, 3, 1, 14, 5, 9, 999999999);
  EXPECT_EQ(formatTime(t), "2026-03-01 14:05:09");
  EXPECT_EQ(formatTimePtr(t), "2026-03-01 14:05:09");
  EXPECT_EQ(formatTimePtr(std::nullopt), "Never");
  for (const char* s : {"active", "online", "applied"}) EXPECT_EQ(statusColor(s), "green") << s;
  for (const char* s : {"failed", "offline"}) EXPECT_EQ(statusColor(s), "red") << s;
  for (const char* s : {"pending", "degraded"}) EXPECT_EQ(statusColor(s), "yellow") << s;
  EXPECT_EQ(statusColor("maintenance"), "blue");
  for (const char* s : {"", "Active", "withdrawn"}) EXPECT_EQ(statusColor(s), "gray") << s;
  EXPECT_EQ(formatDuration(0, 5, 3), "5h 3m");
  EXPECT_EQ(formatDuration(-1, 0, 0), "0h 0m");
  EXPECT_EQ(formatDuration(2, 1, 7), "2d 1h 7m");
}

TEST(Format, LinksAreEncodedAndOnlyHTTP) {
  EXPECT_EQ(QueryEscape("Key revoked"), "Key+revoked");
  EXPECT_EQ(QueryEscape("a&b=c/d"), "a%26b%3Dc%2Fd");
  EXPECT_EQ(PathEscape("10.0.0.0/8"), "10.0.0.0%2F8");
  EXPECT_EQ(PathEscape("a b"), "a%20b");
  EXPECT_EQ(SafeHTTPURL("https://example.net/x?y=1"), "https://example.net/x?y=1");
  EXPECT_EQ(SafeHTTPURL("HTTP://example.net/"), "HTTP://example.net/");
  for (const char* bad : {"javascript:alert(1)", " javascript:alert(1)", "JaVaScRiPt:alert(1)", "data:text/html,x",
                          "//evil.example/", "/relative", "http://x\"onmouseover=1", "https://a b", "vbscript:x"}) {
    EXPECT_EQ(SafeHTTPURL(bad), "") << bad;
  }
}

}  // namespace
}  // namespace torvane::web
