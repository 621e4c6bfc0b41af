// The node's flow handler: every decoded batch goes to detection, then the
// flow tracker, then the GeoIP tracker, each taking the whole batch. The
// node and the end-to-end ingest benchmark both run this class, so the
// benchmark measures the node's own code.
//
// The flow tracker's ASN resolver is the GeoIP tracker's AS lookup; it is
// installed when both exist.
//
// A missing component (not built in this mode, disabled, failed to start)
// is skipped. The components must outlive the flow path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ipfix/types.h"

namespace torvane::detection {
class Engine;
}
namespace torvane::geoip {
class Tracker;
}
namespace torvane::ipfix {
class FlowTracker;
}

namespace torvane::orchestrator {

class FlowPath {
 public:
  // Installs the ASN resolver on the flow tracker when both trackers exist.
  FlowPath(detection::Engine* detection, ipfix::FlowTracker* flows, geoip::Tracker* geo);

  // One decoded batch, in the order detection, flow tracker, GeoIP.
  void Handle(ipfix::FlowBatch flows);

  // The AS number and organisation of an address (0 and "" without GeoIP).
  std::pair<uint32_t, std::string> ResolveASN(const std::string& ip) const;

 private:
  detection::Engine* detection_;
  ipfix::FlowTracker* flows_;
  geoip::Tracker* geo_;
};

}  // namespace torvane::orchestrator
