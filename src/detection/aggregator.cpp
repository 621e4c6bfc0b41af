#include "detection/aggregator.h"

#include <utility>

namespace torvane::detection {

Aggregator::Aggregator(int64_t windowSec, base::Clock& clock)
    : windowSec_(windowSec), clock_(clock), lastFlush_(clock.Now()) {}

base::Time Aggregator::lastFlush() const {
  std::lock_guard lock(mu_);
  return lastFlush_;
}

void Aggregator::AddFlows(ipfix::FlowBatch flows) {
  if (flows.empty()) return;
  std::lock_guard foldLock(foldMu_);
  fold_.Fold(flows);
  const base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < fold_.size(); ++i) {
    auto [it, inserted] = current_.try_emplace(fold_.key(i));
    if (inserted) it->second.windowStart = now;
    it->second.tables.MergeFrom(fold_.slot(i));
  }
}

std::vector<TrafficSnapshot> Aggregator::Flush() {
  absl::flat_hash_map<PackedKey, State> closed;
  base::Time now;
  {
    std::lock_guard lock(mu_);
    now = clock_.Now();
    closed.swap(current_);
    lastFlush_ = now;
  }
  // The closed window belongs to this call alone from here on, so the
  // snapshots are built outside the lock.
  std::vector<TrafficSnapshot> out;
  out.reserve(closed.size());
  for (auto& [key, st] : closed) {
    WindowTables& t = st.tables;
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
    s.AvgPacketSize = t.packets == 0 ? 0 : static_cast<double>(t.octets) / static_cast<double>(t.packets);
    s.WindowStart = st.windowStart;
    s.WindowEnd = now;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace torvane::detection
