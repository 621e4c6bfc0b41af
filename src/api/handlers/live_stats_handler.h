// What the node knows about its own traffic now: the collector's counters,
// detection's baselines, the traffic map, top talkers and one-address
// summaries. Live components hand out copies (the trackers select their
// top N under their own locks); JSON is built from those copies with no
// lock held.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "config/store.h"
#include "http/router.h"

namespace torvane::storage {
class IPLabelStorer;
}
namespace torvane::ipfix {
class Collector;
class FlowTracker;
}  // namespace torvane::ipfix
namespace torvane::detection {
class Engine;
}
namespace torvane::geoip {
class Tracker;
}

namespace torvane::api::handlers {

// The entries of each list of "/flows/top".
inline constexpr int kTopFlowsN = 25;

class LiveStatsHandler {
 public:
  // Every collaborator may be null; the server registers only the routes
  // whose collaborator it has.
  LiveStatsHandler(config::ConfigSource config, ipfix::Collector* collector, detection::Engine* detector,
                   geoip::Tracker* geo, ipfix::FlowTracker* flows, storage::IPLabelStorer* labels);
  void FlowStats(http::Context& c) const;
  void DetectionStatus(http::Context& c) const;
  void GeoTraffic(http::Context& c) const;
  void TopFlows(http::Context& c) const;
  void IPSummary(http::Context& c) const;
  // Registers the statistics routes whose collaborator is present.
  void RegisterRoutes(http::RouterGroup& v1) const;
  // Registers the one-address summary when the flow tracker is present.
  void RegisterSummaryRoutes(http::RouterGroup& v1) const;

 private:
  config::ConfigSource config_;
  ipfix::Collector* collector_;
  detection::Engine* detector_;
  geoip::Tracker* geo_;
  ipfix::FlowTracker* flows_;
  storage::IPLabelStorer* labels_;
};

}  // namespace torvane::api::handlers
