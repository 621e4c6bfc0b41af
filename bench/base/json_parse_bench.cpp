// base::ParseJson, the one parser of outside JSON, over two shapes: a body
// of the size our records have (a rule with its members and a few arrays),
// and one object of N members ("k0" … "kN-1"), the shape a client can send
// to make every member cost a look-up among the members before it. Reports
// the time of one parse and members per second; the per-member cost stays
// flat as N grows when the parse is linear in the text.
//
//   build/bench/bench/base/base_json_parse_bench
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "wide_json.h"

namespace {

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = torvane::testing::WideJsonObject(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = base::ParseJson(text);
    if (!parsed || parsed.value->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ParseRecord(benchmark::State& state) {
  const std::string text =
      R"({"name":"udp-flood-edge","description":"drop UDP floods toward the web tier","enabled":true,)"
      R"("priority":100,"match":{"protocol":"udp","dst_ports":[53,123,1900,11211],"src_prefixes":)"
      R"(["192.0.2.0/24","198.51.100.0/24"],"packet_rate_min":50000,"bit_rate_min":1.5e9},)"
      R"("action":"blackhole","direction":"inbound","duration_seconds":600,"labels":{"team":"net",)"
      R"("site":"fra1"},"created_at":"2024-05-01T12:00:00.5Z","updated_at":"2024-05-01T12:30:00Z"})";
  for (auto _ : state) {
    auto parsed = base::ParseJson(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseRecord);

}  // namespace

BENCHMARK_MAIN();
