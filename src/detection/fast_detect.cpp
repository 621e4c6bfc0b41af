/*
 * Finds floods inside a single batch, without waiting for a window to close. The overload taking
 * raw flows folds them into its shard's table under that shard's lock, then hands the fold to the
 * const overload, which does the judging. That one tests each key's packet total against the
 * absolute limit first and the learned mean second, and builds the detailed tables only for keys
 * that hit. It reads baselines but never teaches them.
 */
#include "detection/fast_detect.h"

#include <cmath>

#include "detection/aggregator.h"
#include "detection/classify.h"

namespace torvane::detection {

FastDetector::FastDetector(const BaselineTracker& baselines, double multiplier, uint64_t absolutePPS,
                           uint64_t minPacketRate)
    : baselines_(baselines), multiplier_(multiplier), absolutePPS_(absolutePPS), minPacketRate_(minPacketRate) {}

std::vector<FastDetectResult> FastDetector::Analyze(ipfix::FlowBatch flows, base::Time now, size_t shard,
                                                    const DetectionScope* scope) {
  if (flows.empty()) return {};
  Shard& sh = shards_.at(shard);
  // Held until the judging returns, because the other overload reads this shard's fold by
  // reference.
  base::MutexLock lock(&sh.mu);
  sh.fold.Fold(flows, scope);
  return Analyze(sh.fold, now);
}

std::vector<FastDetectResult> FastDetector::Analyze(const BatchFold& fold, base::Time now) const {
  std::vector<FastDetectResult> out;
  for (size_t i = 0; i < fold.size(); ++i) {
    const BatchSlot& batch = fold.slot(i);
    const uint64_t p = batch.packets;
    // The zero test matters when the minimum is 0: the average packet size below divides by p.
    if (p < minPacketRate_ || p == 0) continue;
    const char* reason = nullptr;
    double mult = 0;
    TrafficKey key = UnpackKey(fold.key(i));
    // An absolute hit skips the baseline lookup, so a key without history can be reported. With a
    // limit of 100000, a batch of 250000 packets gives a multiplier of 2.5.
    if (absolutePPS_ > 0 && p >= absolutePPS_) {
      reason = kReasonAbsoluteThreshold;
      mult = static_cast<double>(p) / static_cast<double>(absolutePPS_);
    } else if (auto b = baselines_.Get(key); b && b->PacketRate.Samples > 5 && b->PacketRate.Mean > 0) {
      // A vanishing mean (possible in an imported baseline) would make the
      // ratio infinite; it counts as no learned rate, like a mean of 0.
      const double ratio = static_cast<double>(p) / b->PacketRate.Mean;
      if (std::isfinite(ratio) && ratio >= multiplier_) {
        reason = kReasonBaselineMultiplier;
        mult = ratio;
      }
    }
    if (!reason) continue;

    WindowTables t;
    t.MergeFrom(batch);
    FastDetectResult r;
    r.Packets = p;
    r.Octets = t.octets;
    r.UniqueSrcs = static_cast<int64_t>(t.counterparts.size());
    r.TopSources = TopCounterpartIPs(t.counterparts, kTopCounterparts);
    r.Reason = reason;
    r.Multiplier = mult;
    if (static_cast<uint8_t>(key.Direction) == 0) {
      // The tables are moved out of t, so the source count and top sources had to be taken from it
      // before.
      TrafficSnapshot s;
      s.Key = key;
      s.TotalPackets = p;
      s.TotalOctets = t.octets;
      s.UniqueCounterpartIPs = r.UniqueSrcs;
      s.ProtocolDistribution = std::move(t.protocols);
      s.PortDistribution = std::move(t.ports);
      s.SrcPortDistribution = std::move(t.srcPorts);
      s.TCPFlagDistribution = std::move(t.tcpFlags);
      s.AvgPacketSize = static_cast<double>(t.octets) / static_cast<double>(p);
      r.Vectors = classifyInboundVectors(s, now);
    }
    r.Key = std::move(key);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace torvane::detection
