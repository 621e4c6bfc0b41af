// Heap allocations made by the process so far, for benchmarks that report
// allocations per flow. Linking torvane_bench_alloc_count replaces the global
// allocation functions with counting ones.
#pragma once

#include <cstdint>

namespace torvane::bench {

uint64_t Allocations();

}  // namespace torvane::bench
