// Judges each flow batch as it arrives: a key whose batch alone carries an
// absolute number of packets, or a set multiple of its learned packet rate,
// is reported at once. The batch's packet total stands for a rate.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "detection/baseline.h"
#include "detection/traffic_key.h"
#include "detection/window_tables.h"
#include "ipfix/types.h"
#include "models/attack.h"

namespace torvane::detection {

inline constexpr char kReasonAbsoluteThreshold[] = "absolute_threshold";
inline constexpr char kReasonBaselineMultiplier[] = "baseline_multiplier";

struct FastDetectResult {
  TrafficKey Key;
  uint64_t Packets = 0;
  uint64_t Octets = 0;
  int64_t UniqueSrcs = 0;
  std::vector<std::string> TopSources;
  std::string Reason;
  double Multiplier = 0;
  std::vector<models::AttackVector> Vectors;  // inbound keys only
};

class FastDetector {
 public:
  // An absolutePPS of 0 turns the absolute trigger off.
  FastDetector(const BaselineTracker& baselines, double multiplier, uint64_t absolutePPS, uint64_t minPacketRate);

  // Hits of one batch, in no fixed order. `now` stamps the vectors. Each
  // handler shard (below ipfix::kMaxHandlerShards) folds on its own; flows
  // outside `scope`, when given, are not judged.
  std::vector<FastDetectResult> Analyze(ipfix::FlowBatch flows, base::Time now, size_t shard = 0,
                                        const DetectionScope* scope = nullptr);
  // Hits of a batch the caller folded already, in either port layout: the
  // vectors of inbound keys read only inbound flows' ports, on which both
  // layouts agree. Safe from several callers, each with its own fold.
  std::vector<FastDetectResult> Analyze(const BatchFold& fold, base::Time now) const;

  double multiplier() const { return multiplier_; }
  uint64_t absolutePPS() const { return absolutePPS_; }
  uint64_t minPacketRate() const { return minPacketRate_; }

 private:
  const BaselineTracker& baselines_;
  const double multiplier_;
  const uint64_t absolutePPS_;
  const uint64_t minPacketRate_;

  struct Shard {
    base::Mutex mu;
    BatchFold fold ABSL_GUARDED_BY(mu){PortLayout::BothSides};
  };
  std::array<Shard, ipfix::kMaxHandlerShards> shards_;
};

}  // namespace torvane::detection
