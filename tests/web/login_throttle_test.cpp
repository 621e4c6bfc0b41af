#include "web/login_throttle.h"

#include <gtest/gtest.h>

namespace torvane::web {
namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, DelayGrowsIsCappedAndClearsOnSuccess) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_FALSE(t.Wait(ip, "admin")) << "attempt " << i;
    t.Failure(ip, "admin");
  }
  // Past the free failures each one doubles the wait: 1 s, 2 s, 4 s ...
  for (int64_t want : {1, 2, 4, 8, 16, 32, 60, 60}) {
    auto wait = t.Wait(ip, "admin");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->count(), want);
    clock.Advance(*wait);
    EXPECT_FALSE(t.Wait(ip, "admin"));
    t.Failure(ip, "admin");
  }
  clock.Advance(60s);
  t.Success(ip, "admin");
  EXPECT_FALSE(t.Wait(ip, "admin"));
  t.Failure(ip, "admin");
  EXPECT_FALSE(t.Wait(ip, "admin")) << "a success starts the count afresh";
}

TEST(LoginThrottle, AccountCountHoldsOtherAddressesButNeverLoopback) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  // Failures against "admin" spread over many network addresses.
  for (int i = 0; i < 10; ++i) t.Failure("198.51.100." + std::to_string(i), "admin");
  EXPECT_TRUE(t.Wait("203.0.113.1", "admin")) << "a fresh address is held back by the account's count";
  EXPECT_FALSE(t.Wait("203.0.113.1", "operator")) << "other accounts are not";
  EXPECT_FALSE(t.Wait("127.0.0.1", "admin")) << "the admin on the node itself is never held back by them";
  EXPECT_FALSE(t.Wait("::1", "admin"));
  // Loopback failures do not raise the account's count either.
  LoginThrottle u(clock);
  for (int i = 0; i < 10; ++i) u.Failure("127.0.0.1", "admin");
  EXPECT_FALSE(u.Wait("203.0.113.1", "admin"));
  EXPECT_TRUE(u.Wait("127.0.0.1", "admin")) << "the loopback address waits on its own count";
  // A count left alone long enough is forgotten.
  clock.Advance(LoginThrottle::kForget);
  u.Failure("127.0.0.1", "admin");
  EXPECT_FALSE(u.Wait("127.0.0.1", "admin"));
}

TEST(LoginThrottle, TableStaysBounded) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  LoginThrottle t(clock);
  for (size_t i = 0; i < LoginThrottle::kMaxKeys + 500; ++i) {
    t.Failure("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "user" + std::to_string(i));
  }
  EXPECT_LE(t.Size(), LoginThrottle::kMaxKeys);
  // The newest keys are still counted.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) t.Failure("192.0.2.1", "last");
  EXPECT_TRUE(t.Wait("192.0.2.1", "x"));
}

}  // namespace
}  // namespace torvane::web
