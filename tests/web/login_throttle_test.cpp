#include "web/login_throttle.h"

#include "log/logger.h"
#include "netutil/addr_class.h"
#include "web/auth_pages.h"
#include "../support/heap_usage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

// One failed attempt as the login makes it: begun (and counted), then
// failed, or refused by the throttle; either way it counts against the
// account. The alarm it raises, if any.
std::optional<LoginThrottle::Alarm> fail(LoginThrottle& t, const std::string& ip, const std::string& account) {
  auto verdict = t.Begin(ip, account);
  if (verdict.refused()) return verdict.alarm;
  return t.Failure(ip, account);
}

// A failed attempt by a client that waits as long as it is told first, so
// the password is checked.
std::optional<LoginThrottle::Alarm> failJudged(LoginThrottle& t, base::ManualClock& clock, const std::string& ip,
                                               const std::string& account) {
  if (auto wait = t.Wait(ip, account)) clock.Advance(*wait);
  auto verdict = t.Begin(ip, account);
  EXPECT_FALSE(verdict.refused()) << ip << " as " << account << " was refused after its wait";
  return t.Failure(ip, account);
}

// "nobody-<i>"
std::string nobody(size_t i) { return "nobody-" + std::to_string(i); }
// The i-th of many network addresses: 10.x.y.z.
std::string manyAddress(size_t i) {
  return "10." + std::to_string(i / 62500 % 250) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1);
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
        EXPECT_FALSE(t.Begin(ip, "admin").refused()) << "a patient client was refused";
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

// A client held back posts a flood of made-up names: each is refused, none
// adds a key, and the client's own delay runs out when it would have.
TEST(LoginThrottle, ANameFloodFromAHeldClientChangesNothing) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  const std::string ip = "198.51.100.7";
  for (int i = 0; i < 9; ++i) failJudged(t, clock, ip, "admin");
  ASSERT_EQ(t.Wait(ip, "admin"), 60s) << "nine failures put the client at the longest delay";
  const size_t keys = t.Size();
  const auto start = clock.SteadyNow();
  // 10,200 names over 51 s, a real guess at the account between every
  // 200 of them.
  for (size_t i = 0; i < 10200; ++i) {
    auto verdict = t.Begin(ip, nobody(i));
    ASSERT_TRUE(verdict.refused()) << nobody(i);
    EXPECT_FALSE(verdict.full);
    if (i % 200 == 199) {
      clock.Advance(1s);
      auto guess = t.Begin(ip, "admin");
      ASSERT_TRUE(guess.refused()) << "a real guess went ahead " << (clock.SteadyNow() - start) / 1s
                                   << " s into the delay";
      EXPECT_EQ(*guess.wait, 60s - (clock.SteadyNow() - start)) << "the delay started again";
    }
  }
  EXPECT_EQ(t.Size(), keys) << "refused attempts added keys";
  for (auto left = *t.Wait(ip, "admin"); left > 0s; left = t.Wait(ip, "admin").value_or(0s)) {
    clock.Advance(1s);
    if (clock.SteadyNow() - start < 60s) EXPECT_TRUE(t.Begin(ip, "admin").refused());
  }
  EXPECT_EQ(clock.SteadyNow() - start, 60s);
  ASSERT_FALSE(t.Begin(ip, "admin").refused()) << "the guess after the delay";
  t.Failure(ip, "admin");
  EXPECT_EQ(t.Wait(ip, "admin"), 60s) << "the tenth failure waits as long as the ninth";
}

