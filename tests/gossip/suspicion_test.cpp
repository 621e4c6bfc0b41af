// The suspicion timeout: its bounds by cluster size, and how independent
// confirmations shorten it, driven by a manual clock.
#include "gossip/suspicion.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace gossip {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Suspicion, TimeoutShrinksWithConfirmations) {
  struct Case {
    int nodes;
    int mult;
    milliseconds min, max;
    std::vector<milliseconds> byConfirmations;  // index: confirmations so far
  };
  // Probe interval 1 s, maximum 6 x the minimum.
  const std::vector<Case> cases = {
      {50, 4, milliseconds(6795), milliseconds(40770), {milliseconds(40770), milliseconds(19334), milliseconds(6795)}},
      {10, 4, milliseconds(4000), milliseconds(24000), {milliseconds(24000), milliseconds(11381), milliseconds(4000)}},
      {1000,
       4,
       milliseconds(12000),
       milliseconds(72000),
       {milliseconds(72000), milliseconds(34144), milliseconds(12000)}},
      {50, 3, milliseconds(5096), milliseconds(30576), {milliseconds(30576), milliseconds(5096)}},
      // Too few members to confirm: the short timeout at once.
      {3, 4, milliseconds(4000), milliseconds(4000), {milliseconds(4000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nodes=" + std::to_string(c.nodes) + " mult=" + std::to_string(c.mult));
    auto bounds = ComputeSuspicionBounds(c.nodes, c.mult, 6, milliseconds(1000));
    EXPECT_EQ(bounds.min, c.min);
    EXPECT_EQ(bounds.max, c.max);
    ASSERT_EQ(bounds.k + 1, static_cast<int>(c.byConfirmations.size()));
    base::ManualClock clock;
    Suspicion s("accuser", bounds, clock.SteadyNow());
    for (size_t conf = 0; conf < c.byConfirmations.size(); ++conf) {
      if (conf > 0) {
        EXPECT_TRUE(s.Confirm("peer" + std::to_string(conf)));
      }
      EXPECT_EQ(s.Confirmations(), static_cast<int>(conf));
      EXPECT_EQ(s.Timeout(), c.byConfirmations[conf]) << conf << " confirmations";
    }
    // Past k confirmations nothing shortens it further.
    EXPECT_FALSE(s.Confirm("one-more"));
    EXPECT_EQ(s.Timeout(), c.min);
  }
}

TEST(Suspicion, OnlyIndependentConfirmationsCount) {
  auto bounds = ComputeSuspicionBounds(50, 4, 6, milliseconds(1000));
  base::ManualClock clock;
  Suspicion s("a", bounds, clock.SteadyNow());
  EXPECT_FALSE(s.Confirm("a"));  // the accuser again
  EXPECT_TRUE(s.Confirm("b"));
  EXPECT_FALSE(s.Confirm("b"));  // the same confirmer twice
  EXPECT_EQ(s.Confirmations(), 1);
  EXPECT_EQ(s.Timeout(), milliseconds(19334));
}

TEST(Suspicion, RemainingFollowsTheClock) {
  auto bounds = ComputeSuspicionBounds(50, 4, 6, milliseconds(1000));
  base::ManualClock clock;
  Suspicion s("a", bounds, clock.SteadyNow());
  EXPECT_EQ(s.Remaining(clock.SteadyNow()), milliseconds(40770));
  clock.Advance(seconds(5));
  EXPECT_EQ(s.Remaining(clock.SteadyNow()), milliseconds(35770));
  // A confirmation 5 s in counts from the start, not from now.
  s.Confirm("b");
  EXPECT_EQ(s.Remaining(clock.SteadyNow()), milliseconds(14334));
  // Confirmed fully after the minimum has passed: due at once.
  clock.Advance(seconds(3));
  s.Confirm("c");
  EXPECT_EQ(s.Remaining(clock.SteadyNow()), milliseconds(0));
  EXPECT_LE(s.Deadline(), clock.SteadyNow());
}

}  // namespace
}  // namespace gossip
