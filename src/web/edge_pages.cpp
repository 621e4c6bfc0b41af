// Edge network, network statistics and traffic map.
//
// Reads only: the edge list is built anew per request from the live
// configuration, gatherStats and the peer manager's copy of its status
// table; the flow tracker, detection engine and GeoIP tracker hand out
// copies made under their own locks (top-N snapshots; the one walk over
// every address, for the port classes of the network statistics, works on
// the console's shared copy of the tracker's address table).
// Data for the pages' scripts goes into data-* attributes as JSON text.
#include <algorithm>
#include <cmath>
#include <map>

#include "detection/engine.h"
#include "detection/patterns.h"
#include "detection/reputation.h"
#include "geoip/geoip.h"
#include "ipfix/tracker.h"
#include "netutil/classify.h"
#include "netutil/protocol.h"
#include "peer/manager.h"
#include "web/format.h"
#include "web/edge_pages.h"
#include "web/geoip_note.h"
#include "web/node_stats.h"
#include "web/traffic_view.h"

namespace torvane::web {

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(90);
constexpr size_t kNetStatsTopN = 20;
constexpr int64_t kTopOffenders = 20;

std::string edgeStatus(const edgeListEntry& e) {
  if (e.IsLocal) return "local";
  return e.Stale ? "offline" : "online";
}

std::string gbps(double v) { return formatGbps(v, 1); }

std::string trafficClassColor(const std::string& cls) {
  static const std::map<std::string, std::string> colors = {
      {"Web", "bg-blue-500"},      {"DNS", "bg-green-500"},     {"Gaming", "bg-purple-500"},
      {"Streaming", "bg-red-500"}, {"VoIP", "bg-yellow-500"},   {"Mail", "bg-orange-500"},
      {"SSH", "bg-teal-500"},      {"Database", "bg-pink-500"}, {"VPN", "bg-indigo-500"}};
  auto it = colors.find(cls);
  return it == colors.end() ? "bg-gray-500" : it->second;
}

std::string protocolColor(const std::string& name) {
  if (name == "TCP") return "bg-blue-500";
  if (name == "UDP") return "bg-green-500";
  if (name == "ICMP") return "bg-yellow-500";
  return "bg-gray-500";
}

std::string scoreClass(double score) {
  if (score >= 70) return "text-red-400";
  if (score >= 40) return "text-yellow-400";
  return "text-gray-400";
}

// The list as JSON text for a data-* attribute: the template escapes it for
// the attribute and the script reads it back with JSON.parse. "<", ">" and
// "&" are written as \u escapes as well, so the text never holds markup
// characters even before escaping.
std::string scriptJSON(const base::Json& j) {
  std::string raw = base::Dump(j);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    switch (ch) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

base::Json ipRowsView(const std::vector<ipfix::IPStats>& list, bool inbound, double window) {
  base::Json rows = base::Json::array();
  for (const auto& s : list) {
    uint64_t packets = inbound ? s.InboundPackets : s.OutboundPackets;
    uint64_t octets = inbound ? s.InboundOctets : s.OutboundOctets;
    rows.push_back({{"IP", s.IP},
                    {"Packets", formatNumber(packets)},
                    {"Bandwidth", gbps(bytesToGbps(toFloat(octets), window)) + " Gbps"}});
  }
  return rows;
}

base::Json countriesView(const std::vector<geoip::CountrySummary>& countries) {
  base::Json rows = base::Json::array();
  for (const auto& c : countries) {
    base::Json asns = base::Json::array();
    for (const auto& a : c.TopASNs) asns.push_back({{"Label", "AS" + std::to_string(a.ASN)}, {"Org", a.ASNOrg}});
    base::Json ips = base::Json::array();
    for (const auto& t : c.TopIPs) {
      std::string tip = "AS" + std::to_string(t.ASN);
      if (!t.ASNOrg.empty()) tip += " " + t.ASNOrg;
      ips.push_back({{"IP", t.IP}, {"Title", tip}});
    }
    rows.push_back({{"CountryCode", c.CountryCode},
                    {"CountryName", c.CountryName},
                    {"FlowCount", formatNumber(c.FlowCount)},
                    {"Packets", formatNumber(c.Packets)},
                    {"Bandwidth", formatRate(c.BPS, 1) + " bps"},
                    {"PPS", formatPrintf("%.0f", c.PPS)},
                    {"TopASNs", std::move(asns)},
                    {"TopIPs", std::move(ips)}});
  }
  return rows;
}

}  // namespace

// ---- edge list -----------------------------------------------------------------------------

std::vector<edgeListEntry> EdgePages::getEdgeList() const {
  std::vector<edgeListEntry> list;
  NodeStats s = stats_.Gather();
  list.push_back({std::move(s.Edge), s.BGPActivePaths, true, false});
  if (!deps_.peerMgr) return list;

  const auto peers =
      readOrEmpty(core_.logger(), "Failed to list connected peers", [&] { return deps_.peerMgr->ConnectedPeers(); });
  const base::Time now = core_.clock().Now();
  for (const auto& p : peers) {
    if (!p.Status) continue;  // no status record yet
    list.push_back({*p.Status, 0, false, now - p.LastSeen > kStaleAfter});
  }
  return list;
}

base::Json EdgePages::edgeRowsView(const std::vector<edgeListEntry>& edges) const {
  base::Json rows = base::Json::array();
  for (const auto& e : edges) {
    std::string badge = e.IsLocal ? "Local" : (e.Stale ? "Offline" : "Online");
    std::string badgeClass = e.IsLocal ? "bg-blue-900 text-blue-200"
                             : e.Stale ? "bg-red-900 text-red-200"
                                       : "bg-green-900 text-green-200";
    rows.push_back({{"Name", e.Status.Name},
                    {"Region", e.Status.Region},
                    {"Datacenter", e.Status.Datacenter},
                    {"StatusText", badge},
                    {"StatusClass", badgeClass},
                    {"Version", e.Status.Version},
                    {"Bandwidth", gbps(e.Status.InboundGbps) + " / " + gbps(e.Status.OutboundGbps)},
                    {"ActiveAttacks", e.Status.ActiveAttacks},
                    {"Routers", e.BGPActivePaths}});
  }
  return rows;
}

void EdgePages::Edges(http::Context& c) const {
  auto edges = getEdgeList();
  base::Json data = base::Json::object();
  data["Page"] = "edges";
  data["EdgeCount"] = edges.size();
  data["Edges"] = edgeRowsView(edges);
  core_.render(c, "edges.html", std::move(data));
}

void EdgePages::EdgeDetail(http::Context& c) const {
  bool known = false;
  if (deps_.peerMgr) {
    // A failed lookup answers as an edge that is not known.
    known = readOrEmpty(core_.logger(), "Failed to look up edge status",
                        [&] { return deps_.peerMgr->GetEdgeStatus(c.Param("name")).has_value(); },
                        {logging::String("edge", c.Param("name"))});
  }
  if (!known) {
    c.Redirect(302, "/ui/edges");
    return;
  }
  Edges(c);
}

void EdgePages::HTMXEdges(http::Context& c) const {
  core_.renderPartial(c, "edge_rows.html", {{"Edges", edgeRowsView(getEdgeList())}});
}

void EdgePages::HTMXEdgeMapData(http::Context& c) const {
  base::Json out = base::Json::array();
  for (const auto& e : getEdgeList()) {
    if (e.Status.Latitude == 0 && e.Status.Longitude == 0) continue;
    out.push_back({{"name", e.Status.Name},
                   {"lat", base::RealOrZero(e.Status.Latitude)},
                   {"lng", base::RealOrZero(e.Status.Longitude)},
                   {"status", edgeStatus(e)},
                   {"region", e.Status.Region},
                   {"datacenter", e.Status.Datacenter},
                   {"version", e.Status.Version},
                   {"inbound_gbps", base::RealOrZero(e.Status.InboundGbps)},
                   {"outbound_gbps", base::RealOrZero(e.Status.OutboundGbps)},
                   {"attacks", e.Status.ActiveAttacks},
                   {"routers", std::to_string(e.BGPActivePaths)},
                   {"is_local", e.IsLocal}});
  }
  c.JSON(200, out);
}

// ---- network statistics ------------------------------------------------------------------------

namespace {

// Packets per protocol over the top flows, as rows with their share.
base::Json protocolRowsView(const std::vector<ipfix::FlowPairStats>& flows, uint64_t& total) {
  std::map<std::string, uint64_t> protocols;
  total = 0;
  for (const auto& f : flows) {
    protocols[std::string(netutil::ProtocolGroup(f.Protocol))] += f.Packets;
    total += f.Packets;
  }
  base::Json rows = base::Json::array();
  for (const auto& [name, packets] : protocols) {
    double share = percentOf(toFloat(packets), toFloat(total));
    rows.push_back({{"Name", name},
                    {"Packets", formatNumber(packets)},
                    {"Share", formatPrintf("%.1f", share)},
                    {"Color", protocolColor(name)}});
  }
  return rows;
}

base::Json asnRowsView(const std::vector<ipfix::ASNStats>& asns) {
  base::Json rows = base::Json::array();
  for (const auto& a : asns) {
    rows.push_back({{"ASN", "AS" + std::to_string(a.ASN)},
                    {"Name", a.ASNName.empty() ? "-" : a.ASNName},
                    {"InboundPackets", formatNumber(a.InboundPackets)},
                    {"OutboundPackets", formatNumber(a.OutboundPackets)},
                    {"Flows", formatNumber(a.FlowCount)}});
  }
  return rows;
}

// The traffic classes of the ports' packets: bar segments over 1 % and
// legend entries over 0.5 %.
base::Json trafficClassView(const std::map<uint16_t, uint64_t>& ports) {
  base::Json segments = base::Json::array();
  base::Json legend = base::Json::array();
  for (const auto& [cls, share] : netutil::ClassifyDistribution(ports)) {
    std::string pct = formatPrintf("%.1f", share);
    if (share > 1.0) {
      segments.push_back({{"Width", formatPrintf("%.2f", share)},
                          {"Title", cls + ": " + pct + "%"},
                          {"Color", trafficClassColor(cls)}});
    }
    if (share > 0.5) legend.push_back({{"Name", cls}, {"Share", pct}, {"Color", trafficClassColor(cls)}});
  }
  return {{"Segments", std::move(segments)}, {"Legend", std::move(legend)}};
}

}  // namespace

void EdgePages::NetStats(http::Context& c) const {
  base::Json data = base::Json::object();
  data["Page"] = "netstats";
  if (deps_.hasFlowTracker) addFlowStats(data);
  if (deps_.detector) addDetectionStats(data);
  core_.render(c, "netstats.html", std::move(data));
}

void EdgePages::addFlowStats(base::Json& data) const {
  try {
    ipfix::TopFlowsSnapshot snap = *traffic_.TopSnapshot();
    for (auto* list : {&snap.TopInbound, &snap.TopOutbound}) {
      if (list->size() > kNetStatsTopN) list->resize(kNetStatsTopN);
    }
    if (snap.TopFlows.size() > kNetStatsTopN) snap.TopFlows.resize(kNetStatsTopN);
    if (snap.TopASNs.size() > kNetStatsTopN) snap.TopASNs.resize(kNetStatsTopN);
    const double w = snap.WindowSeconds;
    uint64_t totalProto = 0;
    base::Json protoRows = protocolRowsView(snap.TopFlows, totalProto);
    // Without an ASN database only the exporter's own AS numbers fill the
    // table; the note says where a database goes.
    const bool noASNDatabase = deps_.geoTracker == nullptr || !deps_.geoTracker->HasASNDatabase();
    if (noASNDatabase) data["NoASNDatabase"] = NoASNDatabaseView();
    data["ShowASNTable"] = !snap.TopASNs.empty() || !noASNDatabase;
    data["Snapshot"] = {
        {"InboundPackets", formatNumber(snap.Total.InboundPackets)},
        {"OutboundPackets", formatNumber(snap.Total.OutboundPackets)},
        {"InboundBandwidth", gbps(bytesToGbps(toFloat(snap.Total.InboundOctets), w)) + " Gbps"},
        {"OutboundBandwidth", gbps(bytesToGbps(toFloat(snap.Total.OutboundOctets), w)) + " Gbps"},
        {"TopASNs", asnRowsView(snap.TopASNs)},
        {"TopInbound", ipRowsView(snap.TopInbound, true, w)},
        {"TopOutbound", ipRowsView(snap.TopOutbound, false, w)},
    };
    data["HasProtocolStats"] = !protoRows.empty();
    data["ProtocolStats"] = std::move(protoRows);
    data["TotalProtoPackets"] = totalProto;

    const std::map<uint16_t, uint64_t>& ports = *traffic_.PortTotals();
    if (!ports.empty()) data["TrafficClassDist"] = trafficClassView(ports);
  } catch (const std::exception& e) {
    core_.logger().Debug("Failed to read flow statistics", {logging::Err(e)});
  }
}

void EdgePages::addDetectionStats(base::Json& data) const {
  const auto& d = deps_;
  try {
    if (auto rep = std::dynamic_pointer_cast<detection::ReputationTracker>(d.detector->ReputationTracker())) {
      base::Json offenders = base::Json::array();
      for (const auto& r : rep->TopOffenders(kTopOffenders)) {
        offenders.push_back({{"IP", r.IP},
                             {"Score", formatPrintf("%.0f", r.Score)},
                             {"ScoreClass", scoreClass(r.Score)},
                             {"AttackCount", r.AttackCount},
                             {"LastAttack", formatTime(r.LastAttackAt)}});
      }
      if (!offenders.empty()) {
        data["TopOffenders"] = std::move(offenders);
        data["HasOffenders"] = true;
      }
    }
    auto [total, mature] = d.detector->BaselineStats();
    data["BaselineTotal"] = total;
    data["BaselineMature"] = mature;
    data["ActiveAttacks"] = d.detector->ActiveAttackCount();
    if (auto pm = std::dynamic_pointer_cast<detection::PatternMatcher>(d.detector->PatternMatcher())) {
      data["PatternCount"] = pm->SignatureCount();
    }
    data["HasBaselines"] = total != 0;
    data["HasActiveAttacks"] = data["ActiveAttacks"].get<int64_t>() != 0;
    data["HasPatterns"] = data.contains("PatternCount") && data["PatternCount"].get<int64_t>() != 0;
  } catch (const std::exception& e) {
    core_.logger().Debug("Failed to read detection statistics", {logging::Err(e)});
  }
}

// ---- traffic map -------------------------------------------------------------------------------

void EdgePages::TrafficMap(http::Context& c) const {
  base::Json data = base::Json::object();
  data["Page"] = "trafficmap";
  std::vector<geoip::CountrySummary> countries;
  if (deps_.geoTracker) {
    countries = readOrEmpty(core_.logger(), "Failed to read the traffic map",
                            [&] { return deps_.geoTracker->GetTrafficMap(); });
    uint64_t flows = 0;
    for (const auto& s : countries) flows += s.FlowCount;
    data["Countries"] = countriesView(countries);
    data["TotalCountries"] = countries.size();
    data["TotalFlows"] = flows;
  } else {
    data["Countries"] = base::Json::array();
    data["TotalCountries"] = 0;
    data["TotalFlows"] = 0;
    // A node that collects flows but found no city database: the page says
    // so, and has no feed to wait on.
    if (deps_.hasFlowTracker) data["NoGeoIP"] = NoCityDatabaseView();
  }
  data["CountriesJSON"] = scriptJSON(geoip::ToJson(countries));
  core_.render(c, "trafficmap.html", std::move(data));
}

void EdgePages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Page, "/netstats", &EdgePages::NetStats},
                        {RouteKind::Page, "/trafficmap", &EdgePages::TrafficMap},
                        {RouteKind::Page, "/edges", &EdgePages::Edges},
                        {RouteKind::Page, "/edges/:name", &EdgePages::EdgeDetail},
                        {RouteKind::Fragment, "/edges", &EdgePages::HTMXEdges},
                        {RouteKind::Fragment, "/edge-map-data", &EdgePages::HTMXEdgeMapData},
                    });
}

}  // namespace torvane::web
