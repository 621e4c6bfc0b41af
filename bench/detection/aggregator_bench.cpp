// AddFlows plus Flush over IPFIX-sized batches (30 flows, as one datagram
// carries), in two shapes: a few busy destinations with a steady set of
// sources, and a spoofed-source flood on one destination. Reports flows per
// second on one core, heap allocations per flow and the peak resident size.
//
//   build/detection-release/bench/detection/detection_aggregator_bench
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "detection/aggregator.h"
#include "ipfix/types.h"
#include "alloc_count.h"

namespace {

using torvane::detection::Aggregator;
using torvane::ipfix::Flow;
using torvane::ipfix::FlowDirection;

constexpr size_t kBatch = 30;
constexpr size_t kFlowsPerWindow = 300000;

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

Flow makeFlow(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto, uint16_t flags) {
  Flow f;
  f.SrcIP = src;
  f.DstIP = dst;
  f.SrcPort = sport;
  f.DstPort = dport;
  f.Protocol = proto;
  f.TCPFlags = flags;
  f.Packets = 8;
  f.Octets = 8 * 700;
  f.Direction = FlowDirection::Inbound;
  return f;
}

// Eight busy local addresses, 4,000 recurring sources, a mix of web,
// DNS and QUIC traffic, and some outbound replies.
std::vector<Flow> busyDestinations() {
  Rng r;
  std::vector<Flow> flows;
  flows.reserve(kFlowsPerWindow);
  for (size_t i = 0; i < kFlowsPerWindow; ++i) {
    const uint32_t dst = 0x0a000001u + static_cast<uint32_t>(r.next() % 8);
    const uint32_t src = 0x5d000000u + static_cast<uint32_t>(r.next() % 4000);
    const auto sport = static_cast<uint16_t>(1024 + r.next() % 60000);
    const uint64_t kind = r.next() % 10;
    Flow f = kind < 6   ? makeFlow(src, dst, sport, 443, 6, 0x18)
             : kind < 8 ? makeFlow(src, dst, 53, 53, 17, 0)
                        : makeFlow(src, dst, sport, 443, 17, 0);
    if (kind == 9) {
      std::swap(f.SrcIP, f.DstIP);
      f.Direction = FlowDirection::Outbound;
    }
    flows.push_back(f);
  }
  return flows;
}

// One target, every flow from a new random source: a spoofed SYN flood.
std::vector<Flow> spoofedFlood() {
  Rng r;
  std::vector<Flow> flows;
  flows.reserve(kFlowsPerWindow);
  for (size_t i = 0; i < kFlowsPerWindow; ++i) {
    flows.push_back(
        makeFlow(static_cast<uint32_t>(r.next()), 0x0a000063u, static_cast<uint16_t>(r.next()), 80, 6, 0x02));
  }
  return flows;
}

void run(benchmark::State& state, const std::vector<Flow>& flows) {
  base::ManualClock clock;
  Aggregator agg(10, clock);
  // Warm up once so that the scratch tables have their steady size.
  for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch) agg.AddFlows({flows.data() + i, kBatch});
  benchmark::DoNotOptimize(agg.Flush());

  uint64_t addAllocs = 0;
  for (auto _ : state) {
    const uint64_t before = torvane::bench::Allocations();
    for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch) agg.AddFlows({flows.data() + i, kBatch});
    addAllocs += torvane::bench::Allocations() - before;
    auto snaps = agg.Flush();
    benchmark::DoNotOptimize(snaps);
  }
  const auto n = static_cast<double>(state.iterations()) * static_cast<double>(flows.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["allocs_per_flow_in_AddFlows"] = static_cast<double>(addAllocs) / n;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_AddFlowsFlush_BusyDestinations(benchmark::State& state) {
  static const auto flows = busyDestinations();
  run(state, flows);
}
BENCHMARK(BM_AddFlowsFlush_BusyDestinations)->Unit(benchmark::kMillisecond);

void BM_AddFlowsFlush_SpoofedFlood(benchmark::State& state) {
  static const auto flows = spoofedFlood();
  run(state, flows);
}
BENCHMARK(BM_AddFlowsFlush_SpoofedFlood)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
