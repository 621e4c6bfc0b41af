#include "web/node_stats.h"

#include <algorithm>
#include <optional>

#include "bgp/speaker.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "peer/edge_status.h"
#include "storage/interfaces.h"
#include "web/format.h"
#include "web/traffic_view.h"

namespace torvane::web {

namespace {

std::string alertClass(int64_t n) { return n > 0 ? "text-red-400 stat-alert" : "text-green-400"; }

std::string detectionDotClass(const std::string& status) {
  if (status == "active") return "bg-green-500";
  if (status == "learning") return "bg-yellow-500 stat-alert";
  return "bg-gray-500";
}

std::string detectionTextClass(const std::string& status) {
  if (status == "active") return "text-green-400";
  if (status == "learning") return "text-yellow-400";
  return "text-gray-400";
}

}  // namespace

base::Json NodeStats::View() const {
  base::Json v = base::Json::object();
  v["EdgeName"] = Edge.Name;
  v["Region"] = Edge.Region;
  v["Uptime"] = Uptime;
  v["ActiveMitigations"] = Edge.ActiveMitigations;
  v["MitigationsClass"] = alertClass(Edge.ActiveMitigations);
  v["HasActiveMitigations"] = Edge.ActiveMitigations > 0;
  v["UnroutedMitigations"] = UnroutedMitigations;
  v["HasUnroutedMitigations"] = UnroutedMitigations > 0;
  v["ProtectedIPs"] = Edge.ProtectedIPs;
  v["NetworkPrefixes"] = NetworkPrefixes;
  v["RecentMitigations"] = RecentMitigations;
  v["ActiveAttacks"] = Edge.ActiveAttacks;
  v["AttacksClass"] = alertClass(Edge.ActiveAttacks);
  v["InboundAttacks"] = InboundAttacks;
  v["OutboundAttacks"] = OutboundAttacks;
  v["HasInboundAttacks"] = InboundAttacks > 0;
  v["HasOutboundAttacks"] = OutboundAttacks > 0;
  v["NoLiveAttacks"] = InboundAttacks == 0 && OutboundAttacks == 0;
  v["FlowsPerSecond"] = formatPrintf("%.0f", Edge.FlowsPerSecond);
  v["PacketsPerSecond"] = formatPrintf("%.0f", PacketsPerSecond);
  v["DetectionStatus"] = DetectionStatus;
  v["DetectionDotClass"] = detectionDotClass(DetectionStatus);
  v["DetectionTextClass"] = detectionTextClass(DetectionStatus);
  v["HasDetection"] = HasDetection;
  v["BGPEnabled"] = BGPEnabled;
  v["BGPEstablished"] = BGPEstablished;
  v["BGPActivePaths"] = BGPActivePaths;
  v["BGPPeerCount"] = BGPPeerCount;
  v["TotalPackets"] = formatNumber(TotalPackets);
  v["TotalFlows"] = formatNumber(TotalFlows);
  v["DecodeErrors"] = formatNumber(DecodeErrors);
  v["TemplatesCached"] = TemplatesCached;
  v["BaselineTotal"] = Edge.BaselineTotal;
  v["BaselineMature"] = Edge.BaselineMature;
  v["EarlyDetectBaselines"] = EarlyDetectBaselines;
  v["RingBufferLen"] = RingBufferLen;
  v["RingBufferDropped"] = formatNumber(RingBufferDropped);
  v["LongFlowExporters"] = LongFlowExporters;
  v["HasLongFlowExporters"] = !LongFlowExporters.empty();
  v["InboundGbps"] = formatGbps(Edge.InboundGbps, 1);
  v["OutboundGbps"] = formatGbps(Edge.OutboundGbps, 1);
  v["HasInbound"] = Edge.InboundGbps > 0;
  v["InOutRatio"] = formatPrintf("%.1f", InOutRatio);
  // The summary bar: InboundGbps x 100 percent of its width, at most full.
  v["InboundBarPercent"] = formatPrintf("%.0f", std::min(Edge.InboundGbps * 100, 100.0));
  return v;
}

NodeStats NodeStatsReader::Gather() const {
  NodeStats s;
  auto cfg = core_.configSource().Current();
  const auto& d = src_;
  const logging::Logger& log = core_.logger();

  const auto elapsed = core_.clock().Now() - core_.Options().startTime;
  std::shared_ptr<const ipfix::TopFlowsSnapshot> traffic;
  if (d.hasFlowTracker)
    traffic =
        readOrEmpty(log, "Failed to read traffic rates for the statistics", [&] { return traffic_.TopSnapshot(); });
  // One read of the collector's statistics for the status and the rest.
  std::optional<ipfix::StatsSnapshot> collected;
  if (d.collector)
    collected = readOrEmpty(log, "Failed to read collector statistics",
                            [&] { return std::optional<ipfix::StatsSnapshot>(d.collector->Stats()); });
  std::vector<models::MitigationAction> active;
  peer::EdgeStatusSources edge;
  edge.config = cfg.get();
  edge.version = core_.Options().version;
  edge.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  edge.mitigator = d.mitigator;
  edge.mitigationStore = d.mitigationStore;
  edge.protectedStore = d.protectedStore;
  edge.detector = d.detector;
  edge.collectorStats = collected ? &*collected : nullptr;
  edge.traffic = traffic.get();
  edge.activeMitigations = &active;
  s.Edge = peer::GatherEdgeStatus(edge, log);
  if (s.Edge.OutboundGbps > 0) s.InOutRatio = s.Edge.InboundGbps / s.Edge.OutboundGbps;

  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(elapsed).count();
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count() % 60;
  s.Uptime =
      hours < 24 ? formatDuration(0, hours, minutes) : formatDuration(hours / 24, hours - 24 * (hours / 24), minutes);

  addMitigations(s, active);
  if (d.bgpSpeaker) {
    s.BGPEnabled = true;
    readOrEmpty(log, "Failed to read BGP state for the statistics", [&] {
      s.BGPEstablished = d.bgpSpeaker->IsEstablished();
      s.BGPActivePaths = d.bgpSpeaker->ActivePathCount();
      s.BGPPeerCount = static_cast<int64_t>(d.bgpSpeaker->ListPeers().size());
    });
  }
  if (d.networkPrefixStore)
    readOrEmpty(log, "Failed to count network prefixes for the statistics",
                [&] { s.NetworkPrefixes = d.networkPrefixStore->Count(); });
  addDetection(s, *cfg);
  if (collected) addCollector(s, *collected);
  if (d.collector) {
    readOrEmpty(log, "Failed to read collector statistics", [&] {
      for (const auto& e : d.collector->LongFlowExporters()) {
        s.LongFlowExporters.push_back({{"Exporter", e.Exporter},
                                       {"FlowSeconds", formatPrintf("%.1f", e.FlowSeconds)},
                                       {"WindowSeconds", e.WindowSeconds}});
      }
    });
  }
  return s;
}

void NodeStatsReader::addMitigations(NodeStats& s, const std::vector<models::MitigationAction>& active) const {
  const auto& d = src_;
  const base::Time now = core_.clock().Now();
  for (size_t i = 0; i < active.size(); ++i) {
    const auto& m = active[i];
    const RouteView route = mitigationRoute(d.mitigator, m);
    if (!route.Routed) ++s.UnroutedMitigations;
    if (i >= 5) continue;
    s.RecentMitigations.push_back({{"ID", m.ID},
                                   {"TargetIP", m.TargetIP},
                                   {"Type", std::string(m.Type)},
                                   {"Status", std::string(m.Status)},
                                   {"StatusColor", mitigationStatusColor(m, route)},
                                   {"Route", route.Text},
                                   {"Routed", route.Routed},
                                   {"Created", formatTime(m.CreatedAt)},
                                   {"Since", timeSince(m.CreatedAt, now)}});
  }
}

void NodeStatsReader::addDetection(NodeStats& s, const config::Config& cfg) const {
  const auto& d = src_;
  const logging::Logger& log = core_.logger();
  // The active attack count is the edge status's: the detection engine's.
  if (d.attackStore) s.HasDetection = true;
  if (d.detector) {
    s.HasDetection = true;
    readOrEmpty(log, "Failed to read detection state for the statistics", [&] {
      for (const auto& a : d.detector->ActiveAttacks()) {
        if (a.Direction == models::AttackDirectionInbound) {
          ++s.InboundAttacks;
        } else {
          ++s.OutboundAttacks;
        }
      }
      s.EarlyDetectBaselines = d.detector->Baselines().EarlyDetectCount(cfg.Detection.EarlyDetectMinSamples,
                                                                        cfg.Detection.MinBaselineSamples);
      s.DetectionStatus = s.Edge.BaselineMature > 0 ? "active" : (s.Edge.BaselineTotal <= 0 ? "waiting" : "learning");
    });
  }
}

void NodeStatsReader::addCollector(NodeStats& s, const ipfix::StatsSnapshot& st) {
  s.PacketsPerSecond = st.PacketsPerSecond;
  s.TotalPackets = st.PacketsReceived;
  s.TotalFlows = st.FlowsDecoded;
  s.DecodeErrors = st.DecodeErrors;
  s.TemplatesCached = st.TemplatesCached;
  s.RingBufferLen = st.RingBufferLen;
  s.RingBufferDropped = st.RingBufferDropped;
}

}  // namespace torvane::web
