// Time to announce 10,000 blackhole routes and 10,000 FlowSpec rules to a
// real gobgpd until its table holds all of them, and to withdraw them.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../../tests/support/gobgpd.h"
#include "bgp4/server.h"

namespace {

using torvane::testing::Gobgpd;
constexpr int kCount = 10000;

struct Session {
  Gobgpd gobgpd;
  bgp4::Server server{logging::Logger::Nop()};
  Session() {
    server.Start(bgp4::GlobalConfig{65000, "10.255.0.2", -1});
    bgp4::PeerConfig p;
    p.neighborAddress = "127.0.0.1";
    p.peerAs = 65000;
    p.holdTime = 30;
    p.connectRetry = 1;
    p.remotePort = uint16_t(gobgpd.BgpPort());
    p.localAddress = "127.0.0.2";
    server.AddPeer(p);
    Gobgpd::WaitFor([&] { return gobgpd.NeighborState() == "established"; });
  }
};

void run(benchmark::State& state, bool flowspec) {
  Session s;
  const std::string family = flowspec ? "ipv4-flowspec" : "ipv4";
  bgp4::Attributes attrs;
  attrs.localPref = 100;
  if (flowspec)
    attrs.extCommunities = {bgp4::ExtendedCommunity::TrafficRate(0, 0)};
  else {
    attrs.nextHop = *bgp4::ParseIPv4("192.0.2.254");
    attrs.communities = {bgp4::kCommunityBlackhole};
  }
  for (auto _ : state) {
    std::vector<bgp4::PathId> ids;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i) {
      bgp4::Prefix dst{0x0a000000u + uint32_t(i), 32};
      if (flowspec) {
        bgp4::FlowSpecRule r;
        r.components.push_back({bgp4::kFlowDestPrefix, dst, {}});
        r.components.push_back({bgp4::kFlowIPProtocol, {}, {{bgp4::kNumEq, 17}}});
        r.components.push_back({bgp4::kFlowSrcPort, {}, {{bgp4::kNumEq, 53}}});
        ids.push_back(s.server.AddPath(bgp4::kIPv4FlowSpec, r, attrs));
      } else {
        ids.push_back(s.server.AddPath(bgp4::kIPv4Unicast, dst, attrs));
      }
    }
    auto added = std::chrono::steady_clock::now();
    bool all = Gobgpd::WaitFor([&] { return s.gobgpd.RibCount(family) == size_t(kCount); }, std::chrono::seconds(300));
    auto arrived = std::chrono::steady_clock::now();
    for (auto id : ids) s.server.DeletePath(id);
    bool none = Gobgpd::WaitFor([&] { return s.gobgpd.RibCount(family) == 0; }, std::chrono::seconds(300));
    auto gone = std::chrono::steady_clock::now();
    if (!all || !none) state.SkipWithError("gobgpd did not reach the expected table size");
    using ms = std::chrono::duration<double, std::milli>;
    state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
    state.counters["add_ms"] = ms(added - start).count();
    state.counters["in_table_ms"] = ms(arrived - start).count();
    state.counters["withdrawn_ms"] = ms(gone - arrived).count();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_AnnounceBlackholes(benchmark::State& state) { run(state, false); }
void BM_AnnounceFlowSpec(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AnnounceBlackholes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnounceFlowSpec)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
