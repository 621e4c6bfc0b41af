// An edge's status record: what a node reports about itself to the other
// edges (the peer links' "edge_status", the mesh's "status_update") and
// what the console's edge list and statistics show of this node. It is
// filled in one place (peer::GatherEdgeStatus); everything else copies it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace torvane::models {

struct EdgeStatusData {
  std::string Name;
  std::string Region;
  std::string Datacenter;
  std::string Version;
  int64_t Uptime = 0;  // whole seconds since the node started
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

  bool operator==(const EdgeStatusData&) const = default;
};

// Whether the JSON carries the router counts: the peer links do, the mesh
// (which carries no routers) does not.
enum class RouterCounts { Include, Omit };

// Every member under its JSON key, in record order.
base::Json EdgeStatusToJson(const EdgeStatusData& s, RouterCounts routers = RouterCounts::Include);

}  // namespace torvane::models
