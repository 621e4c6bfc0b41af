// The node's statistics record, built anew for every page's top bar and for
// the dashboard; each figure comes from one collaborator, and one that is
// absent or cannot answer leaves its figures at 0 (a failure is logged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "log/logger.h"
#include "models/mitigation.h"
#include "peer/message.h"
#include "web/page_core.h"

namespace torvane::storage {
class MitigationStorer;
class ProtectedStorer;
class NetworkPrefixStorer;
class AttackStorer;
}  // namespace torvane::storage
namespace torvane::mitigation {
class Engine;
}
namespace torvane::bgp {
class Speaker;
}
namespace torvane::detection {
class Engine;
}
namespace torvane::ipfix {
class Collector;
struct StatsSnapshot;
}  // namespace torvane::ipfix

namespace torvane::web {

class TrafficView;

struct NodeStats {
  // This edge's status record, as its peers receive it: name, region,
  // active mitigations and attacks, protected prefixes, flows per second,
  // baselines and the traffic rates.
  peer::EdgeStatusData Edge;
  std::string Uptime;
  int64_t UnroutedMitigations = 0;  // active ones whose route is at no router
  int64_t NetworkPrefixes = 0;
  base::Json RecentMitigations = base::Json::array();  // view rows of the 5 newest
  int64_t InboundAttacks = 0;
  int64_t OutboundAttacks = 0;
  std::string DetectionStatus;
  bool HasDetection = false;
  bool BGPEnabled = false;
  bool BGPEstablished = false;
  int64_t BGPActivePaths = 0;
  int64_t BGPPeerCount = 0;
  double PacketsPerSecond = 0;
  uint64_t TotalPackets = 0;
  uint64_t TotalFlows = 0;
  uint64_t DecodeErrors = 0;
  int64_t TemplatesCached = 0;
  int64_t EarlyDetectBaselines = 0;
  int64_t RingBufferLen = 0;
  uint64_t RingBufferDropped = 0;
  // View rows of the exporters whose flow records outlast the window
  // (Exporter, FlowSeconds, WindowSeconds).
  base::Json LongFlowExporters = base::Json::array();
  double InOutRatio = 0;

  // The view of the record for the stats fragments: the figures, their
  // formatted texts and the CSS classes they take.
  base::Json View() const;
};

class NodeStatsReader {
 public:
  // Each collaborator may be null.
  struct Sources {
    storage::MitigationStorer* mitigationStore = nullptr;
    mitigation::Engine* mitigator = nullptr;
    storage::ProtectedStorer* protectedStore = nullptr;
    storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
    storage::AttackStorer* attackStore = nullptr;
    bgp::Speaker* bgpSpeaker = nullptr;
    detection::Engine* detector = nullptr;
    ipfix::Collector* collector = nullptr;
    bool hasFlowTracker = false;
  };

  NodeStatsReader(const PageCore& core, Sources sources, TrafficView& traffic)
      : core_(core), src_(sources), traffic_(traffic) {}

  NodeStats Gather() const;

 private:
  // Gather's parts after the edge status, each read through the logged
  // read-or-empty helper (the collector's statistics are read once, before).
  void addMitigations(NodeStats& s, const std::vector<models::MitigationAction>& active) const;
  void addDetection(NodeStats& s, const config::Config& cfg) const;
  static void addCollector(NodeStats& s, const ipfix::StatsSnapshot& st);
  const PageCore& core_;
  Sources src_;
  TrafficView& traffic_;
};

}  // namespace torvane::web
