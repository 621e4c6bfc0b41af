// Attack type and vectors of one key's traffic.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "detection/aggregator.h"
#include "detection/anomaly.h"
#include "models/attack.h"

namespace torvane::detection {

// Source port of reflected traffic and the amplification type it names.
struct AmpPortVector {
  uint16_t port;
  const char* type;
};
// The fixed amplification table.
const std::vector<AmpPortVector>& ampPortVectorMap();

// Attack type of a window; the scores do not influence it.
std::string ClassifyAttack(const TrafficSnapshot& snapshot, const AnomalyScores& scores);
std::string classifyInbound(const TrafficSnapshot& snapshot, base::Time now);
std::string classifyOutbound(const TrafficSnapshot& snapshot);

// Vectors of inbound traffic; empty when the snapshot has no packets, else
// at least one (volumetric when no share qualifies). `now` becomes each
// vector's FirstSeen and LastSeen.
std::vector<models::AttackVector> classifyInboundVectors(const TrafficSnapshot& snapshot, base::Time now);

// "multi_vector" for two or more vectors, the type of a single one,
// "volumetric" for none.
std::string TypeOfVectors(const std::vector<models::AttackVector>& vectors);

}  // namespace torvane::detection
