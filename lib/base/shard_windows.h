// Per-shard current windows of a tracker: each shard holds its window behind
// its own lock (members `mu`, a base::Mutex, and `current`, a
// std::unique_ptr<Window>), so handler shards never wait on each other.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace base {

// Closes every shard's current window: each is swapped for an empty one
// under its shard's lock, and the closed windows are merged into the first
// (merge(into, from)) outside every lock. Returns the merged window (null
// when there are no shards).
template <typename Window, typename Shards, typename Merge>
std::unique_ptr<Window> CloseShardWindows(Shards& shards, Merge merge) {
  std::unique_ptr<Window> closed;
  for (auto& sh : shards) {
    auto fresh = std::make_unique<Window>();
    {
      MutexLock lock(&sh->mu);
      sh->current.swap(fresh);
    }
    if (!closed) {
      closed = std::move(fresh);
    } else {
      merge(*closed, *fresh);
    }
  }
  return closed;
}

}  // namespace base
