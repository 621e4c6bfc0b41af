// Shapes of traffic over simulated hours, driven through the real engine
// and baseline tracker on a manual clock: floods are promoted and stay
// detected for their whole run, lasting legitimate rises are let go, and
// steady or bursty keys do not alarm on their own noise.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/engine.h"
#include "flows.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;
using test::Inbound;
using test::IP;

const uint32_t kTarget = IP(10, 0, 0, 5);

enum class Noise { Gaussian, Lognormal, Datagrams };

// One stretch of traffic. Rates are multiples of the key's base rate.
struct Phase {
  base::Duration length;
  double level = 1;        // packet (and octet) rate multiple
  double sourceLevel = 1;  // multiple of the 20 usual sources
};

struct Shape {
  const char* name;
  int64_t windowSec = 10;
  double z = 4;             // packet_rate_z
  int64_t minSamples = 60;  // min_baseline_samples
  Noise noise = Noise::Gaussian;
  double spread = 0.05;  // relative sd (gaussian), sigma of the log (lognormal)
  std::vector<Phase> phases;
  // Checks the run; gets the recorded timeline.
  std::function<void(const struct Timeline&)> check;
};

struct WindowRecord {
  base::SteadyTime at;
  size_t phase;
  int64_t active;
};

struct Timeline {
  std::vector<base::SteadyTime> phaseStart;
  std::vector<WindowRecord> windows;
  std::vector<models::Attack> detected, ended;
  std::vector<base::SteadyTime> detectedAt, endedAt;  // steady times of the callbacks
  base::SteadyTime lastFloodWindow{};                 // last window of the last phase with level > 2

  base::SteadyTime phaseEnd(size_t p) const { return phaseStart[p + 1]; }
  // Windows of phase p in which no attack was active.
  int64_t quietWindows(size_t p, base::Duration skip = {}) const {
    int64_t n = 0;
    for (const auto& w : windows) {
      if (w.phase == p && w.at - phaseStart[p] > skip && w.active == 0) ++n;
    }
    return n;
  }
};

// Base rate 2,000 packets per second from 20 sources, 500 octets a packet;
// for Noise::Datagrams, 4 or 5 equal datagrams of 500 packets a window
// from 10 sources.
std::vector<ipfix::Flow> windowFlows(const Shape& s, const Phase& p, std::mt19937_64& rng) {
  std::vector<ipfix::Flow> flows;
  if (s.noise == Noise::Datagrams) {
    const int datagrams = std::uniform_int_distribution<int>(4, 5)(rng);
    const auto perFlow = static_cast<uint64_t>(std::llround(50 * p.level * static_cast<double>(s.windowSec) / 2));
    for (int d = 0; d < datagrams; ++d) {
      for (uint32_t i = 0; i < 10; ++i)
        flows.push_back(Inbound(IP(198, 51, 100, i + 1), kTarget, perFlow, perFlow * 500));
    }
    return flows;
  }
  double f = 1;
  if (s.noise == Noise::Gaussian) {
    f = std::max(0.0, 1 + s.spread * std::normal_distribution<double>(0, 1)(rng));
  } else {
    f = std::exp(s.spread * std::normal_distribution<double>(0, 1)(rng));
  }
  const auto sources = static_cast<uint32_t>(std::llround(20 * p.sourceLevel));
  const double perSource = 2000.0 * static_cast<double>(s.windowSec) * p.level * f / sources;
  for (uint32_t i = 0; i < sources; ++i) {
    const auto packets = static_cast<uint64_t>(std::llround(perSource));
    flows.push_back(Inbound(IP(198, 51, (i >> 8) & 255, (i & 255) + 1), kTarget, packets, packets * 500, 17,
                            static_cast<uint16_t>(40000 + i), 443));
  }
  return flows;
}

Timeline drive(const Shape& s) {
  base::ManualClock clock;
  config::DetectionConfig cfg;
  cfg.AggregationWindow = s.windowSec;
  cfg.PacketRateZ = s.z;
  cfg.MinBaselineSamples = s.minSamples;
  Engine engine(cfg, logging::Logger::Nop(), clock);
  Timeline run;
  engine.SetAttackDetectedHandler([&](models::Attack& a) {
    run.detected.push_back(a);
    run.detectedAt.push_back(clock.SteadyNow());
  });
  engine.SetAttackEndedHandler([&](models::Attack& a) {
    run.ended.push_back(a);
    run.endedAt.push_back(clock.SteadyNow());
  });

  std::mt19937_64 rng(20261216);  // fixed: every run sees the same traffic
  const auto window = std::chrono::seconds(s.windowSec);
  for (size_t p = 0; p < s.phases.size(); ++p) {
    run.phaseStart.push_back(clock.SteadyNow());
    const Phase& phase = s.phases[p];
    for (base::Duration t{}; t < phase.length; t += window) {
      engine.HandleFlows(windowFlows(s, phase, rng));
      clock.Advance(window);
      engine.processWindow();
      run.windows.push_back({clock.SteadyNow(), p, engine.ActiveAttackCount()});
      if (phase.level > 2) run.lastFloodWindow = clock.SteadyNow();
    }
  }
  run.phaseStart.push_back(clock.SteadyNow());
  return run;
}

