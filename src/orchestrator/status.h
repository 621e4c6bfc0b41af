// The figures an edge reports about itself to its peers: filled anew by the
// orchestrator's status provider on every call, from the live configuration,
// the stores and the running components. A figure whose source is absent
// or fails stays 0.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace torvane::orchestrator {

struct EdgeStatusFigures {
  std::string Name;
  std::string Region;
  std::string Datacenter;
  std::string Version;
  int64_t UptimeSeconds = 0;
  int64_t APIPort = 0;
  std::string PublicAddr;
  double Latitude = 0;
  double Longitude = 0;
  int64_t ActiveAttacks = 0;
  int64_t ActiveMitigations = 0;
  int64_t TotalRouters = 0;
  int64_t OnlineRouters = 0;
  double InboundGbps = 0;
  double OutboundGbps = 0;
  double FlowsPerSecond = 0;
  int64_t BaselineTotal = 0;
  int64_t BaselineMature = 0;
  int64_t ProtectedIPs = 0;
};

// Members under the peer links' JSON keys, in this order.
base::Json ToJson(const EdgeStatusFigures& s);

}  // namespace torvane::orchestrator
