// Folds flow batches into the current window per local address and
// direction, and hands back one snapshot per key at each window's end.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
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
  base::Time WindowStart{};
  base::Time WindowEnd{};
};

inline constexpr size_t kTopCounterparts = 20;

class Aggregator {
 public:
  Aggregator(int64_t windowSec, base::Clock& clock);

  // Adds one decoded batch to the current window. The batch is folded
  // without the shared lock, which is then taken once for the merge.
  void AddFlows(ipfix::FlowBatch flows);

  // Closes the current window and starts an empty one. Order unspecified.
  std::vector<TrafficSnapshot> Flush();

  int64_t windowSec() const { return windowSec_; }
  base::Time lastFlush() const;

 private:
  struct State {
    WindowTables tables;
    base::Time windowStart{};
  };

  const int64_t windowSec_;
  base::Clock& clock_;

  // Serialises the fold; in the process only the dispatch task folds, so
  // this lock is never contended there.
  std::mutex foldMu_;
  BatchFold fold_{PortLayout::LocalSide};

  mutable std::mutex mu_;
  absl::flat_hash_map<PackedKey, State> current_;
  base::Time lastFlush_;
};

}  // namespace torvane::detection
