#include "orchestrator/flow_path.h"

#include "detection/engine.h"
#include "geoip/geoip.h"
#include "ipfix/tracker.h"

namespace torvane::orchestrator {

FlowPath::FlowPath(detection::Engine* detection, ipfix::FlowTracker* flows, geoip::Tracker* geo)
    : detection_(detection), flows_(flows), geo_(geo) {
  if (flows_ && geo_) {
    // The GeoIP tracker's batch form: its address cache is shared with the
    // traffic map, so the sources resolved here are cache hits there.
    flows_->SetASNResolver([geo = geo_](std::span<const uint32_t> addrs, std::span<ipfix::ResolvedAS> out) {
      geo->ResolveASNs(addrs, out);
    });
  }
}

void FlowPath::Handle(ipfix::FlowBatch flows, size_t shard, std::span<const uint32_t> messageEnds) {
  if (detection_) detection_->HandleFlows(flows, shard, messageEnds);
  if (flows_) flows_->RecordFlows(flows, shard);
  // Every flow counts by its source address, inbound and outbound alike.
  if (geo_) geo_->RecordTraffic(flows, shard);
}

std::pair<uint32_t, std::string> FlowPath::ResolveASN(const std::string& ip) const {
  if (!geo_) return {0, ""};
  return geo_->LookupASN(ip);
}

}  // namespace torvane::orchestrator
