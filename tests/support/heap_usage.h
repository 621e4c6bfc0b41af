// Heap bytes the process has allocated and not yet freed, for tests that
// check that memory is bounded or given back. Under a sanitizer its
// allocator answers (freed blocks waiting in its quarantine do not count);
// otherwise glibc's malloc statistics.
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace torvane::testing {

inline size_t HeapInUse() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace torvane::testing
