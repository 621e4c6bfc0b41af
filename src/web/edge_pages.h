// The edge network (this node and the peers that report a status), the
// network statistics and the traffic map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/router.h"
#include "web/page_core.h"

namespace torvane::geoip {
class Tracker;
}
namespace torvane::peer {
class Manager;
}
namespace torvane::detection {
class Engine;
}

namespace torvane::web {

class NodeStatsReader;
class TrafficView;

// One edge of the edge network: this node first, then the peers that
// reported a status.
struct edgeListEntry {
  std::string Name;
  std::string Region;
  std::string Datacenter;
  std::string Version;
  double Latitude = 0;
  double Longitude = 0;
  double InboundGbps = 0;
  double OutboundGbps = 0;
  double FlowsPerSecond = 0;
  int64_t ActiveAttacks = 0;
  int64_t ActiveMitigations = 0;
  int64_t BGPActivePaths = 0;
  int64_t ProtectedIPs = 0;
  int64_t BaselineTotal = 0;
  int64_t BaselineMature = 0;
  int64_t Uptime = 0;  // seconds
  bool IsLocal = false;
  bool Stale = false;
};

class EdgePages {
 public:
  // Each may be null.
  struct Deps {
    geoip::Tracker* geoTracker = nullptr;
    peer::Manager* peerMgr = nullptr;
    detection::Engine* detector = nullptr;
    bool hasFlowTracker = false;  // whether the traffic view has one
  };

  EdgePages(const PageCore& core, Deps deps, const NodeStatsReader& stats, TrafficView& traffic)
      : core_(core), deps_(deps), stats_(stats), traffic_(traffic) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Edges(http::Context& c) const;
  void EdgeDetail(http::Context& c) const;
  void NetStats(http::Context& c) const;
  void TrafficMap(http::Context& c) const;
  void HTMXEdges(http::Context& c) const;
  void HTMXEdgeMapData(http::Context& c) const;

 private:
  std::vector<edgeListEntry> getEdgeList() const;
  base::Json edgeRowsView(const std::vector<edgeListEntry>& edges) const;
  // The network statistics page's two halves: what the flow tracker saw
  // and what detection knows.
  void addFlowStats(base::Json& data) const;
  void addDetectionStats(base::Json& data) const;

  const PageCore& core_;
  Deps deps_;
  const NodeStatsReader& stats_;
  TrafficView& traffic_;
};

}  // namespace torvane::web
