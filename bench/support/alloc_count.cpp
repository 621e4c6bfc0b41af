#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// GCC cannot see that the replaced pairs match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> gAllocs{0};

void* counted(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace torvane::bench {

uint64_t Allocations() { return gAllocs.load(std::memory_order_relaxed); }

}  // namespace torvane::bench
