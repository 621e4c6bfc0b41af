#include "web/login_throttle.h"

#include "netutil/addr_class.h"
#include "../support/heap_usage.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

// One failed attempt as the login makes it: begun (and counted), then
// failed; an attempt held back by the throttle is not made. The alarm the
// failure raises, if any.
std::optional<int> fail(LoginThrottle& t, const std::string& ip, const std::string& account) {
  if (t.Begin(ip, account)) return std::nullopt;
  return t.Failure(account);
}

TEST(LoginThrottle, DelayGrowsIsCappedAndClearsOnSuccess) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_FALSE(t.Wait(ip, "admin")) << "attempt " << i;
    fail(t, ip, "admin");
  }
  // Past the free failures each one doubles the wait: 1 s, 2 s, 4 s ...
  for (int64_t want : {1, 2, 4, 8, 16, 32, 60, 60}) {
    auto wait = t.Wait(ip, "admin");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->count(), want);
    clock.Advance(*wait);
    EXPECT_FALSE(t.Wait(ip, "admin"));
    fail(t, ip, "admin");
  }
  clock.Advance(60s);
  t.Success(ip, "admin");
  EXPECT_FALSE(t.Wait(ip, "admin"));
  fail(t, ip, "admin");
  EXPECT_FALSE(t.Wait(ip, "admin")) << "a success starts the count afresh";
}

// Who is held back after a run of failures: each case sends its failures,
// then asks whether an attempt from each address waits.
TEST(LoginThrottle, ClientsAreCountedApartAndTheAccountNeverLocks) {
  struct Failures {
    std::function<std::string(int)> from;  // the i-th failure's address
    std::string account;
    int count;
  };
  struct Ask {
    std::string from;
    std::string account;
    bool held;
  };
  struct Case {
    const char* name;
    Failures failures;
    std::vector<Ask> asks;
  };
  const auto n = [](int i) { return std::to_string(i % 250 + 1); };
  const std::vector<Case> cases = {
      {"a process on the node rotating its source through 127/8",
       {[&](int i) { return "127." + n(i / 250) + "." + n(i) + "." + n(i * 7); }, "admin", 40},
       {{"127.9.9.9", "admin", true},
        {"127.0.0.1", "operator", true},
        {"::1", "admin", true},
        {"::ffff:127.3.2.1", "admin", true},
        {"192.0.2.10", "admin", false}}},
      {"one IPv6 host rotating through its /64",
       {[&](int i) { return "2001:db8:1:2::" + n(i); }, "admin", 10},
       {{"2001:db8:1:2:ffff::1", "admin", true}, {"2001:db8:1:3::1", "admin", false}}},
      {"a network attacker beside the admin",
       {[](int) { return std::string("198.51.100.7"); }, "admin", 13},
       {{"198.51.100.7", "admin", true},
        {"198.51.100.7", "operator", true},
        {"203.0.113.5", "admin", false},
        {"127.0.0.1", "admin", false}}},
      {"failures spread over many network addresses",
       {[&](int i) { return "198.51." + n(i / 250) + "." + n(i); }, "admin", 200},
       {{"203.0.113.5", "admin", false}, {"127.0.0.1", "admin", false}, {"2001:db8::1", "admin", false}}},
  };
  for (const auto& c : cases) {
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle t(clock);
    for (int i = 0; i < c.failures.count; ++i) fail(t, c.failures.from(i), c.failures.account);
    for (const auto& a : c.asks) {
      EXPECT_EQ(t.Wait(a.from, a.account).has_value(), a.held) << c.name << ": " << a.from << " as " << a.account;
    }
  }
}

TEST(LoginThrottle, SuccessClearsOnlyItsOwnAccountsCountAndCountsAreForgotten) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) fail(t, ip, "admin");
  ASSERT_TRUE(t.Wait(ip, "viewer1"));
  // Signing in to one's own account does not buy more guesses at another's.
  t.Success(ip, "viewer1");
  EXPECT_FALSE(t.Wait(ip, "viewer1"));
  EXPECT_TRUE(t.Wait(ip, "admin"));
  clock.Advance(LoginThrottle::kForget);
  fail(t, ip, "admin");
  EXPECT_FALSE(t.Wait(ip, "admin")) << "a count left alone long enough is forgotten";
}

TEST(LoginThrottle, AnAccountGuessedFromEverywhereRaisesTheAlarm) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  std::vector<int> alarms;
  for (int i = 0; i < 2 * LoginThrottle::kAccountAlarm + 5; ++i) {
    if (auto n = fail(t, "198.51.100." + std::to_string(i % 200), "admin")) alarms.push_back(*n);
  }
  EXPECT_EQ(alarms, (std::vector<int>{LoginThrottle::kAccountAlarm, 2 * LoginThrottle::kAccountAlarm}));
}

TEST(LoginThrottle, ClientKeyOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.2", "loopback"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:a:b:1:2:3:4", "2001:db8:a:b::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(netutil::ClientKey(ip), want) << ip;
}

TEST(LoginThrottle, TableStaysBounded) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  for (size_t i = 0; i < LoginThrottle::kMaxKeys + 500; ++i) {
    fail(t, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "user" + std::to_string(i));
  }
  EXPECT_LE(t.Size(), LoginThrottle::kMaxKeys);
  // The newest keys are still counted.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) fail(t, "192.0.2.1", "last");
  EXPECT_TRUE(t.Wait("192.0.2.1", "x"));
}

// Names of a megabyte, as a form may post them: each is still counted, and
// the table keeps only their starts.
TEST(LoginThrottle, MegabyteNamesAreCountedWithoutBeingKept) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  const size_t before = testing::HeapInUse();
  for (int i = 0; i < 40; ++i) {
    std::string name(1 << 20, 'n');
    name += std::to_string(i);
    fail(t, "10.1." + std::to_string(i) + ".1", name);
  }
  const size_t after = testing::HeapInUse();
  EXPECT_LT(after > before ? after - before : 0, size_t{1} << 20) << "40 names of a megabyte kept in the table";
  const std::string long1(1 << 20, 'x');
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) fail(t, "192.0.2.7", long1);
  EXPECT_TRUE(t.Wait("192.0.2.7", long1)) << "a long name is counted like any other";
  EXPECT_EQ(LoginThrottle::NameText(std::string(300, 'a')), std::string(256, 'a') + "... (300 bytes)");
  EXPECT_EQ(LoginThrottle::NameText("admin"), "admin");
}

}  // namespace
}  // namespace torvane::web
