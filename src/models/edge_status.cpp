#include "models/edge_status.h"

namespace torvane::models {

base::Json EdgeStatusToJson(const EdgeStatusData& s, RouterCounts routers) {
  base::Json j = base::Json::object();
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["datacenter"] = s.Datacenter;
  j["version"] = s.Version;
  j["uptime_seconds"] = s.Uptime;
  j["api_port"] = s.APIPort;
  j["public_addr"] = s.PublicAddr;
  j["latitude"] = base::RealOrZero(s.Latitude);
  j["longitude"] = base::RealOrZero(s.Longitude);
  j["active_attacks"] = s.ActiveAttacks;
  j["active_mitigations"] = s.ActiveMitigations;
  if (routers == RouterCounts::Include) {
    j["total_routers"] = s.TotalRouters;
    j["online_routers"] = s.OnlineRouters;
  }
  j["inbound_gbps"] = base::RealOrZero(s.InboundGbps);
  j["outbound_gbps"] = base::RealOrZero(s.OutboundGbps);
  j["flows_per_second"] = base::RealOrZero(s.FlowsPerSecond);
  j["baseline_total"] = s.BaselineTotal;
  j["baseline_mature"] = s.BaselineMature;
  j["protected_ips"] = s.ProtectedIPs;
  return j;
}

}  // namespace torvane::models
