// The flow handler split over shards gives what one shard gives: the same
// detection keys, tracker totals and top lists, and the same attacks, when
// the shards run at once on the same batches split by local address.
#include "orchestrator/flow_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "detection/engine.h"
#include "ipfix/tracker.h"

namespace torvane::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr size_t kShards = 4;

uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// A node's flow path without GeoIP: detection with the fast path on, and a
// flow tracker with `shards` shards.
struct Node {
  explicit Node(base::ManualClock& clock, size_t shards) {
    config::DetectionConfig cfg;
    cfg.Enabled = true;
    cfg.FastDetectEnabled = true;
    cfg.FastDetectAbsolutePPS = 50'000;
    engine = std::make_unique<detection::Engine>(cfg, logging::Logger::Nop(), clock);
    engine->SetAttackDetectedHandler([this](models::Attack& a) {
      std::lock_guard lock(mu);
      attacks.insert(a.TargetIP + "/" + a.Direction);
    });
    tracker = std::make_unique<ipfix::FlowTracker>(10, clock, false, ipfix::FlowTrackerLimits{}, shards);
    path = std::make_unique<FlowPath>(engine.get(), tracker.get(), nullptr);
  }
  std::mutex mu;
  std::set<std::string> attacks;
  std::unique_ptr<detection::Engine> engine;
  std::unique_ptr<ipfix::FlowTracker> tracker;
  std::unique_ptr<FlowPath> path;
};

// 300 messages of 30 flows: 60 local addresses of 203.0.113.0/24 in both
// directions with distinct packet counts, and in message 150 a flood at
// 203.0.113.7 big enough for the fast path.
std::vector<std::vector<ipfix::Flow>> messages() {
  std::vector<std::vector<ipfix::Flow>> out;
  uint64_t n = 0;
  for (uint32_t m = 0; m < 300; ++m) {
    std::vector<ipfix::Flow> msg;
    for (uint32_t i = 0; i < 30; ++i) {
      ipfix::Flow f;
      const uint32_t local = ip(203, 0, 113, (m * 7 + i) % 60);
      const uint32_t remote = ip(198, 51, 100, (m + i * 3) % 200);
      f.Direction = (i % 3 == 0) ? ipfix::FlowDirection::Outbound : ipfix::FlowDirection::Inbound;
      f.SrcIP = f.Direction == ipfix::FlowDirection::Inbound ? remote : local;
      f.DstIP = f.Direction == ipfix::FlowDirection::Inbound ? local : remote;
      f.Protocol = (i % 2) ? 6 : 17;
      f.SrcPort = static_cast<uint16_t>(40000 + i);
      f.DstPort = static_cast<uint16_t>(m % 5 == 0 ? 53 : 443);
      f.Packets = 1 + (n++ % 997);
      f.Octets = f.Packets * 100;
      msg.push_back(f);
    }
    if (m == 150) {
      for (uint32_t i = 0; i < 20; ++i) {
        ipfix::Flow f;
        f.SrcIP = ip(192, 0, 2, i);
        f.DstIP = ip(203, 0, 113, 7);
        f.Protocol = 17;
        f.DstPort = 80;
        f.Packets = 5'001 + i * 11;  // distinct, so the top lists have no ties
        f.Octets = f.Packets * 60;
        msg.push_back(f);
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

using PairRow = std::tuple<std::string, std::string, uint64_t, uint64_t, uint64_t>;
using IPRow = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>;

std::vector<PairRow> pairs(const ipfix::TopFlowsSnapshot& s) {
  std::vector<PairRow> out;
  for (const auto& p : s.TopFlows) out.emplace_back(p.SrcIP, p.DstIP, p.Packets, p.Octets, p.FlowCount);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<IPRow> ips(const std::vector<ipfix::IPStats>& list) {
  std::vector<IPRow> out;
  for (const auto& s : list)
    out.emplace_back(s.IP, s.InboundPackets, s.OutboundPackets, s.InboundFlows, s.OutboundFlows);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlowPathShards, ShardsRunningAtOnceGiveWhatOneShardGives) {
  base::ManualClock clock;
  Node one(clock, 1);
  Node many(clock, kShards);
  clock.Advance(6min);  // past the fast path's hold-off after start

  const auto msgs = messages();
  for (const auto& m : msgs) one.path->Handle(m);

  // Each shard task gets its part of every message, in message order.
  std::vector<std::vector<std::vector<ipfix::Flow>>> parts(kShards, std::vector<std::vector<ipfix::Flow>>(msgs.size()));
  for (size_t m = 0; m < msgs.size(); ++m) {
    for (const auto& f : msgs[m]) parts[ipfix::ShardOf(f, kShards)][m].push_back(f);
  }
  {
    std::vector<std::jthread> tasks;
    for (size_t k = 0; k < kShards; ++k) {
      tasks.emplace_back([&, k] {
        for (const auto& part : parts[k]) {
          if (!part.empty()) many.path->Handle(part, k);
        }
      });
    }
  }
  for (size_t k = 1; k < kShards; ++k) {
    size_t n = 0;
    for (const auto& part : parts[k]) n += part.size();
    ASSERT_GT(n, 0u) << "every shard takes part";
  }

  EXPECT_EQ(many.engine->WindowKeyCount(), one.engine->WindowKeyCount());
  EXPECT_EQ(one.attacks, (std::set<std::string>{"203.0.113.7/inbound"}));
  EXPECT_EQ(many.attacks, one.attacks);

  const auto a = one.tracker->GetSnapshot(15);
  const auto b = many.tracker->GetSnapshot(15);
  EXPECT_EQ(b.Total.InboundPackets, a.Total.InboundPackets);
  EXPECT_EQ(b.Total.OutboundPackets, a.Total.OutboundPackets);
  EXPECT_EQ(b.Total.InboundOctets, a.Total.InboundOctets);
  EXPECT_EQ(b.Total.TotalFlows, a.Total.TotalFlows);
  EXPECT_EQ(pairs(b), pairs(a));
  EXPECT_EQ(ips(b.TopInbound), ips(a.TopInbound));
  EXPECT_EQ(ips(b.TopOutbound), ips(a.TopOutbound));
  EXPECT_EQ(b.TopASNs.size(), a.TopASNs.size());
  EXPECT_EQ(many.tracker->GetAllIPStats().size(), one.tracker->GetAllIPStats().size());

  // The merged window after rotation, and the detection window's end.
  one.tracker->Rotate();
  many.tracker->Rotate();
  EXPECT_EQ(pairs(many.tracker->GetSnapshot(15)), pairs(one.tracker->GetSnapshot(15)));
  one.engine->processWindow();
  many.engine->processWindow();
  EXPECT_EQ(many.engine->WindowKeyCount(), 0u);
  EXPECT_EQ(many.engine->BaselineStats(), one.engine->BaselineStats());
}

}  // namespace
}  // namespace torvane::orchestrator