// An account 19 failures into its alarm window, then a flood of 10,500
// names between its 19th and 20th failure: the alarm comes at the 20th,
// however the flood is sent.
TEST(LoginThrottle, ANameFloodKeepsAnAccountsAlarmCount) {
  using Flood = std::function<void(LoginThrottle&, base::ManualClock&)>;
  struct Case {
    const char* name;
    std::function<std::string(int)> guesser;  // the address of the i-th guess
    Flood flood;
  };
  constexpr size_t kFlood = 10500;
  const std::vector<Case> cases = {
      {"from the guessing client, held back", [](int) { return std::string("198.51.100.7"); },
       [](LoginThrottle& t, base::ManualClock&) {
         for (size_t i = 0; i < kFlood; ++i) fail(t, "198.51.100.7", nobody(i));
       }},
      {"from a client that signs in to its own account between names", [](int) { return std::string("198.51.100.7"); },
       [](LoginThrottle& t, base::ManualClock&) {
         for (size_t i = 0; i < kFlood; ++i) {
           fail(t, "203.0.113.9", nobody(i));
           if (!t.Begin("203.0.113.9", "viewer1").refused()) t.Success("203.0.113.9", "viewer1");
         }
       }},
      {"from many addresses", [](int i) { return "192.0.2." + std::to_string(i + 1); },
       [](LoginThrottle& t, base::ManualClock&) {
         for (size_t i = 0; i < kFlood; ++i) fail(t, manyAddress(i), nobody(i));
       }},
      {"from many addresses, each held back first", [](int i) { return "192.0.2." + std::to_string(i + 1); },
       [](LoginThrottle& t, base::ManualClock&) {
         for (size_t i = 0; i < kFlood / 4; ++i) {
           for (int j = 0; j < 4; ++j) fail(t, manyAddress(i), nobody(i * 4 + j));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle t(clock);
    for (int i = 0; i < LoginThrottle::kAccountAlarm - 1; ++i) {
      ASSERT_FALSE(failJudged(t, clock, c.guesser(i), "admin")) << "guess " << i + 1;
    }
    c.flood(t, clock);
    EXPECT_LE(t.Size(), LoginThrottle::kMaxKeys);
    auto alarm = fail(t, c.guesser(LoginThrottle::kAccountAlarm - 1), "admin");
    ASSERT_TRUE(alarm) << "no alarm at the 20th failure";
    EXPECT_EQ(alarm->account, "admin");
    EXPECT_EQ(alarm->failures, LoginThrottle::kAccountAlarm);
  }
}

// A flood from more clients than the table holds: the table stays bounded
// and refuses nobody who has not failed (a new IPv4 address, a new /48,
// the node itself), the client held back stays held, the account counting
// toward its alarm keeps its count, and a /48 whose /64s flood counts as one
// client.
TEST(LoginThrottle, AFullTableRefusesNobodyWhoHasNotFailed) {
  struct Case {
    const char* name;
    size_t clients;
    size_t names;                             // per client
    std::function<std::string(size_t)> from;  // the i-th client's address
    size_t maxJudged;                         // flood attempts that reached the password check
    bool full;                                // the flood filled the table
    std::vector<std::string> heldAfter;       // new addresses of the flood's own groups
  };
  const auto hex = [](size_t i) { return fmt::format("{:x}", i); };
  const std::vector<Case> cases = {
      // Six /56s, each of which counts as one client after its first few
      // /64s.
      {"1,432 /64s of one /48, three names each",
       1432,
       3,
       [&](size_t i) { return "2001:db8:1:" + hex(i) + "::9"; },
       6 * (LoginThrottle::kGroupClients + 1) * LoginThrottle::kFreeFailures,
       false,
       {"2001:db8:1:5ff::1"}},
      {"one /64 in each of 256 /56s of one /48, three names each",
       256,
       3,
       [&](size_t i) { return "2001:db8:2:" + hex(i << 8) + "::9"; },
       (LoginThrottle::kGroupClients + 1) * LoginThrottle::kFreeFailures,
       false,
       {"2001:db8:2:ffff::1"}},
      {"1,500 IPv4 addresses, four names each", 1500, 4, manyAddress, 1500 * LoginThrottle::kFreeFailures, true, {}},
      {"3,000 /48s, three names each",
       3000,
       3,
       [&](size_t i) { return "2001:db8:" + hex(i + 0x100) + "::9"; },
       3000 * LoginThrottle::kFreeFailures,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle t(clock);
    const std::string held = "198.51.100.7";
    for (int i = 0; i < 9; ++i) failJudged(t, clock, held, "admin");
    for (int i = 0; i < 5; ++i) failJudged(t, clock, "203.0.113." + std::to_string(i + 1), "operator");
    clock.Advance(1s);

    std::vector<std::string> lines;
    const logging::Logger logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); });
    size_t judged = 0;
    for (size_t i = 0; i < c.clients; ++i) {
      for (size_t j = 0; j < c.names; ++j) {
        const std::string name = nobody(i * c.names + j);
        auto verdict = t.Begin(c.from(i), name);
        AuthPages::NoteVerdict(logger, verdict);
        if (!verdict.refused()) {
          ++judged;
          t.Failure(c.from(i), name);
        }
        ASSERT_LE(t.Size(), LoginThrottle::kMaxKeys);
      }
    }
    EXPECT_LE(judged, c.maxJudged);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Sign-in throttle full: the counts that matter least are dropped") !=
                                     std::string::npos;
                            }),
              c.full ? 1 : 0)
        << "a full table is reported once a spell";

    // Nobody who has not failed waits, and each signs in.
    for (const std::string ip : {"2001:db8:ffff:1::1", "192.0.2.200", "127.0.0.1", "::1"}) {
      auto verdict = t.Begin(ip, "admin");
      ASSERT_FALSE(verdict.refused()) << ip << " was refused for " << verdict.wait->count() << " s";
      t.Success(ip, "admin");
    }
    EXPECT_EQ(t.Wait(held, "admin"), 59s) << "the held client's delay was dropped";
    for (const auto& ip : c.heldAfter) EXPECT_TRUE(t.Wait(ip, "admin")) << ip << " is not counted with its group";
    // The account 5 failures into its window still counts toward the alarm.
    std::optional<LoginThrottle::Alarm> alarm;
    for (int i = 5; i < LoginThrottle::kAccountAlarm && !alarm; ++i) alarm = fail(t, held, "operator");
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->failures, LoginThrottle::kAccountAlarm);

    clock.Advance(LoginThrottle::kForget);
    EXPECT_FALSE(t.Begin("192.0.2.99", "someone").refused());
    EXPECT_LT(t.Size(), 10u) << "expired keys were kept";
  }
}

