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
#include "netutil/protocol.h"
#include "storage/interfaces.h"
#include "storage/service_profiles_db.h"
#include "web/format.h"
#include "web/dashboard_pages.h"
#include "web/node_stats.h"
#include "web/service_summary.h"
#include "web/traffic_view.h"

namespace torvane::web {

namespace {

constexpr size_t kTopListN = 10;

// The first n entries of a top list (ordered largest first).
template <class T>
std::span<const T> firstN(const std::vector<T>& v, size_t n) {
  return std::span<const T>(v.data(), std::min(v.size(), n));
}

}  // namespace

// ---- pages -------------------------------------------------------------------------------

namespace {

// The dashboard's extra texts beyond the statistics record's own view.
base::Json dashboardView(const NodeStats& s) {
  base::Json v = s.View();
  v["HasRecentRows"] = s.Edge.ActiveAttacks > 0 || s.Edge.ActiveMitigations > 0;
  for (auto& m : v["RecentMitigations"]) {
    m["TypeBadgeClass"] = m["Type"] == "filter" ? "bg-purple-900 text-purple-200" : "bg-red-900 text-red-200";
  }
  v["FlowsPerSecondOne"] = formatPrintf("%.1f", s.Edge.FlowsPerSecond);
  v["PacketsPerSecondOne"] = formatPrintf("%.1f", s.PacketsPerSecond);
  v["MitigationsTileClass"] = s.Edge.ActiveMitigations > 0 ? "text-yellow-400" : "text-gray-100";
  v["DetectionBadge"] = s.DetectionStatus == "active"     ? "Active"
                        : s.DetectionStatus == "learning" ? "Learning"
                                                          : "Waiting";
  v["DetectionBadgeClass"] = s.DetectionStatus == "active"     ? "bg-green-900 text-green-300"
                             : s.DetectionStatus == "learning" ? "bg-yellow-900 text-yellow-300"
                                                               : "bg-gray-700 text-gray-300";
  v["HasEarlyDetect"] = s.EarlyDetectBaselines > 0;
  v["HasBaselines"] = s.Edge.BaselineTotal > 0;
  v["BaselinePercent"] = formatPrintf("%.0f", percentOf(toFloat(s.Edge.BaselineMature), toFloat(s.Edge.BaselineTotal)));
  v["BGPState"] = !s.BGPEnabled ? "Disabled" : (s.BGPEstablished ? "Established" : "Connecting");
  v["BGPStateClass"] = !s.BGPEnabled ? "text-gray-400" : (s.BGPEstablished ? "text-green-400" : "text-yellow-400");
  v["RegionOrDash"] = s.Edge.Region.empty() ? "\u2014" : s.Edge.Region;
  v["DecodeErrorsClass"] = s.DecodeErrors > 0 ? "text-red-400" : "text-gray-100";
  v["DroppedClass"] = s.RingBufferDropped > 0 ? "text-yellow-400" : "text-gray-100";
  return v;
}

}  // namespace

void DashboardPages::Dashboard(http::Context& c) const {
  if (core_.Options().mode == "controller") {
    controllerDashboard(c);
    return;
  }
  core_.render(c, "dashboard.html", {{"Page", "dashboard"}, {"Stats", dashboardView(stats_.Gather())}});
}

void DashboardPages::controllerDashboard(http::Context& c) const {
  const auto& d = deps_;
  int64_t members = 0;
  base::Json sensors = base::Json::array();
  if (d.meshNode) {
    readOrEmpty(core_.logger(), "Failed to list mesh members for the dashboard", [&] {
      members = d.meshNode->NumMembers();
      for (const auto& m : d.meshNode->MembersByRole(std::string(mesh::RoleSensor))) {
        base::Json row = {{"Name", m.name}, {"Region", ""},  {"Datacenter", ""},
                          {"Addr", m.addr}, {"Version", ""}, {"BGPActive", false}};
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
    readOrEmpty(core_.logger(), "Failed to list global attacks for the dashboard", [&] {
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
  core_.render(c, "controller_dashboard.html", std::move(data));
}

void DashboardPages::HTMXStats(http::Context& c) const { core_.renderPartial(c, "stats.html", stats_.Gather().View()); }

void DashboardPages::HTMXTopBarStats(http::Context& c) const {
  core_.renderPartial(c, "topbar_stats.html", stats_.Gather().View());
}

// ---- feeds -------------------------------------------------------------------------------

void DashboardPages::HTMXDashboardTraffic(http::Context& c) const {
  base::Json out = base::Json::array();
  for (const auto& p : traffic_.History()) {
    out.push_back({{"t", p.t}, {"in", base::RealOrZero(p.in)}, {"out", base::RealOrZero(p.out)}});
  }
  c.JSON(200, out);
}

void DashboardPages::HTMXDashboardProtocols(http::Context& c) const {
  struct entry {
    const char* name;
    const char* color;
    uint64_t packets = 0;
  };
  entry tcp{"TCP", "#3b82f6"}, udp{"UDP", "#8b5cf6"}, icmp{"ICMP", "#f59e0b"}, other{"Other", "#6b7280"};
  uint64_t total = 0;
  if (deps_.hasFlowTracker) {
    readOrEmpty(core_.logger(), "Failed to read the protocol mix", [&] {
      for (const auto& f : traffic_.TopSnapshot()->TopFlows) {
        const std::string_view group = netutil::ProtocolGroup(f.Protocol);
        entry& e = group == tcp.name ? tcp : group == udp.name ? udp : group == icmp.name ? icmp : other;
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

void DashboardPages::HTMXDashboardTopDestinations(http::Context& c) const {
  base::Json out = base::Json::array();
  if (deps_.hasFlowTracker) {
    readOrEmpty(core_.logger(), "Failed to read the top destinations", [&] {
      auto snap = traffic_.TopSnapshot();
      const double w = snap->WindowSeconds;
      if (w <= 0) return;
      for (const auto& ip : firstN(snap->TopInbound, kTopListN)) {
        std::string service = models::ServiceTypeGeneric;
        if (deps_.serviceProfileStore) {
          // A failed lookup counts as no profile: the address shows "generic".
          auto profile =
              readOrEmpty(core_.logger(), "Failed to look up the service profile",
                          [&] { return deps_.serviceProfileStore->GetByIP(ip.IP); }, {logging::String("ip", ip.IP)});
          if (profile) service = profile->ServiceType;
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

void DashboardPages::HTMXDashboardTopSources(http::Context& c) const {
  base::Json out = base::Json::array();
  if (deps_.hasFlowTracker) {
    readOrEmpty(core_.logger(), "Failed to read the top sources", [&] {
      auto snap = traffic_.TopSnapshot();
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

void DashboardPages::HTMXDashboardServiceTypes(http::Context& c) const {
  base::Json out = base::Json::array();
  if (deps_.trafficClassifier) {
    readOrEmpty(core_.logger(), "Failed to read the service types", [&] {
      for (const auto& s : summaries_.Build(deps_.trafficClassifier->ClassifyAll())) {
        out.push_back({{"name", s.ServiceType},
                       {"packets", base::RealOrZero(s.InboundPPS)},
                       {"pct", base::RealOrZero(s.Percentage)},
                       {"color", s.Color}});
      }
    });
  }
  c.JSON(200, out.empty() ? base::Json(nullptr) : out);
}

void DashboardPages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this,
             {
                 {RouteKind::Page, "/dashboard", &DashboardPages::Dashboard},
                 {RouteKind::Fragment, "/stats", &DashboardPages::HTMXStats},
                 {RouteKind::Fragment, "/topbar-stats", &DashboardPages::HTMXTopBarStats},
                 {RouteKind::Fragment, "/dashboard-traffic", &DashboardPages::HTMXDashboardTraffic},
                 {RouteKind::Fragment, "/dashboard-protocols", &DashboardPages::HTMXDashboardProtocols},
                 {RouteKind::Fragment, "/dashboard-top-destinations", &DashboardPages::HTMXDashboardTopDestinations},
                 {RouteKind::Fragment, "/dashboard-top-sources", &DashboardPages::HTMXDashboardTopSources},
                 {RouteKind::Fragment, "/dashboard-service-types", &DashboardPages::HTMXDashboardServiceTypes},
             });
}

}  // namespace torvane::web
