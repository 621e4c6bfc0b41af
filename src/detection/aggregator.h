// Folds flow batches into the current window per local address and
// direction, and hands back one snapshot per key at each window's end.
//
// Shards: each handler shard folds into its own table under its own lock
// (taken once per batch, contended only by Flush). The shards are fed by
// local address, so a key lives in one shard; Flush merges the shards'
// tables (and would combine a key found in two), so its result is the one a
// single shard would give.
//
// A window holds at most `maxKeys` keys over all shards; flows of a new key
// beyond that count only in the overflow counters, so a spoofed flood of
// outbound sources or of local targets cannot grow the table without limit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "detection/traffic_key.h"
#include "detection/window_tables.h"
#include "ipfix/types.h"

namespace torvane::detection {

// One key's finished window. The distribution tables count packets.
struct TrafficSnapshot {
  TrafficKey Key;
  uint64_t TotalPackets = 0;
  uint64_t TotalOctets = 0;
  // Distinct counterparts; saturates at kMaxCounterparts.
  int64_t UniqueCounterpartIPs = 0;
  // Up to 20 counterparts, most packets first.
  std::vector<std::string> TopCounterpartIPs;
  ProtocolTable ProtocolDistribution;
  PortTable PortDistribution;
  PortTable SrcPortDistribution;
  FlagTable TCPFlagDistribution;
  double AvgPacketSize = 0;  // octets per packet; 0 without packets
  // The window's own bounds, the same for every key: the previous flush and
  // this one. A flow record reports the traffic of the time before it was
  // sent, so when a key's first record arrived says nothing of when its
  // traffic began; a window's rates are its counts over its whole length.
  base::Time WindowStart{};
  base::Time WindowEnd{};
  // WindowEnd - WindowStart on the steady clock, which a step of the wall
  // clock does not move.
  base::Duration WindowLength{};
};

inline constexpr size_t kTopCounterparts = 20;

// Flows kept out of a window, since the start.
struct AggregatorOverflow {
  uint64_t KeyFlows = 0;  // flows of a new key while the window was full
  uint64_t KeyPackets = 0;
  uint64_t OutOfScopeFlows = 0;  // local address outside the detection scope
  uint64_t OutOfScopePackets = 0;
};

class Aggregator {
 public:
  static constexpr size_t kDefaultMaxKeys = 100'000;

  Aggregator(int64_t windowSec, base::Clock& clock, size_t maxKeys = kDefaultMaxKeys);

  // Adds one decoded batch to the current window of the shard (below
  // ipfix::kMaxHandlerShards). Flows outside `scope`, when given, make no key.
  void AddFlows(ipfix::FlowBatch flows, size_t shard = 0, const DetectionScope* scope = nullptr);
  // The same for a batch the caller folded already (PortLayout::LocalSide),
  // so a batch that several consumers judge is folded once.
  void AddFold(const BatchFold& fold, size_t shard = 0);

  // Closes the current window and starts an empty one. Order unspecified.
  std::vector<TrafficSnapshot> Flush() ABSL_LOCKS_EXCLUDED(flushMu_);

  int64_t windowSec() const { return windowSec_; }
  base::Time lastFlush() const ABSL_LOCKS_EXCLUDED(flushMu_);
  size_t maxKeys() const { return maxKeys_; }
  // Keys in the current window, over all shards.
  size_t KeyCount() const { return keys_.load(std::memory_order_relaxed); }
  AggregatorOverflow Overflow() const;

 private:
  struct Shard {
    base::Mutex mu;
    BatchFold fold ABSL_GUARDED_BY(mu){PortLayout::LocalSide};
    absl::flat_hash_map<PackedKey, WindowTables> current ABSL_GUARDED_BY(mu);
  };
  void merge(Shard& sh, const BatchFold& fold) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sh.mu);

  const int64_t windowSec_;
  base::Clock& clock_;
  const size_t maxKeys_;

  std::array<Shard, ipfix::kMaxHandlerShards> shards_;
  std::atomic<size_t> keys_{0};
  std::atomic<uint64_t> keyFlows_{0};
  std::atomic<uint64_t> keyPackets_{0};
  std::atomic<uint64_t> outFlows_{0};
  std::atomic<uint64_t> outPackets_{0};

  mutable base::Mutex flushMu_;  // also keeps one Flush at a time
  base::Time lastFlush_ ABSL_GUARDED_BY(flushMu_);
  base::SteadyTime lastFlushSteady_ ABSL_GUARDED_BY(flushMu_);
};

}  // namespace torvane::detection
