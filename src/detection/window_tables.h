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
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "detection/traffic_key.h"
#include "ipfix/network_matcher.h"
#include "ipfix/types.h"

namespace torvane::detection {

inline constexpr size_t kMaxCounterparts = 65536;

using CounterpartTable = absl::flat_hash_map<uint32_t, uint64_t>;
using ProtocolTable = absl::flat_hash_map<uint8_t, uint64_t>;
using PortTable = absl::flat_hash_map<uint16_t, uint64_t>;
using FlagTable = absl::flat_hash_map<uint16_t, uint64_t>;

struct BatchSlot;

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

  // Adds every count of one folded batch (counterparts within the bound).
  void MergeFrom(const BatchSlot& batch);
  // Adds every count of another key's tables (counterparts within the bound).
  void MergeFrom(const WindowTables& other);
  void AddCounterpart(uint32_t ip, uint64_t packets);
};

// One key's share of one batch. A batch holds tens to a few hundred flows,
// so plain lists beat hash tables here: few-valued fields (protocol, flags,
// service ports) are combined in place, many-valued ones (counterparts,
// ephemeral ports) are appended and combined by the merge. The lists keep
// their capacity from batch to batch.
struct BatchSlot {
  uint64_t flows = 0;
  uint64_t packets = 0;
  uint64_t octets = 0;
  std::vector<std::pair<uint32_t, uint64_t>> counterparts;
  std::vector<std::pair<uint8_t, uint64_t>> protocols;
  std::vector<std::pair<uint16_t, uint64_t>> ports;
  std::vector<std::pair<uint16_t, uint64_t>> srcPorts;
  std::vector<std::pair<uint16_t, uint64_t>> tcpFlags;

  void Reset();
};

// Which local addresses make detection keys: with own-network prefixes
// configured, those inside them or inside a protected prefix; without, all.
struct DetectionScope {
  std::shared_ptr<const ipfix::NetworkMatcher::Snapshot> networks;
  std::shared_ptr<const ipfix::NetworkMatcher::Snapshot> protectedNets;

  bool Contains(uint32_t local) const {
    if (!networks || networks->Count() == 0) return true;
    return networks->Contains(local) || (protectedNets && protectedNets->Contains(local));
  }
};

enum class PortLayout {
  LocalSide,  // window: ports = local-side port, srcPorts = inbound source port
  BothSides,  // fast path: ports = destination port, srcPorts = source port
};

// Folds one batch per key in one pass. Keeps its lists between batches so
// that the steady state allocates nothing per flow. Not thread-safe.
class BatchFold {
 public:
  explicit BatchFold(PortLayout layout) : layout_(layout) {}

  // Flows whose local address lies outside `scope` (when given) are left
  // out and only counted.
  void Fold(ipfix::FlowBatch flows, const DetectionScope* scope = nullptr);
  size_t size() const { return used_; }
  uint64_t outOfScopeFlows() const { return outFlows_; }
  uint64_t outOfScopePackets() const { return outPackets_; }
  PackedKey key(size_t i) const { return keys_[i]; }
  const BatchSlot& slot(size_t i) const { return slots_[i]; }

 private:
  PortLayout layout_;
  absl::flat_hash_map<PackedKey, uint32_t> index_;
  std::vector<PackedKey> keys_;
  std::vector<BatchSlot> slots_;
  size_t used_ = 0;
  uint64_t outFlows_ = 0;
  uint64_t outPackets_ = 0;
};

// Keys of the n largest values, largest first (equal values ordered by key).
std::vector<std::string> topNKeys(const absl::flat_hash_map<std::string, uint64_t>& table, size_t n);
// The same ranking over integer addresses, as dotted-decimal text.
std::vector<std::string> TopCounterpartIPs(const CounterpartTable& table, size_t n);

}  // namespace torvane::detection
