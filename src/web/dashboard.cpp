// The dashboard shell, the node's statistics record and the top bar.
#include "bgp/speaker.h"
#include "detection/engine.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "storage/interfaces.h"
#include "web/format.h"
#include "web/handler.h"

namespace torvane::web {

std::string formatDuration(int64_t days, int64_t hours, int64_t minutes) {
  if (days <= 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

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

// Each step reads one collaborator; a failing one leaves its figures at 0.
template <class F>
void quietly(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
    // The statistics are shown on every page: a store that cannot answer
    // leaves its figures at zero rather than failing the page.
  }
}

}  // namespace

base::Json dashboardStats::View() const {
  base::Json v = base::Json::object();
  v["EdgeName"] = EdgeName;
  v["Region"] = Region;
  v["Uptime"] = Uptime;
  v["ActiveMitigations"] = ActiveMitigations;
  v["MitigationsClass"] = alertClass(ActiveMitigations);
  v["HasActiveMitigations"] = ActiveMitigations > 0;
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
  v["FlowsPerSecond"] = printf("%.0f", FlowsPerSecond);
  v["PacketsPerSecond"] = printf("%.0f", PacketsPerSecond);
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
  v["InboundGbps"] = printf("%.1f", InboundGbps);
  v["OutboundGbps"] = printf("%.1f", OutboundGbps);
  v["HasInbound"] = InboundGbps > 0;
  v["InOutRatio"] = printf("%.1f", InOutRatio);
  // The summary bar: InboundGbps x 100 percent of its width, at most full.
  v["InboundBarPercent"] = printf("%.0f", std::min(InboundGbps * 100, 100.0));
  return v;
}

dashboardStats Handler::gatherStats() {
  dashboardStats s;
  auto cfg = config_.Current();
  s.EdgeName = cfg->Edge.Name;
  s.Region = cfg->Edge.Region;

  auto elapsed = clock_.Now() - settings_.startTime;
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(elapsed).count();
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count() % 60;
  s.Uptime = hours < 24 ? formatDuration(0, hours, minutes) : formatDuration(hours / 24, hours - 24 * (hours / 24), minutes);

  const auto& d = deps_;
  if (d.mitigationStore) {
    quietly([&] {
      auto active = d.mitigationStore->ListActive();
      s.ActiveMitigations = static_cast<int64_t>(active.size());
      base::Time now = clock_.Now();
      for (size_t i = 0; i < active.size() && i < 5; ++i) {
        const auto& m = active[i];
        s.RecentMitigations.push_back({{"ID", m.ID},
                                       {"TargetIP", m.TargetIP},
                                       {"Type", std::string(m.Type)},
                                       {"Status", std::string(m.Status)},
                                       {"StatusColor", statusColor(std::string(m.Status))},
                                       {"Created", formatTime(m.CreatedAt)},
                                       {"Since", timeSince(m.CreatedAt, now)}});
      }
    });
  }
  if (d.bgpSpeaker) {
    s.BGPEnabled = true;
    quietly([&] {
      s.BGPEstablished = d.bgpSpeaker->IsEstablished();
      s.BGPActivePaths = d.bgpSpeaker->ActivePathCount();
      s.BGPPeerCount = static_cast<int64_t>(d.bgpSpeaker->ListPeers().size());
    });
  }
  if (d.protectedStore) quietly([&] { s.ProtectedIPs = d.protectedStore->Count(); });
  if (d.networkPrefixStore) quietly([&] { s.NetworkPrefixes = d.networkPrefixStore->Count(); });
  if (d.attackStore) {
    s.HasDetection = true;
    quietly([&] { s.ActiveAttacks = d.attackStore->CountActive(); });
  }
  if (d.detector) {
    s.HasDetection = true;
    quietly([&] {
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
      s.EarlyDetectBaselines =
          d.detector->Baselines().EarlyDetectCount(cfg->Detection.EarlyDetectMinSamples, cfg->Detection.MinBaselineSamples);
      s.DetectionStatus = s.BaselineMature > 0 ? "active" : (s.BaselineTotal <= 0 ? "waiting" : "learning");
    });
  }
  if (d.collector) {
    quietly([&] {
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
  if (d.flowTracker) {
    quietly([&] {
      auto snap = d.flowTracker->GetSnapshot(0);
      if (snap.WindowSeconds > 0) {
        s.InboundGbps = bytesToGbps(toFloat(snap.Total.InboundOctets), snap.WindowSeconds);
        s.OutboundGbps = bytesToGbps(toFloat(snap.Total.OutboundOctets), snap.WindowSeconds);
        if (s.OutboundGbps > 0) s.InOutRatio = s.InboundGbps / s.OutboundGbps;
      }
    });
  }
  return s;
}

void Handler::Dashboard(http::Context& c) {
  if (settings_.mode == "controller") {
    // The controller's sensors and global attacks are filled in by the
    // controller dashboard's own work; the shell shows the layout.
    render(c, "controller_dashboard.html", {{"Page", "dashboard"}});
    return;
  }
  render(c, "dashboard.html", {{"Page", "dashboard"}, {"Stats", gatherStats().View()}});
}

void Handler::HTMXStats(http::Context& c) { renderPartial(c, "stats.html", gatherStats().View()); }

void Handler::HTMXTopBarStats(http::Context& c) { renderPartial(c, "topbar_stats.html", gatherStats().View()); }

void Handler::HTMXDashboardTraffic(http::Context& c) {
  dashboardStats s = gatherStats();
  std::vector<trafficHistoryPoint> copy;
  {
    std::lock_guard lock(trafficHistoryMu_);
    trafficHistory_.push_back({base::UnixSeconds(clock_.Now()), s.InboundGbps, s.OutboundGbps});
    if (trafficHistory_.size() > 60) trafficHistory_.erase(trafficHistory_.begin(), trafficHistory_.end() - 60);
    copy = trafficHistory_;
  }
  base::Json out = base::Json::array();
  for (const auto& p : copy) out.push_back({{"t", p.t}, {"in", p.in}, {"out", p.out}});
  c.JSON(200, out);
}

void Handler::HTMXDashboardProtocols(http::Context& c) { emptyFeed(c); }
void Handler::HTMXDashboardTopDestinations(http::Context& c) { emptyFeed(c); }
void Handler::HTMXDashboardTopSources(http::Context& c) { emptyFeed(c); }
void Handler::HTMXDashboardServiceTypes(http::Context& c) { emptyFeed(c); }

}  // namespace torvane::web
