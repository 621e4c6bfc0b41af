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
// failed, or refused by the throttle; either way it counts against the
// account. The alarm it raises, if any.
std::optional<LoginThrottle::Alarm> fail(LoginThrottle& t, const std::string& ip, const std::string& account) {
  t.Begin(ip, account);
  return t.Failure(ip, account);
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

// When the account alarm is raised: each case runs its steps on a manual
// clock (attempts as the login makes them, judged or refused), and lists
// the alarms raised, each with the clients it names.
TEST(LoginThrottle, AnAccountUnderAttackRaisesTheAlarmOncePerWindow) {
  using Alarm = LoginThrottle::Alarm;
  struct Step {
    std::function<void(LoginThrottle&, base::ManualClock&, std::vector<Alarm>&)> run;
  };
  auto note = [](std::vector<Alarm>& alarms, std::optional<Alarm> a) {
    if (a) alarms.push_back(std::move(*a));
  };
  // n attempts at once from one address: a parallel burst, of which the
  // throttle lets only the first few reach the password check.
  auto burst = [&](const std::string& ip, int n) {
    return Step{[=](LoginThrottle& t, base::ManualClock&, std::vector<Alarm>& alarms) {
      for (int i = 0; i < n; ++i) note(alarms, fail(t, ip, "admin"));
    }};
  };
  auto advance = [](base::Duration d) {
    return Step{[=](LoginThrottle&, base::ManualClock& clock, std::vector<Alarm>&) { clock.Advance(d); }};
  };
  // One client trying again every 200 ms for that long, whether allowed or not.
  auto retrying = [&](const std::string& ip, base::Duration total) {
    return Step{[=](LoginThrottle& t, base::ManualClock& clock, std::vector<Alarm>& alarms) {
      for (base::Duration d{}; d < total; d += 200ms) {
        note(alarms, fail(t, ip, "admin"));
        clock.Advance(200ms);
      }
    }};
  };
  // One client that waits as long as it is told each time, so every
  // attempt is judged, over one whole window.
  auto patient = [&](const std::string& ip) {
    return Step{[=](LoginThrottle& t, base::ManualClock& clock, std::vector<Alarm>& alarms) {
      const auto end = clock.SteadyNow() + LoginThrottle::kForget - 1s;
      while (true) {
        if (auto wait = t.Wait(ip, "admin")) clock.Advance(*wait);
        if (clock.SteadyNow() >= end) return;
        EXPECT_FALSE(t.Begin(ip, "admin")) << "a patient client was refused";
        note(alarms, t.Failure(ip, "admin"));
      }
    }};
  };
  auto spread = [&](int n) {
    return Step{[=](LoginThrottle& t, base::ManualClock&, std::vector<Alarm>& alarms) {
      for (int i = 0; i < n; ++i) note(alarms, fail(t, "198.51.100." + std::to_string(i % 200), "admin"));
    }};
  };
  const std::vector<std::string> loopback = {"loopback"};
  struct Want {
    std::vector<std::string> clients;
    bool more = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> alarms;
  };
  std::vector<std::string> first8;
  for (int i = 0; i < 8; ++i) first8.push_back("198.51.100." + std::to_string(i));
  const std::vector<Case> cases = {
      {"a parallel burst, nearly all refused", {burst("127.0.0.1", 1000)}, {{loopback}}},
      {"fewer attempts than the alarm needs", {burst("127.0.0.1", LoginThrottle::kAccountAlarm - 1)}, {}},
      {"one client retrying whenever it likes for 150 s", {retrying("::1", 150s)}, {{loopback}}},
      {"one patient client over the window", {patient("203.0.113.9")}, {{{"203.0.113.9"}}}},
      {"a second burst inside the window",
       {burst("127.0.0.1", 1000), advance(LoginThrottle::kForget - 1s), burst("192.0.2.4", 1000)},
       {{loopback}}},
      {"a burst in a new window",
       {burst("127.0.0.1", 1000), advance(LoginThrottle::kForget), burst("192.0.2.4", 1000)},
       {{loopback}, {{"192.0.2.4"}}}},
      {"clients spread over many addresses", {spread(2 * LoginThrottle::kAccountAlarm + 5)}, {{first8, true}}},
      {"clients grouped as the throttle groups them",
       {burst("127.0.0.1", 5), burst("127.8.9.10", 5), burst("::1", 5), burst("2001:db8:1:2::1", 3),
        burst("2001:db8:1:2::ffff", 3)},
       {{{"loopback", "2001:db8:1:2::/64"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle t(clock);
    std::vector<Alarm> alarms;
    for (const auto& step : c.steps) step.run(t, clock, alarms);
    ASSERT_EQ(alarms.size(), c.alarms.size());
    for (size_t i = 0; i < alarms.size(); ++i) {
      EXPECT_EQ(alarms[i].account, "admin");
      EXPECT_EQ(alarms[i].failures, LoginThrottle::kAccountAlarm) << "raised when the count is reached";
      EXPECT_EQ(alarms[i].clients, c.alarms[i].clients) << "alarm " << i;
      EXPECT_EQ(alarms[i].moreClients, c.alarms[i].more) << "alarm " << i;
    }
  }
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
