#include "peer/edge_status.h"

#include "base/url.h"
#include "config/config.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "mitigation/engine.h"
#include "storage/interfaces.h"

namespace torvane::peer {

EdgeStatusData GatherEdgeStatus(const EdgeStatusSources& src, const logging::Logger& logger) {
  const config::Config& cfg = *src.config;
  EdgeStatusData s;
  s.Name = cfg.Edge.Name;
  s.Region = cfg.Edge.Region;
  s.Datacenter = cfg.Edge.Datacenter;
  s.Version = std::string(src.version);
  s.Uptime = src.uptimeSeconds;
  s.APIPort = cfg.API.Port;
  // Where others reach this edge, without the credentials its address may
  // carry for the node's own requests: peers show the status.
  s.PublicAddr = base::URLWithoutCredentials(cfg.Edge.PublicAddr);
  s.Latitude = cfg.Edge.Latitude;
  s.Longitude = cfg.Edge.Longitude;
  if (src.mitigator || src.mitigationStore) {
    // What is in force, a record whose save failed included.
    logging::CarryOn(logger, logging::Level::Warn, "Failed to count active mitigations for the status", [&] {
      auto active = mitigation::ActiveMitigations(src.mitigator, src.mitigationStore);
      s.ActiveMitigations = static_cast<int64_t>(active.size());
      if (src.activeMitigations) *src.activeMitigations = std::move(active);
    });
  }
  if (src.protectedStore) {
    s.ProtectedIPs =
        logging::CarryOnOr<int64_t>(logger, logging::Level::Warn, "Failed to count protected prefixes for the status",
                                    0, [&] { return src.protectedStore->Count(); });
  }
  if (src.detector) {
    // The attacks detection acts on now (the attack store's rows follow them).
    s.ActiveAttacks = src.detector->ActiveAttackCount();
    std::tie(s.BaselineTotal, s.BaselineMature) = src.detector->BaselineStats();
  }
  if (src.collectorStats) s.FlowsPerSecond = src.collectorStats->FlowsPerSecond;
  if (src.traffic) std::tie(s.InboundGbps, s.OutboundGbps) = ipfix::WindowGbps(*src.traffic);
  return s;
}

}  // namespace torvane::peer
