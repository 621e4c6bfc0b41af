#include "web/node_stats.h"

#include <algorithm>

#include "bgp/speaker.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/mitigation.h"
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
  v["EdgeName"] = EdgeName;
  v["Region"] = Region;
  v["Uptime"] = Uptime;
  v["ActiveMitigations"] = ActiveMitigations;
  v["MitigationsClass"] = alertClass(ActiveMitigations);
  v["HasActiveMitigations"] = ActiveMitigations > 0;
  v["UnroutedMitigations"] = UnroutedMitigations;
  v["HasUnroutedMitigations"] = UnroutedMitigations > 0;
  v["ProtectedIPs"] = ProtectedIPs;
  v["NetworkPrefixes"] = NetworkPrefixes;
  v["RecentMitigations"] = RecentMitigations;
  v["ActiveAttacks"] = ActiveAttacks;
  v["AttacksClass"] = alertClass(ActiveAttacks);
  v["InboundAttacks"] = InboundAttacks;
  v["OutboundAttacks"] = OutboundAttacks;
  v["HasInboundAttacks"] = InboundAttacks > 0;
  v["HasOutboundAttacks"] = OutboundAttacks > 0;
  v["NoLiveAttacks"] = InboundAttacks == 0 && OutboundAttacks == 0;
  v["FlowsPerSecond"] = formatPrintf("%.0f", FlowsPerSecond);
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
  v["BaselineTotal"] = BaselineTotal;
  v["BaselineMature"] = BaselineMature;
  v["EarlyDetectBaselines"] = EarlyDetectBaselines;
  v["RingBufferLen"] = RingBufferLen;
  v["RingBufferDropped"] = formatNumber(RingBufferDropped);
  v["InboundGbps"] = formatGbps(InboundGbps, 1);
  v["OutboundGbps"] = formatGbps(OutboundGbps, 1);
  v["HasInbound"] = InboundGbps > 0;
  v["InOutRatio"] = formatPrintf("%.1f", InOutRatio);
  // The summary bar: InboundGbps x 100 percent of its width, at most full.
  v["InboundBarPercent"] = formatPrintf("%.0f", std::min(InboundGbps * 100, 100.0));
  return v;
}

NodeStats NodeStatsReader::Gather() const {
  NodeStats s;
  auto cfg = core_.configSource().Current();
  s.EdgeName = cfg->Edge.Name;
  s.Region = cfg->Edge.Region;

  auto elapsed = core_.clock().Now() - core_.Options().startTime;
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(elapsed).count();
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count() % 60;
  s.Uptime =
      hours < 24 ? formatDuration(0, hours, minutes) : formatDuration(hours / 24, hours - 24 * (hours / 24), minutes);

  const auto& d = src_;
  const logging::Logger& log = core_.logger();
  addMitigations(s);
  if (d.bgpSpeaker) {
    s.BGPEnabled = true;
    readOrEmpty(log, "Failed to read BGP state for the statistics", [&] {
      s.BGPEstablished = d.bgpSpeaker->IsEstablished();
      s.BGPActivePaths = d.bgpSpeaker->ActivePathCount();
      s.BGPPeerCount = static_cast<int64_t>(d.bgpSpeaker->ListPeers().size());
    });
  }
  if (d.protectedStore)
    readOrEmpty(log, "Failed to count protected prefixes for the statistics",
                [&] { s.ProtectedIPs = d.protectedStore->Count(); });
  if (d.networkPrefixStore)
    readOrEmpty(log, "Failed to count network prefixes for the statistics",
                [&] { s.NetworkPrefixes = d.networkPrefixStore->Count(); });
  addDetection(s, *cfg);
  addCollector(s);
  return s;
}

void NodeStatsReader::addMitigations(NodeStats& s) const {
  const auto& d = src_;
  const logging::Logger& log = core_.logger();
  if (d.mitigator || d.mitigationStore) {
    readOrEmpty(log, "Failed to list active mitigations for the statistics", [&] {
      // What is in force, a record whose save failed included.
      auto active = mitigation::ActiveMitigations(d.mitigator, d.mitigationStore);
      s.ActiveMitigations = static_cast<int64_t>(active.size());
      base::Time now = core_.clock().Now();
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
    });
  }
}

void NodeStatsReader::addDetection(NodeStats& s, const config::Config& cfg) const {
  const auto& d = src_;
  const logging::Logger& log = core_.logger();
  if (d.attackStore) {
    s.HasDetection = true;
    readOrEmpty(log, "Failed to count active attacks for the statistics",
                [&] { s.ActiveAttacks = d.attackStore->CountActive(); });
  }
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
      auto [total, mature] = d.detector->BaselineStats();
      s.BaselineTotal = total;
      s.BaselineMature = mature;
      s.EarlyDetectBaselines = d.detector->Baselines().EarlyDetectCount(cfg.Detection.EarlyDetectMinSamples,
                                                                        cfg.Detection.MinBaselineSamples);
      s.DetectionStatus = s.BaselineMature > 0 ? "active" : (s.BaselineTotal <= 0 ? "waiting" : "learning");
    });
  }
}

void NodeStatsReader::addCollector(NodeStats& s) const {
  const auto& d = src_;
  const logging::Logger& log = core_.logger();
  if (d.collector) {
    readOrEmpty(log, "Failed to read collector statistics", [&] {
      auto st = d.collector->Stats();
      s.FlowsPerSecond = st.FlowsPerSecond;
      s.PacketsPerSecond = st.PacketsPerSecond;
      s.TotalPackets = st.PacketsReceived;
      s.TotalFlows = st.FlowsDecoded;
      s.DecodeErrors = st.DecodeErrors;
      s.TemplatesCached = st.TemplatesCached;
      s.RingBufferLen = st.RingBufferLen;
      s.RingBufferDropped = st.RingBufferDropped;
    });
  }
  if (d.hasFlowTracker) {
    readOrEmpty(log, "Failed to read traffic rates for the statistics", [&] {
      std::tie(s.InboundGbps, s.OutboundGbps) = traffic_.Rates();
      if (s.OutboundGbps > 0) s.InOutRatio = s.InboundGbps / s.OutboundGbps;
    });
  }
}

}  // namespace torvane::web
