// The edge network (this node and the peers that report a status), the
// network statistics and the traffic map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/router.h"
#include "peer/message.h"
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
  // The edge's status record: this node's own, or the last one a peer sent.
  peer::EdgeStatusData Status;
  int64_t BGPActivePaths = 0;  // the local edge's only: peers do not report it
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
