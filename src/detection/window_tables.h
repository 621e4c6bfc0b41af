// Per-key traffic tables of one window or one batch, and the batch fold
// shared by the aggregator and the fast-path detector.
//
// Every table counts packets. The counterpart table is bounded: past
// kMaxCounterparts distinct addresses a new address is no longer recorded,
// but its packets still count in the totals and the other tables, so a
// spoofed-source flood cannot grow memory without limit and the unique
// counterpart figure saturates at the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "detection/traffic_key.h"
#include "ipfix/types.h"

namespace torvane::detection {

inline constexpr size_t kMaxCounterparts = 65536;

using CounterpartTable = absl::flat_hash_map<uint32_t, uint64_t>;
using ProtocolTable = absl::flat_hash_map<uint8_t, uint64_t>;
using PortTable = absl::flat_hash_map<uint16_t, uint64_t>;
using FlagTable = absl::flat_hash_map<uint16_t, uint64_t>;

struct WindowTables {
  uint64_t packets = 0;
  uint64_t octets = 0;
  CounterpartTable counterparts;
  ProtocolTable protocols;
  // Aggregator: local-side port (destination port inbound, source port
  // outbound). Fast path: destination port of every flow.
  PortTable ports;
  // Aggregator: source port of inbound flows only. Fast path: source port
  // of every flow.
  PortTable srcPorts;
  FlagTable tcpFlags;

  // Empties the tables but keeps small allocations for reuse.
  void Reset();
  // Adds every count of other (counterparts within the bound).
  void MergeFrom(const WindowTables& other);
  void AddCounterpart(uint32_t ip, uint64_t packets);
};

enum class PortLayout {
  LocalSide,  // window: ports = local-side port, srcPorts = inbound source port
  BothSides,  // fast path: ports = destination port, srcPorts = source port
};

// Folds one batch into per-key tables. Keeps its tables between batches so
// that the steady state allocates nothing per flow. Not thread-safe.
class BatchFold {
 public:
  explicit BatchFold(PortLayout layout) : layout_(layout) {}

  void Fold(ipfix::FlowBatch flows);
  size_t size() const { return used_; }
  PackedKey key(size_t i) const { return keys_[i]; }
  const WindowTables& tables(size_t i) const { return slots_[i]; }
  WindowTables& tables(size_t i) { return slots_[i]; }

 private:
  PortLayout layout_;
  absl::flat_hash_map<PackedKey, uint32_t> index_;
  std::vector<PackedKey> keys_;
  std::vector<WindowTables> slots_;
  size_t used_ = 0;
};

// Keys of the n largest values, largest first (equal values ordered by key).
std::vector<std::string> topNKeys(const absl::flat_hash_map<std::string, uint64_t>& table, size_t n);
// The same ranking over integer addresses, as dotted-decimal text.
std::vector<std::string> TopCounterpartIPs(const CounterpartTable& table, size_t n);

}  // namespace torvane::detection
