// A sender of known rates on the node's own road: IPFIX datagrams over real
// UDP to the collector, the flow path to detection and the flow tracker, with
// the node's clock in the test's hand (the test flushes the detection window
// every 10 s and rotates the tracker every 10 s at another phase). Exporters
// send their records in the patterns real ones use: a record a second, ten
// seconds of records in one burst at any phase against the flush, or each
// flow expiring at its own time. Whatever the pattern, the attack's figures
// (the window rates at detection and at every update, the peaks) and the
// dashboard's figures (the tracker's totals over its window) read the
// traffic the records report, within 10 %, and a steady exporter that pauses
// and returns at another phase raises no attack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/ipfix_builder.h"
#include "../support/udp_sender.h"
#include "base/clock.h"
#include "config/config.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "ipfix/network_matcher.h"
#include "ipfix/tracker.h"
#include "orchestrator/flow_path.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::EncodeRecord;
using testing::IPFIXMessage;
using testing::IPv4;

constexpr double kStep = 0.5;  // seconds; every time below is a multiple of it
constexpr double kWindow = 10;
constexpr double kTrackerPhase = 4;  // the tracker rotates 4 s after each flush
constexpr uint64_t kOctetsPerPacket = 500;
const char kTargetText[] = "203.0.113.10";

// The traffic as the exporter's flows carry it: packets per second over
// time, shared evenly by `sources` sources.
struct Truth {
  std::function<double(double t)> pps;
  std::function<uint32_t(double t)> sources;
};

// One record a source sends at `at`, covering the `span` seconds before.
struct Report {
  double at;
  double span;
  uint32_t source;  // index
};

// When the exporter sends which records, in [from, to).
using Pattern = std::function<std::vector<Report>(double from, double to, const Truth&)>;

// Every source's record of the last second, each second (at k + 0.5).
std::vector<Report> perSecond(double from, double to, const Truth& truth) {
  std::vector<Report> out;
  for (double t = std::ceil(from - 0.5) + 0.5; t < to; t += 1) {
    if (t < from) continue;
    for (uint32_t s = 0; s < truth.sources(t); ++s) out.push_back({t, 1, s});
  }
  return out;
}

// Every source's record of the last 10 s, all at once, `phase` seconds
// after each flush.
Pattern burst(double phase) {
  return [phase](double from, double to, const Truth& truth) {
    std::vector<Report> out;
    for (double t = std::floor(from / kWindow) * kWindow + phase; t < to; t += kWindow) {
      if (t < from) continue;
      for (uint32_t s = 0; s < truth.sources(t); ++s) out.push_back({t, kWindow, s});
    }
    return out;
  };
}

// Each source's 10 s record at its own phase: 20 slots half a second apart.
std::vector<Report> staggered(double from, double to, const Truth& truth) {
  std::vector<Report> out;
  for (double t = std::ceil(from / kStep) * kStep; t < to; t += kStep) {
    const auto slot = static_cast<uint32_t>(std::llround(std::fmod(t, kWindow) / kStep));
    for (uint32_t s = slot; s < truth.sources(t); s += 20) out.push_back({t, kWindow, s});
  }
  return out;
}

// A node's flow path fed by a real collector on a loopback port.
struct Node {
  explicit Node(int64_t minBaselineSamples = config::DetectionConfig{}.MinBaselineSamples)
      : collector(ipfixConfig(), logging::Logger::Nop(), clock) {
    config::DetectionConfig cfg;
    cfg.Enabled = true;
    cfg.FastDetectEnabled = false;
    cfg.MinBaselineSamples = minBaselineSamples;
    engine = std::make_unique<detection::Engine>(cfg, logging::Logger::Nop(), clock);
    engine->SetAttackDetectedHandler([this](models::Attack& a) { detected.push_back(a); });
    engine->SetAttackUpdatedHandler([this](models::Attack& a) { updated.push_back(a); });
    auto matcher = std::make_shared<ipfix::NetworkMatcher>();
    matcher->UpdatePrefixes({"203.0.113.0/24"});
    collector.SetNetworkMatcher(matcher);
    collector.SetFlowWindow(static_cast<int64_t>(kWindow));
    collector.SetShardedHandler(
        ipfix::ShardedBatchHandler([this](size_t shard, ipfix::FlowBatch flows, std::span<const uint32_t> ends) {
          path->Handle(flows, shard, ends);
          std::lock_guard lock(mu);
          handled += flows.size();
          cv.notify_all();
        }));
    tracker = std::make_unique<ipfix::FlowTracker>(static_cast<int>(kWindow), clock, false, ipfix::FlowTrackerLimits{},
                                                   collector.ShardCount());
    path = std::make_unique<FlowPath>(engine.get(), tracker.get(), nullptr);
    collector.Start();
  }
  ~Node() { collector.Stop(); }

  static config::IPFIXConfig ipfixConfig() {
    config::IPFIXConfig c;
    c.ListenAddr = "127.0.0.1:0";
    c.HandlerShards = 2;
    return c;
  }

