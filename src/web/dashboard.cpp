// The dashboard, its chart feeds, the node's statistics record and the top
// bar.
//
// The feeds read top-N copies of the trackers (a snapshot of the top 10 or
// 25), never a whole table, so ten open dashboards do not hold back the
// flow path. The traffic chart is sampled by the console's own task every
// 10 s, whatever the number of viewers; the feed only copies the points.
#include <algorithm>
#include <span>

#include "base/periodic.h"
#include "bgp/speaker.h"
#include "detection/engine.h"
#include "detection/reputation.h"
#include "detection/traffic_classifier.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mitigation/engine.h"
#include "models/attack.h"
#include "models/global_attack.h"
#include "models/mitigation.h"
#include "storage/interfaces.h"
#include "storage/service_profiles_db.h"
#include "web/format.h"
#include "web/handler.h"

namespace torvane::web {

std::string formatDuration(int64_t days, int64_t hours, int64_t minutes) {
  if (days <= 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

namespace {

constexpr size_t kTopListN = 10;

// The first n entries of a top list (ordered largest first).
template <class T>
std::span<const T> firstN(const std::vector<T>& v, size_t n) {
  return std::span<const T>(v.data(), std::min(v.size(), n));
}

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
  if (d.mitigator || d.mitigationStore) {
    quietly([&] {
      // What is in force, a record whose save failed included.
      auto active = mitigation::ActiveMitigations(d.mitigator, d.mitigationStore);
      s.ActiveMitigations = static_cast<int64_t>(active.size());
      base::Time now = clock_.Now();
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
      std::tie(s.InboundGbps, s.OutboundGbps) = trafficRates();
      if (s.OutboundGbps > 0) s.InOutRatio = s.InboundGbps / s.OutboundGbps;
    });
  }
  return s;
}

// From the shared snapshot: the top bar of every page and the edge list
// read the totals of the copy the sampler renews, not the tracker itself.
std::pair<double, double> Handler::trafficRates() {
  auto snap = topSnapshot();
  if (!snap || snap->WindowSeconds <= 0) return {0, 0};
  return {bytesToGbps(toFloat(snap->Total.InboundOctets), snap->WindowSeconds),
          bytesToGbps(toFloat(snap->Total.OutboundOctets), snap->WindowSeconds)};
}

std::shared_ptr<const ipfix::TopFlowsSnapshot> Handler::topSnapshot() {
  if (!deps_.flowTracker) return nullptr;
  std::lock_guard lock(topSnapshotMu_);
  base::SteadyTime now = clock_.SteadyNow();
  // With the sampler running a request never waits for the tracker: a tick
  // that is late (its own copy waits for busy shards) leaves the last copy.
  if (topSnapshot_ && (samplerRunning_ || now - topSnapshotAt_ < kTopSnapshotMaxAge)) return topSnapshot_;
  topSnapshot_ = std::make_shared<const ipfix::TopFlowsSnapshot>(deps_.flowTracker->GetSnapshot(kSharedTopN));
  topSnapshotAt_ = now;
  return topSnapshot_;
}

void Handler::refreshTopSnapshot() {
  if (!deps_.flowTracker) return;
  // Taken outside the lock, so readers keep the previous copy meanwhile.
  auto fresh = std::make_shared<const ipfix::TopFlowsSnapshot>(deps_.flowTracker->GetSnapshot(kSharedTopN));
  auto ports = std::make_shared<const std::map<uint16_t, uint64_t>>(deps_.flowTracker->PortTotals());
  std::lock_guard lock(topSnapshotMu_);
  topSnapshot_ = std::move(fresh);
  portTotals_ = std::move(ports);
  topSnapshotAt_ = clock_.SteadyNow();
}

std::shared_ptr<const std::map<uint16_t, uint64_t>> Handler::portTotals() {
  if (!deps_.flowTracker) return nullptr;
  {
    std::lock_guard lock(topSnapshotMu_);
    if (portTotals_) return portTotals_;
  }
  auto ports = std::make_shared<const std::map<uint16_t, uint64_t>>(deps_.flowTracker->PortTotals());
  std::lock_guard lock(topSnapshotMu_);
  if (!portTotals_) portTotals_ = std::move(ports);
  return portTotals_;
}

// ---- the traffic sampler --------------------------------------------------------------

void Handler::Start() {
  std::lock_guard lock(samplerMu_);
  if (trafficSampler_.joinable()) return;
  samplerRunning_ = true;
  trafficSampler_ = std::jthread([this](std::stop_token stop) {
    base::RunEvery(stop, kTrafficSamplePeriod, [this] {
      try {
        sampleTraffic();
      } catch (const std::exception& e) {
        logger_.Warn("Failed to sample dashboard traffic", {logging::Err(e)});
      }
    });
  });
}

void Handler::Stop() {
  std::jthread sampler;
  {
    std::lock_guard lock(samplerMu_);
    sampler = std::move(trafficSampler_);
    samplerRunning_ = false;
  }
  if (sampler.joinable()) {
    sampler.request_stop();
    sampler.join();
  }
}

void Handler::sampleTraffic() {
  refreshTopSnapshot();
  auto [in, out] = trafficRates();
  trafficHistoryPoint p{base::UnixSeconds(clock_.Now()), in, out};
  std::lock_guard lock(trafficHistoryMu_);
  trafficHistory_.push_back(p);
  if (trafficHistory_.size() > kTrafficHistoryPoints) {
    trafficHistory_.erase(trafficHistory_.begin(), trafficHistory_.end() - kTrafficHistoryPoints);
  }
}

// ---- pages -------------------------------------------------------------------------------

namespace {

// The dashboard's extra texts beyond the statistics record's own view.
base::Json dashboardView(const dashboardStats& s) {
  base::Json v = s.View();
  v["HasRecentRows"] = s.ActiveAttacks > 0 || s.ActiveMitigations > 0;
  for (auto& m : v["RecentMitigations"]) {
    m["TypeBadgeClass"] = m["Type"] == "filter" ? "bg-purple-900 text-purple-200" : "bg-red-900 text-red-200";
  }
  v["FlowsPerSecondOne"] = printf("%.1f", s.FlowsPerSecond);
  v["PacketsPerSecondOne"] = printf("%.1f", s.PacketsPerSecond);
  v["MitigationsTileClass"] = s.ActiveMitigations > 0 ? "text-yellow-400" : "text-gray-100";
  v["DetectionBadge"] = s.DetectionStatus == "active"     ? "Active"
                        : s.DetectionStatus == "learning" ? "Learning"
                                                          : "Waiting";
  v["DetectionBadgeClass"] = s.DetectionStatus == "active"     ? "bg-green-900 text-green-300"
                             : s.DetectionStatus == "learning" ? "bg-yellow-900 text-yellow-300"
                                                               : "bg-gray-700 text-gray-300";
  v["HasEarlyDetect"] = s.EarlyDetectBaselines > 0;
  v["HasBaselines"] = s.BaselineTotal > 0;
  v["BaselinePercent"] = printf("%.0f", divFloat(toFloat(s.BaselineMature), toFloat(s.BaselineTotal)));
  v["BGPState"] = !s.BGPEnabled ? "Disabled" : (s.BGPEstablished ? "Established" : "Connecting");
  v["BGPStateClass"] = !s.BGPEnabled ? "text-gray-400" : (s.BGPEstablished ? "text-green-400" : "text-yellow-400");
  v["RegionOrDash"] = s.Region.empty() ? "\u2014" : s.Region;
  v["DecodeErrorsClass"] = s.DecodeErrors > 0 ? "text-red-400" : "text-gray-100";
  v["DroppedClass"] = s.RingBufferDropped > 0 ? "text-yellow-400" : "text-gray-100";
  return v;
}

}  // namespace

void Handler::Dashboard(http::Context& c) {
  if (settings_.mode == "controller") {
    controllerDashboard(c);
    return;
  }
  render(c, "dashboard.html", {{"Page", "dashboard"}, {"Stats", dashboardView(gatherStats())}});
}

void Handler::controllerDashboard(http::Context& c) {
  const auto& d = deps_;
  int64_t members = 0;
  base::Json sensors = base::Json::array();
  if (d.meshNode) {
    quietly([&] {
      members = d.meshNode->NumMembers();
      for (const auto& m : d.meshNode->MembersByRole(std::string(mesh::RoleSensor))) {
        base::Json row = {{"Name", m.name}, {"Region", ""}, {"Datacenter", ""}, {"Addr", m.addr},
                          {"Version", ""},  {"BGPActive", false}};
        if (auto meta = mesh::NodeMeta::Decode(m.meta)) {
          row["Region"] = meta->Region;
          row["Datacenter"] = meta->Datacenter;
          row["Version"] = meta->Version;
          row["BGPActive"] = meta->BGPActive;
        }
        sensors.push_back(std::move(row));
      }
    });
  }
  base::Json attacks = base::Json::array();
  if (d.attackCorrelator) {
    quietly([&] {
      for (const auto& g : d.attackCorrelator->GetGlobalAttacks()) {
        attacks.push_back({{"TargetIP", g.TargetIP},
                           {"AttackType", g.AttackType},
                           {"SensorCount", g.SensorCount},
                           {"TotalPPS", formatNumber(g.TotalPPS)},
                           {"TotalBPS", formatNumber(g.TotalBPS)},
                           {"PeakTotalPPS", formatNumber(g.PeakTotalPPS)},
                           {"StatusText", g.Status == "active" ? "Active" : "Ended"},
                           {"StatusActive", g.Status == "active"},
                           {"FirstDetected", formatTime(g.FirstDetected)}});
      }
    });
  }
  base::Json data = base::Json::object();
  data["Page"] = "dashboard";
  data["SensorCount"] = sensors.size();
  data["HasSensors"] = !sensors.empty();
  data["Sensors"] = std::move(sensors);
  data["GlobalAttackCount"] = attacks.size();
  data["HasGlobalAttacks"] = !attacks.empty();
  data["GlobalAttacks"] = std::move(attacks);
  data["MeshMembers"] = members;
  data["TotalMitigations"] = 0;
  render(c, "controller_dashboard.html", std::move(data));
}

void Handler::HTMXStats(http::Context& c) { renderPartial(c, "stats.html", gatherStats().View()); }

void Handler::HTMXTopBarStats(http::Context& c) { renderPartial(c, "topbar_stats.html", gatherStats().View()); }

// ---- feeds -------------------------------------------------------------------------------

void Handler::HTMXDashboardTraffic(http::Context& c) {
  std::vector<trafficHistoryPoint> copy;
  {
    std::lock_guard lock(trafficHistoryMu_);
    copy = trafficHistory_;
  }
  base::Json out = base::Json::array();
  for (const auto& p : copy) {
    out.push_back({{"t", p.t}, {"in", base::RealOrZero(p.in)}, {"out", base::RealOrZero(p.out)}});
  }
  c.JSON(200, out);
}

void Handler::HTMXDashboardProtocols(http::Context& c) {
  struct entry {
    const char* name;
    const char* color;
    uint64_t packets = 0;
  };
  entry tcp{"TCP", "#3b82f6"}, udp{"UDP", "#8b5cf6"}, icmp{"ICMP", "#f59e0b"}, other{"Other", "#6b7280"};
  uint64_t total = 0;
  if (deps_.flowTracker) {
    quietly([&] {
      for (const auto& f : topSnapshot()->TopFlows) {
        entry& e = f.Protocol == 6 ? tcp : f.Protocol == 17 ? udp : f.Protocol == 1 ? icmp : other;
        e.packets += f.Packets;
        total += f.Packets;
      }
    });
  }
  std::vector<entry> list = {tcp, udp, icmp};
  if (other.packets > 0) list.push_back(other);
  std::stable_sort(list.begin(), list.end(), [](const entry& a, const entry& b) { return a.packets > b.packets; });
  base::Json out = base::Json::array();
  for (const auto& e : list) {
    double pct = total > 0 ? toFloat(e.packets) / toFloat(total) * 100 : 0;
    out.push_back({{"name", e.name}, {"packets", e.packets}, {"pct", base::RealOrZero(pct)}, {"color", e.color}});
  }
  c.JSON(200, out);
}

void Handler::HTMXDashboardTopDestinations(http::Context& c) {
  base::Json out = base::Json::array();
  if (deps_.flowTracker) {
    quietly([&] {
      auto snap = topSnapshot();
      const double w = snap->WindowSeconds;
      if (w <= 0) return;
      for (const auto& ip : firstN(snap->TopInbound, kTopListN)) {
        std::string service = models::ServiceTypeGeneric;
        if (deps_.serviceProfileStore) {
          try {
            if (auto p = deps_.serviceProfileStore->GetByIP(ip.IP)) service = p->ServiceType;
          } catch (const std::exception&) {
            // A failed lookup counts as no profile: the address shows "generic".
          }
        }
        out.push_back({{"ip", ip.IP},
                       {"service_type", service},
                       {"inbound_bps", base::RealOrZero(toFloat(ip.InboundOctets) * 8 / w)},
                       {"inbound_pps", base::RealOrZero(toFloat(ip.InboundPackets) / w)},
                       {"sources", ip.InboundFlows}});
      }
    });
  }
  c.JSON(200, out.empty() ? base::Json(nullptr) : out);
}

void Handler::HTMXDashboardTopSources(http::Context& c) {
  base::Json out = base::Json::array();
  if (deps_.flowTracker) {
    quietly([&] {
      auto snap = topSnapshot();
      const double w = snap->WindowSeconds;
      if (w <= 0) return;
      std::shared_ptr<detection::ReputationTracker> reputation;
      if (deps_.detector) {
        reputation = std::dynamic_pointer_cast<detection::ReputationTracker>(deps_.detector->ReputationTracker());
      }
      for (const auto& ip : firstN(snap->TopOutbound, kTopListN)) {
        std::string country;
        if (deps_.geoTracker) {
          if (auto loc = deps_.geoTracker->Lookup(ip.IP)) country = loc->CountryCode;
        }
        double score = reputation ? reputation->GetIPScore(ip.IP) : 0;
        out.push_back({{"ip", ip.IP},
                       {"asn", ip.ASN},
                       {"asn_name", ip.ASNName},
                       {"bps", base::RealOrZero(toFloat(ip.OutboundOctets) * 8 / w)},
                       {"pps", base::RealOrZero(toFloat(ip.OutboundPackets) / w)},
                       {"country", country},
                       {"reputation", base::RealOrZero(score)}});
      }
    });
  }
  c.JSON(200, out.empty() ? base::Json(nullptr) : out);
}

void Handler::HTMXDashboardServiceTypes(http::Context& c) {
  base::Json out = base::Json::array();
  if (deps_.trafficClassifier) {
    quietly([&] {
      for (const auto& s : buildServiceSummaries(deps_.trafficClassifier->ClassifyAll())) {
        out.push_back({{"name", s.ServiceType},
                       {"packets", base::RealOrZero(s.InboundPPS)},
                       {"pct", base::RealOrZero(s.Percentage)},
                       {"color", s.Color}});
      }
    });
  }
  c.JSON(200, out.empty() ? base::Json(nullptr) : out);
}

}  // namespace torvane::web
