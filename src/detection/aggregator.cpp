/*
 * Collects traffic per key in separately locked shards and turns everything gathered since the
 * last flush into snapshots. AddFlows and AddFold both end in merge, which updates the shard's
 * table and counts what it had to leave out. Flush empties the shards one by one, joins their
 * tables and starts the next window. The key limit is shared by all shards through the atomic
 * keys_.
 */
#include "detection/aggregator.h"

#include <utility>

namespace torvane::detection {

Aggregator::Aggregator(int64_t windowSec, base::Clock& clock, size_t maxKeys)
    : windowSec_(windowSec),
      clock_(clock),
      maxKeys_(maxKeys),
      lastFlush_(clock.Now()),
      lastFlushSteady_(clock.SteadyNow()) {}

base::Time Aggregator::lastFlush() const {
  base::MutexLock lock(&flushMu_);
  return lastFlush_;
}

AggregatorOverflow Aggregator::Overflow() const {
  AggregatorOverflow o;
  o.KeyFlows = keyFlows_.load(std::memory_order_relaxed);
  o.KeyPackets = keyPackets_.load(std::memory_order_relaxed);
  o.OutOfScopeFlows = outFlows_.load(std::memory_order_relaxed);
  o.OutOfScopePackets = outPackets_.load(std::memory_order_relaxed);
  return o;
}

void Aggregator::AddFlows(ipfix::FlowBatch flows, size_t shard, const DetectionScope* scope) {
  if (flows.empty()) return;
  Shard& sh = shards_.at(shard);
  base::MutexLock lock(&sh.mu);
  // The fold belongs to the shard and is reused, so folding needs the shard's lock; AddFold takes
  // a finished fold and holds the lock only for the merge.
  sh.fold.Fold(flows, scope);
  merge(sh, sh.fold);
}

void Aggregator::AddFold(const BatchFold& fold, size_t shard) {
  // A fold without keys may still carry out-of-scope flows, which have to reach the counters.
  if (fold.size() == 0 && fold.outOfScopeFlows() == 0) return;
  Shard& sh = shards_.at(shard);
  base::MutexLock lock(&sh.mu);
  merge(sh, fold);
}

// The caller holds sh.mu. A full window turns away new keys only; keys already in this shard keep
// growing.
void Aggregator::merge(Shard& sh, const BatchFold& fold) {
  if (fold.outOfScopeFlows() != 0) {
    outFlows_.fetch_add(fold.outOfScopeFlows(), std::memory_order_relaxed);
    outPackets_.fetch_add(fold.outOfScopePackets(), std::memory_order_relaxed);
  }
  uint64_t lostFlows = 0, lostPackets = 0;
  for (size_t i = 0; i < fold.size(); ++i) {
    auto it = sh.current.find(fold.key(i));
    if (it == sh.current.end()) {
      // A place among the window's keys, taken before the key is added.
      if (keys_.fetch_add(1, std::memory_order_relaxed) >= maxKeys_) {
        // With maxKeys_ at 3 and three places taken, fetch_add returned 3, so the place is given
        // back and the slot's traffic counted as lost. A key present in two shards takes two
        // places.
        keys_.fetch_sub(1, std::memory_order_relaxed);
        lostFlows += fold.slot(i).flows;
        lostPackets += fold.slot(i).packets;
        continue;
      }
      it = sh.current.try_emplace(fold.key(i)).first;
    }
    it->second.MergeFrom(fold.slot(i));
  }
  if (lostFlows != 0) {
    keyFlows_.fetch_add(lostFlows, std::memory_order_relaxed);
    keyPackets_.fetch_add(lostPackets, std::memory_order_relaxed);
  }
}

std::vector<TrafficSnapshot> Aggregator::Flush() {
  absl::flat_hash_map<PackedKey, WindowTables> closed;
  base::Time start, now;
  base::Duration length{};
  {
    // Held until the new start is stored, so concurrent flushes close successive windows. The
    // shards are not emptied at one instant: flows added to a later shard meanwhile still join
    // this window.
    base::MutexLock flushLock(&flushMu_);
    now = clock_.Now();
    const base::SteadyTime steadyNow = clock_.SteadyNow();
    start = lastFlush_;
    length = steadyNow - lastFlushSteady_;
    for (Shard& sh : shards_) {
      absl::flat_hash_map<PackedKey, WindowTables> part;
      {
        base::MutexLock lock(&sh.mu);
        // Swapping keeps the shard locked only briefly; the joining happens after adders can
        // continue.
        part.swap(sh.current);
      }
      keys_.fetch_sub(part.size(), std::memory_order_relaxed);
      // The first non-empty table is taken over whole, and later ones are merged into it key by
      // key.
      if (closed.empty()) {
        closed.swap(part);
        continue;
      }
      for (auto& [key, t] : part) {
        auto [it, inserted] = closed.try_emplace(key);
        if (inserted) {
          it->second = std::move(t);
          continue;
        }
        it->second.MergeFrom(t);
      }
    }
    lastFlush_ = now;
    lastFlushSteady_ = steadyNow;
  }
  // The closed window belongs to this call alone from here on, so the
  // snapshots are built outside the lock.
  std::vector<TrafficSnapshot> out;
  out.reserve(closed.size());
  for (auto& [key, t] : closed) {
    TrafficSnapshot s;
    s.Key = UnpackKey(key);
    s.TotalPackets = t.packets;
    s.TotalOctets = t.octets;
    s.UniqueCounterpartIPs = static_cast<int64_t>(t.counterparts.size());
    s.TopCounterpartIPs = TopCounterpartIPs(t.counterparts, kTopCounterparts);
    s.ProtocolDistribution = std::move(t.protocols);
    s.PortDistribution = std::move(t.ports);
    s.SrcPortDistribution = std::move(t.srcPorts);
    s.TCPFlagDistribution = std::move(t.tcpFlags);
    // 1500 octets in 3 packets average 500; a key without packets gets 0 instead of a division by
    // zero.
    s.AvgPacketSize = t.packets == 0 ? 0 : static_cast<double>(t.octets) / static_cast<double>(t.packets);
    s.WindowStart = start;
    s.WindowEnd = now;
    s.WindowLength = length;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace torvane::detection
