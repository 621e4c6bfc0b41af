// The dashboard (a controller's shows the mesh and its global attacks),
// the statistics fragments and the chart feeds. The feeds read the shared
// top-N snapshot (traffic_view.h), never a whole table, so ten open
// dashboards do not hold back the flow path.
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::detection {
class Engine;
class TrafficClassifier;
}  // namespace torvane::detection
namespace torvane::geoip {
class Tracker;
}
namespace torvane::storage {
class ServiceProfileStorer;
}
namespace torvane::mesh {
class Node;
class AttackCorrelator;
}  // namespace torvane::mesh

namespace torvane::web {

class NodeStatsReader;
class ServiceSummaries;
class TrafficView;

class DashboardPages {
 public:
  // Each may be null; hasFlowTracker says whether the traffic view has one.
  struct Deps {
    detection::Engine* detector = nullptr;
    geoip::Tracker* geoTracker = nullptr;
    storage::ServiceProfileStorer* serviceProfileStore = nullptr;
    detection::TrafficClassifier* trafficClassifier = nullptr;
    mesh::Node* meshNode = nullptr;
    mesh::AttackCorrelator* attackCorrelator = nullptr;
    bool hasFlowTracker = false;
  };

  DashboardPages(const PageCore& core, Deps deps, const NodeStatsReader& stats, TrafficView& traffic,
                 const ServiceSummaries& summaries)
      : core_(core), deps_(deps), stats_(stats), traffic_(traffic), summaries_(summaries) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Dashboard(http::Context& c) const;
  void HTMXStats(http::Context& c) const;
  void HTMXTopBarStats(http::Context& c) const;
  void HTMXDashboardTraffic(http::Context& c) const;
  void HTMXDashboardProtocols(http::Context& c) const;
  void HTMXDashboardTopDestinations(http::Context& c) const;
  void HTMXDashboardTopSources(http::Context& c) const;
  void HTMXDashboardServiceTypes(http::Context& c) const;

 private:
  void controllerDashboard(http::Context& c) const;

  const PageCore& core_;
  Deps deps_;
  const NodeStatsReader& stats_;
  TrafficView& traffic_;
  const ServiceSummaries& summaries_;
};

}  // namespace torvane::web