  // Sends the reports due now as the exporter would: records of what each
  // source's flows carried over their span, 200 to a datagram with the
  // template in each, and waits until the flow path has taken them all.
  void send(const std::vector<Report>& reports, const Truth& truth) {
    if (reports.empty()) return;
    const auto fields = testing::StandardTemplateFields();
    const base::Time end = clock.Now();
    std::vector<testing::Bytes> records;
    auto flushDatagram = [&] {
      ASSERT_TRUE(tx.send(IPFIXMessage(1).Template(256, fields).Data(256, records).Build(), collector.LocalPort()));
      records.clear();
    };
    for (const Report& r : reports) {
      ipfix::Flow f;
      f.SrcIP = IPv4("198.18.0.0") + r.source;
      f.DstIP = IPv4(kTargetText);
      f.Protocol = 17;
      f.SrcPort = static_cast<uint16_t>(20000 + r.source);
      f.DstPort = 443;
      f.IngressIf = 1;
      f.Packets = packetsOf(r, truth);
      f.Octets = f.Packets * kOctetsPerPacket;
      f.FlowEnd = end;
      f.FlowStart = end - std::chrono::milliseconds(static_cast<int64_t>(r.span * 1000));
      records.push_back(EncodeRecord(fields, f));
      if (records.size() == 200) flushDatagram();
    }
    if (!records.empty()) flushDatagram();
    sent += reports.size();
    std::unique_lock lock(mu);
    // The bound only keeps a broken build from hanging the suite.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return handled >= sent; })) << handled << " of " << sent;
  }

  // A source's packets over the span before r.at: its share of the truth,
  // summed over the steps of the span.
  static uint64_t packetsOf(const Report& r, const Truth& truth) {
    double packets = 0;
    for (double t = r.at - r.span; t < r.at - 1e-9; t += kStep) {
      if (r.source < truth.sources(t)) packets += truth.pps(t) / truth.sources(t) * kStep;
    }
    return static_cast<uint64_t>(std::llround(packets));
  }

  base::ManualClock clock;
  ipfix::Collector collector;
  std::unique_ptr<detection::Engine> engine;
  std::unique_ptr<ipfix::FlowTracker> tracker;
  std::unique_ptr<FlowPath> path;
  testing::UdpSender tx;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t handled = 0;  // guarded by mu
  uint64_t sent = 0;
  std::vector<models::Attack> detected, updated;  // on the test's thread: processWindow runs there
};

// Runs `pattern` over [0, end): at every step the flush and the rotation that
// are due, then the records due; `each` after every step.
void run(Node& node, const Pattern& pattern, const Truth& truth, double end,
         const std::function<void(double t)>& each) {
  for (double t = 0; t < end; t += kStep) {
    if (t > 0) node.clock.Advance(std::chrono::milliseconds(static_cast<int64_t>(kStep * 1000)));
    if (t > 0 && std::fmod(t, kWindow) == 0) node.engine->processWindow();
    if (t >= kTrackerPhase && std::fmod(t - kTrackerPhase, kWindow) == 0) node.tracker->Rotate();
    node.send(pattern(t, t + kStep, truth), truth);
    if (::testing::Test::HasFatalFailure()) return;
    each(t);
  }
}

bool within10(double got, double want) { return std::abs(got - want) <= 0.1 * want; }

struct Case {
  const char* name;
  Pattern pattern;
};

const Case kPatterns[] = {
    {"a record a second", perSecond},
    {"10 s burst 0.5 s after the flush", burst(0.5)},
    {"10 s burst 3 s after the flush", burst(3)},
    {"10 s burst 6 s after the flush", burst(6)},
    {"10 s burst 9.5 s after the flush", burst(9.5)},
    {"staggered records", staggered},
};