TEST(TrafficShapesTest, FloodsStayDetectedAndLegitimateRisesAreLetGo) {
  const Shape shapes[] = {
      {"hundredfold flood for 6 hours on a 2-hour-old key",
       10,
       4,
       60,
       Noise::Gaussian,
       0.05,
       {{2h}, {6h, 100}, {10min}},
       [](const Timeline& r) {
         ASSERT_EQ(r.detected.size(), 1u);
         EXPECT_LE(r.detectedAt[0] - r.phaseStart[1], 30s);  // promoted at once
         // Active in every window of the 6 hours after its promotion.
         EXPECT_EQ(r.quietWindows(1, 30s), 0);
         ASSERT_EQ(r.ended.size(), 1u);
         EXPECT_GE(r.endedAt[0], r.phaseEnd(1));
         EXPECT_LE(r.endedAt[0] - r.phaseEnd(1), 40s);  // within a few windows of its end
       }},
      {"threefold flood",
       10,
       4,
       60,
       Noise::Gaussian,
       0.05,
       {{1h}, {2min, 3}, {10min}},
       [](const Timeline& r) {
         ASSERT_EQ(r.detected.size(), 1u);
         EXPECT_LE(r.detectedAt[0] - r.phaseStart[1], 30s);
         ASSERT_EQ(r.ended.size(), 1u);
       }},
      {"lasting x1.5 step on a 2 % key",
       10,
       4,
       60,
       Noise::Gaussian,
       0.02,
       {{2h}, {3h, 1.5}},
       [](const Timeline& r) {
         EXPECT_EQ(r.ended.size(), r.detected.size());
         for (auto t : r.endedAt) EXPECT_LE(t - r.phaseStart[1], 1h);
       }},
      {"lasting x1.5 step with 1.5 times the sources on a 2 % key, z 3",
       10,
       3,
       60,
       Noise::Gaussian,
       0.02,
       {{2h}, {3h, 1.5, 1.5}},
       [](const Timeline& r) {
         ASSERT_GE(r.detected.size(), 1u);  // this one is raised, and let go
         EXPECT_EQ(r.ended.size(), r.detected.size());
         for (auto t : r.endedAt) EXPECT_LE(t - r.phaseStart[1], 1h);
         EXPECT_EQ(r.quietWindows(1, 1h), static_cast<int64_t>(2h / 10s));
       }},
      {"+20 % step on a 1 % key",
       10,
       4,
       60,
       Noise::Gaussian,
       0.01,
       {{2h}, {3h, 1.2}},
       [](const Timeline& r) { EXPECT_TRUE(r.detected.empty()); }},
      {"+20 % step with 1.2 times the sources on a 1 % key, z 3",
       10,
       3,
       60,
       Noise::Gaussian,
       0.01,
       {{2h}, {3h, 1.2, 1.2}},
       [](const Timeline& r) { EXPECT_TRUE(r.detected.empty()); }},
      {"4 or 5 equal datagrams a 2 s window, z 3, then a hundredfold flood",
       2,
       3,
       5,
       Noise::Datagrams,
       0,
       {{1000s}, {40s, 100}, {2min}},
       [](const Timeline& r) {
         ASSERT_EQ(r.detected.size(), 1u);  // nothing in the 500 windows before the flood
         EXPECT_GE(r.detectedAt[0], r.phaseStart[1]);
         ASSERT_EQ(r.ended.size(), 1u);
         EXPECT_EQ(r.endedAt[0] - r.lastFloodWindow, 30s);
       }},
      {"24 hours of steady traffic with 20 % lognormal noise",
       10,
       4,
       60,
       Noise::Lognormal,
       0.2,
       {{24h}},
       [](const Timeline& r) { EXPECT_TRUE(r.detected.empty()); }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const Timeline run = drive(s);
    s.check(run);
  }
}

}  // namespace
}  // namespace torvane::detection
