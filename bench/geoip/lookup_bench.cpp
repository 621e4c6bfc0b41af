// The GeoIP tracker's batch form and the flow tracker with its AS resolver
// (the node's FlowPath without detection) over fixture city and ASN
// databases of NETWORKS networks (default 100,000 /24s spread over the
// public IPv4 space), in IPFIX-sized batches of 30 flows, and the readers
// (flow tracker top 25, traffic map) over full windows. The window is one
// pass over 300,000 flows; the spoofed runs with the default budget (new
// lookups per window) show how flows beyond it cost, the NoBudget runs what
// every miss costs. Reports ns per flow
// (the time per item), heap allocations per flow and the peak resident size.
//
//   TORVANE_BENCH_NETWORKS=100000 build/release/bench/geoip/geoip_lookup_bench
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "geoip/geoip.h"
#include "ipfix/tracker.h"
#include "ipfix/types.h"
#include "log/logger.h"
#include "mmdb_fixture.h"
#include "orchestrator/flow_path.h"
#include "temp_dir.h"
#include "alloc_count.h"

namespace {

namespace ipfix = torvane::ipfix;
namespace geoip = torvane::geoip;
namespace tt = torvane::testing;

constexpr size_t kBatch = 30;
constexpr size_t kFlowsPerWindow = 300'000;

struct Rng {
  uint64_t s = 0x2545F4914F6CDD1Dull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// The fixture: databases and the list of their networks (as integers).
struct Fixture {
  tt::TempDir dir;
  std::vector<uint32_t> networks;  // /24 network addresses
  std::string city, asn;