// What one client can add is its share of names, whichever addresses of its
// group it uses and however often it signs in to its own account between
// them; the names past its share count together, so they buy no more
// guesses than one name would, and a sign-in does not clear them.
TEST(LoginThrottle, NamesPastAClientsShareBuyNoGuesses) {
  struct Case {
    const char* name;
    std::function<std::string(size_t)> from;
  };
  const std::vector<Case> cases = {
      {"one address", [](size_t) { return std::string("198.51.100.7"); }},
      {"a process on the node rotating through 127/8",
       [](size_t i) { return "127.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1); }},
      {"one IPv6 host rotating through its /64",
       [](size_t i) { return "2001:db8:1:2::" + std::to_string(i % 9000 + 1); }},
  };
  // Guesses at made-up names (or at one name), each followed by a sign-in
  // to the client's own account, every 10 ms; the guesses judged.
  const auto run = [](LoginThrottle& t, base::ManualClock& clock, const Case& c, bool oneName) {
    size_t judged = 0;
    for (size_t i = 0; i < 10500; ++i) {
      const std::string name = oneName ? "admin" : nobody(i);
      if (!t.Begin(c.from(i), name).refused()) {
        ++judged;
        t.Failure(c.from(i), name);
      }
      if (!t.Begin(c.from(i), "viewer1").refused()) t.Success(c.from(i), "viewer1");
      clock.Advance(10ms);
    }
    return judged;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle one(clock);
    const size_t oneNameJudged = run(one, clock, c, true);
    ASSERT_GT(oneNameJudged, size_t(LoginThrottle::kFreeFailures));

    LoginThrottle t(clock);
    const size_t judged = run(t, clock, c, false);
    EXPECT_EQ(judged, LoginThrottle::kClientNames + oneNameJudged);
    // The client and its counts, and the windows of the accounts it tried.
    EXPECT_EQ(t.Size(), 1 + LoginThrottle::kClientNames + judged);
    clock.Advance(LoginThrottle::kForget);
    EXPECT_FALSE(t.Begin(c.from(0), "nobody-new").refused()) << "after the names are forgotten";
  }
}

// An address many users share (an office's NAT, a host's /64, the node
// itself) with 32 names failed from it: another account's right password
// waits only while that client's own delay runs, not until the names are
// forgotten.
TEST(LoginThrottle, ARightPasswordAtTheNameCapWaitsOnlyForItsClientsDelay) {
  for (const std::string ip : {"198.51.100.7", "127.0.0.1", "2001:db8:1:2::7"}) {
    SCOPED_TRACE(ip);
    base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
    LoginThrottle t(clock);
    // A typo per user, and a colleague signing in between.
    for (size_t i = 0; i < LoginThrottle::kClientNames; ++i) {
      failJudged(t, clock, ip, nobody(i));
      ASSERT_FALSE(t.Begin(ip, "colleague").refused());
      t.Success(ip, "colleague");
    }
    auto viewer = t.Begin(ip, "viewer1");
    ASSERT_FALSE(viewer.refused()) << "refused for " << viewer.wait->count() << " s";
    t.Success(ip, "viewer1");
    // Three wrong passwords more put the client at its delay: then the
    // right one waits for that, and no longer.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) fail(t, ip, nobody(100 + i));
    auto wait = t.Wait(ip, "viewer1");
    ASSERT_EQ(wait, 1s);
    clock.Advance(*wait);
    ASSERT_FALSE(t.Begin(ip, "viewer1").refused());
    t.Success(ip, "viewer1");
  }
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