TEST(RateTrial, AttackAndDashboardFiguresReadTheTrafficInEveryExportPattern) {
  // 500 pps (450 and 550 in turns of 10 s) from 50 sources while the
  // baselines learn, then a flood of 5,000 pps and 20 Mbit/s from 500.
  constexpr double kFloodAt = 120, kEnd = 180, kFloodPPS = 5000;
  constexpr double kFloodBps = kFloodPPS * kOctetsPerPacket * 8;
  const Truth truth{[](double t) { return t >= kFloodAt ? kFloodPPS : (std::fmod(t, 20) < 10 ? 450.0 : 550.0); },
                    [](double t) { return t >= kFloodAt ? 500u : 50u; }};
  const detection::TrafficKey key{kTargetText, ipfix::FlowDirection::Inbound};

  for (const Case& c : kPatterns) {
    SCOPED_TRACE(c.name);
    Node node;
    int dashboardReads = 0;
    run(node, c.pattern, truth, kEnd, [&](double t) {
      if (t == kFloodAt) {
        // The baseline learned the exporter's rates, not its bursts'.
        auto b = node.engine->Baselines().Get(key);
        ASSERT_TRUE(b.has_value());
        EXPECT_TRUE(within10(b->PacketRate.Mean, 500)) << b->PacketRate.Mean;
        EXPECT_TRUE(within10(b->OctetRate.Mean, 500 * kOctetsPerPacket)) << b->OctetRate.Mean;
        EXPECT_TRUE(node.detected.empty());
      }
      // Once the tracker's last full window lies within the flood.
      if (t >= kFloodAt + kWindow + kTrackerPhase + kWindow + 2) {
        const ipfix::TopFlowsSnapshot s = node.tracker->GetSnapshot(10);
        ASSERT_GT(s.WindowSeconds, 0);
        EXPECT_TRUE(within10(static_cast<double>(s.Total.InboundPackets) / s.WindowSeconds, kFloodPPS))
            << "at " << t << ": " << s.Total.InboundPackets << " packets over " << s.WindowSeconds << " s";
        EXPECT_TRUE(within10(ipfix::WindowGbps(s).first * 1e9, kFloodBps)) << "at " << t;
        ASSERT_FALSE(s.TopInbound.empty());
        EXPECT_TRUE(within10(static_cast<double>(s.TopInbound[0].InboundPackets) / s.WindowSeconds, kFloodPPS));
        ++dashboardReads;
      }
    });
    if (HasFatalFailure()) return;
    EXPECT_GT(dashboardReads, 0);

    ASSERT_EQ(node.detected.size(), 1u);
    const models::Attack& a = node.detected[0];
    EXPECT_EQ(a.TargetIP, kTargetText);
    EXPECT_TRUE(within10(static_cast<double>(a.CurrentPPS), kFloodPPS)) << a.CurrentPPS;
    EXPECT_TRUE(within10(static_cast<double>(a.CurrentBPS), kFloodBps)) << a.CurrentBPS;
    ASSERT_FALSE(node.updated.empty());
    for (const models::Attack& u : node.updated) {
      EXPECT_TRUE(within10(static_cast<double>(u.CurrentPPS), kFloodPPS)) << u.CurrentPPS;
      EXPECT_TRUE(within10(static_cast<double>(u.CurrentBPS), kFloodBps)) << u.CurrentBPS;
    }
    const auto active = node.engine->ActiveAttacks();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(within10(static_cast<double>(active[0].PeakPPS), kFloodPPS)) << active[0].PeakPPS;
    EXPECT_TRUE(within10(static_cast<double>(active[0].PeakBPS), kFloodBps)) << active[0].PeakBPS;
    // Ten-second records fit the ten-second window: nobody is named.
    EXPECT_TRUE(node.collector.LongFlowExporters().empty());
  }
}

// An exporter restart: a steady exporter (5,000 pps, 4,750 and 5,250 in
// turns of 10 s) whose bursts stop for 11 s and come back at another phase,
// against baselines that are mature (10 samples here), so the threshold is
// the plain z. A window without its burst has no traffic for the address;
// every window with one reads the same rate, so nothing is anomalous.
TEST(RateTrial, SteadyExporterThatPausesAndReturnsAtAnotherPhaseRaisesNoAttack) {
  const Truth truth{[](double t) { return std::fmod(t, 20) < 10 ? 4750.0 : 5250.0; }, [](double) { return 500u; }};
  constexpr double kPauseAt = 200, kPause = 11, kEnd = 300;
  for (const double phase : {0.5, 4.0, 8.0, 9.5}) {
    SCOPED_TRACE(::testing::Message() << "bursts " << phase << " s after the flush");
    const Pattern before = burst(phase);
    // The exporter goes down right after a burst and is back 11 s later;
    // its first burst comes one period after that, with the records of the
    // flows it has seen since, so its bursts move one second on.
    const double lastBurst = std::floor((kPauseAt - phase) / kWindow) * kWindow + phase;
    const double back = lastBurst + kPause;
    const Pattern pausing = [&](double from, double to, const Truth& tr) {
      std::vector<Report> out;
      if (from < kPauseAt) out = before(from, to, tr);
      for (double t = back + kWindow; t < to; t += kWindow) {
        if (t < from) continue;
        for (uint32_t s = 0; s < tr.sources(t); ++s) out.push_back({t, kWindow, s});
      }
      return out;
    };
    Node node(/*minBaselineSamples=*/10);
    run(node, pausing, truth, kEnd, [](double) {});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(node.detected.empty()) << node.detected.size() << " attacks, the first at "
                                       << (node.detected.empty() ? 0 : node.detected[0].CurrentPPS) << " pps";
    EXPECT_EQ(node.engine->ActiveAttackCount(), 0);
    auto b = node.engine->Baselines().Get({kTargetText, ipfix::FlowDirection::Inbound});
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(within10(b->PacketRate.Mean, 5000)) << b->PacketRate.Mean;
  }
}

}  // namespace
}  // namespace torvane::orchestrator