  Fixture() {
    size_t n = 100'000;
    if (const char* e = std::getenv("TORVANE_BENCH_NETWORKS")) n = std::strtoul(e, nullptr, 10);
    static const char* kCountries[][2] = {{"DE", "Germany"}, {"US", "United States"}, {"FR", "France"},
                                          {"JP", "Japan"},   {"BR", "Brazil"},        {"NL", "Netherlands"}};
    std::vector<tt::MmdbCityRecord> cities;
    std::vector<tt::MmdbASNRecord> asns;
    Rng rng;
    for (size_t i = 0; i < n; ++i) {
      uint32_t first = 1 + static_cast<uint32_t>(rng.next() % 223);
      if (first == 10 || first == 127 || first == 100 || first == 172 || first == 192) first = 11;
      const uint32_t net = (first << 24) | (static_cast<uint32_t>(rng.next() >> 20) & 0x00ffff00u);
      networks.push_back(net);
      const auto& c = kCountries[i % 6];
      const std::string cidr = ipfix::IPv4String(net) + "/24";
      // Cities repeat (5,000 of them), as many networks share a record.
      cities.push_back({cidr, c[0], c[1], "City " + std::to_string(i % 5000), 10.0 + double(i % 5000) / 100,
                        5.0 + double(i % 5000) / 200});
      asns.push_back({cidr, static_cast<uint32_t>(64512 + i % 20000), "Bench AS " + std::to_string(i % 20000)});
    }
    city = dir.file("city.mmdb");
    asn = dir.file("asn.mmdb");
    tt::WriteCityMmdb(city, cities);
    tt::WriteASNMmdb(asn, asns);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

ipfix::Flow makeFlow(uint32_t src, uint32_t dst, uint16_t dport, ipfix::FlowDirection dir) {
  ipfix::Flow f;
  f.SrcIP = src;
  f.DstIP = dst;
  f.SrcPort = 40000;
  f.DstPort = dport;
  f.Protocol = 6;
  f.Packets = 8;
  f.Octets = 8 * 700;
  f.Direction = dir;
  return f;
}

// 5,000 recurring remote sources in the fixture's networks toward 64 local
// addresses, some replies outbound.
std::vector<ipfix::Flow> busyStream() {
  const auto& nets = fixture().networks;
  Rng r;
  std::vector<uint32_t> remotes;
  for (int i = 0; i < 5000; ++i) remotes.push_back(nets[r.next() % nets.size()] | (1 + r.next() % 254));
  std::vector<ipfix::Flow> flows;
  for (size_t i = 0; i < kFlowsPerWindow; ++i) {
    const uint32_t local = 0xCB007100u + static_cast<uint32_t>(r.next() % 64);  // 203.0.113.0/26
    const uint32_t remote = remotes[r.next() % remotes.size()];
    if (r.next() % 10 == 9) {
      flows.push_back(makeFlow(local, remote, 443, ipfix::FlowDirection::Outbound));
    } else {
      flows.push_back(
          makeFlow(remote, local, static_cast<uint16_t>(r.next() % 4 == 0 ? 53 : 443), ipfix::FlowDirection::Inbound));
    }
  }
  return flows;
}

// Every flow from a new random source inside a random fixture network,
// toward one target.
std::vector<ipfix::Flow> spoofedStream() {
  const auto& nets = fixture().networks;
  Rng r;
  std::vector<ipfix::Flow> flows;
  for (size_t i = 0; i < kFlowsPerWindow; ++i) {
    const uint32_t src = nets[r.next() % nets.size()] | static_cast<uint32_t>(r.next() & 0xff);
    flows.push_back(makeFlow(src, 0xCB007107u, 80, ipfix::FlowDirection::Inbound));
  }
  return flows;
}

void report(benchmark::State& state, uint64_t allocs, size_t flowsPerIter) {
  const auto n = static_cast<double>(state.iterations()) * static_cast<double>(flowsPerIter);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["ns_per_flow"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_flow"] = static_cast<double>(allocs) / n;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::unique_ptr<geoip::Tracker> openGeo(base::ManualClock& clock, geoip::TrackerLimits limits = {}) {
  return std::make_unique<geoip::Tracker>(fixture().city, fixture().asn, 10, logging::Logger::Nop(), clock, false,
                                          limits);
}

// The node's default budget of new lookups per window, or none: every new
// source walks the trees (what a miss costs).
geoip::TrackerLimits unbudgeted() {
  geoip::TrackerLimits l;
  l.MaxNewLookupsPerWindow = SIZE_MAX;
  return l;
}

// GeoIP alone: RecordTraffic over a window of batches, then a rotation.
void runGeo(benchmark::State& state, const std::vector<ipfix::Flow>& flows, geoip::TrackerLimits limits = {}) {
  base::ManualClock clock;
  auto geo = openGeo(clock, limits);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = torvane::bench::Allocations();
    for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch)
      geo->RecordTraffic(ipfix::FlowBatch(flows.data() + i, kBatch));
    allocs += torvane::bench::Allocations() - before;
    state.PauseTiming();
    geo->Rotate();
    state.ResumeTiming();
  }
  report(state, allocs, flows.size());
}

// The node's flow path without detection: flow tracker (with the AS
// resolver) then GeoIP.
void runPath(benchmark::State& state, const std::vector<ipfix::Flow>& flows, geoip::TrackerLimits limits = {}) {
  base::ManualClock clock;
  auto geo = openGeo(clock, limits);
  ipfix::FlowTracker tracker(10, clock, false);
  torvane::orchestrator::FlowPath path(nullptr, &tracker, geo.get());
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = torvane::bench::Allocations();
    for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch) path.Handle(ipfix::FlowBatch(flows.data() + i, kBatch));
    allocs += torvane::bench::Allocations() - before;
    state.PauseTiming();
    tracker.Rotate();
    geo->Rotate();
    state.ResumeTiming();
  }
  report(state, allocs, flows.size());
}

void BM_GeoRecordTraffic_Busy(benchmark::State& state) {
  static const auto flows = busyStream();
  runGeo(state, flows);
}
BENCHMARK(BM_GeoRecordTraffic_Busy)->Unit(benchmark::kMillisecond);

void BM_GeoRecordTraffic_Spoofed(benchmark::State& state) {
  static const auto flows = spoofedStream();
  runGeo(state, flows);
}
BENCHMARK(BM_GeoRecordTraffic_Spoofed)->Unit(benchmark::kMillisecond);

void BM_GeoRecordTraffic_SpoofedNoBudget(benchmark::State& state) {
  static const auto flows = spoofedStream();
  runGeo(state, flows, unbudgeted());
}
BENCHMARK(BM_GeoRecordTraffic_SpoofedNoBudget)->Unit(benchmark::kMillisecond);

void BM_FlowPathTrackerGeo_Busy(benchmark::State& state) {
  static const auto flows = busyStream();
  runPath(state, flows);
}
BENCHMARK(BM_FlowPathTrackerGeo_Busy)->Unit(benchmark::kMillisecond);

void BM_FlowPathTrackerGeo_Spoofed(benchmark::State& state) {
  static const auto flows = spoofedStream();
  runPath(state, flows);
}
BENCHMARK(BM_FlowPathTrackerGeo_Spoofed)->Unit(benchmark::kMillisecond);

void BM_FlowPathTrackerGeo_SpoofedNoBudget(benchmark::State& state) {
  static const auto flows = spoofedStream();
  runPath(state, flows, unbudgeted());
}
BENCHMARK(BM_FlowPathTrackerGeo_SpoofedNoBudget)->Unit(benchmark::kMillisecond);

// Readers over a previous and a current window filled by the spoofed
// stream (the largest tables): one call per iteration.
void BM_Readers_FlowTrackerTop25(benchmark::State& state) {
  static const auto flows = spoofedStream();
  base::ManualClock clock;
  ipfix::FlowTracker tracker(10, clock, false);
  for (int w = 0; w < 2; ++w) {
    for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch)
      tracker.RecordFlows(ipfix::FlowBatch(flows.data() + i, kBatch));
    if (w == 0) tracker.Rotate();
  }
  for (auto _ : state) benchmark::DoNotOptimize(tracker.GetSnapshot(25));
}
BENCHMARK(BM_Readers_FlowTrackerTop25)->Unit(benchmark::kMicrosecond);

void BM_Readers_TrafficMap(benchmark::State& state) {
  static const auto flows = spoofedStream();
  base::ManualClock clock;
  auto geo = openGeo(clock, unbudgeted());
  for (int w = 0; w < 2; ++w) {
    for (size_t i = 0; i + kBatch <= flows.size(); i += kBatch)
      geo->RecordTraffic(ipfix::FlowBatch(flows.data() + i, kBatch));
    if (w == 0) geo->Rotate();
  }
  for (auto _ : state) benchmark::DoNotOptimize(geo->GetTrafficMap());
}
BENCHMARK(BM_Readers_TrafficMap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
