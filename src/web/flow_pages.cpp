// Flow statistics, IP search, IP detail and the top bar's address search.
//
// Everything here reads live components and writes nothing. Top lists come
// from the tracker's top-N snapshot; what needs every address (one address's
// entry, a range, the top-bar search) reads the console's one shared copy of
// the tracker's per-address table (ip_table.h), so no request holds a tracker
// lock while it works. A range search lists at most kMaxRangeRows addresses,
// the busiest first, and says how many matched in all.
#include <algorithm>
#include <optional>

#include "base/text.h"
#include "records/checks.h"
#include "detection/baseline.h"
#include "detection/engine.h"
#include "detection/reputation.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/ringbuffer.h"
#include "ipfix/tracker.h"
#include "models/attack.h"
#include "models/protection.h"
#include "netutil/cidr.h"
#include "netutil/classify.h"
#include "netutil/protocol.h"
#include "storage/interfaces.h"
#include "web/format.h"
#include "web/flow_pages.h"
#include "web/geoip_note.h"
#include "web/ip_table.h"

namespace torvane::web {

namespace {

constexpr int kSearchTopN = 20;
constexpr int kFlowStatsTopN = 25;
constexpr size_t kTopBarResults = 10;
// The most addresses a range search lists; the totals cover every match.
constexpr size_t kMaxRangeRows = 500;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string gbps(uint64_t octets, double seconds, int decimals) {
  return formatGbps(bytesToGbps(toFloat(octets), seconds), decimals);
}

// A label colour the page may apply: "#rrggbb" only; anything else (a
// hostile text included) shows the grey chip.
bool isHexColour(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

base::Json labelView(const std::optional<models::IPLabel>& l) {
  if (!l) return nullptr;
  base::Json v = {{"Name", l->Name}};
  if (isHexColour(l->Color)) {
    v["Background"] = l->Color + "22";
    v["Foreground"] = l->Color;
  } else {
    v["Grey"] = true;
  }
  return v;
}

// The four boxes of one address: packets, and Gbps over the window.
base::Json liveView(const ipfix::IPStats& s, double windowSeconds) {
  return {{"InPackets", formatNumber(s.InboundPackets)},
          {"OutPackets", formatNumber(s.OutboundPackets)},
          {"InGbps", gbps(s.InboundOctets, windowSeconds, 1)},
          {"OutGbps", gbps(s.OutboundOctets, windowSeconds, 1)}};
}

std::string trafficClassColour(const std::string& cls) {
  if (cls == netutil::TrafficClassWeb) return "bg-blue-500";
  if (cls == netutil::TrafficClassDNS) return "bg-green-500";
  if (cls == netutil::TrafficClassGaming) return "bg-purple-500";
  if (cls == netutil::TrafficClassStreaming) return "bg-red-500";
  if (cls == netutil::TrafficClassVoIP) return "bg-yellow-500";
  if (cls == netutil::TrafficClassSSH) return "bg-teal-500";
  return "bg-gray-500";
}

// The classes above 1 %, in ascending order of class name.
base::Json trafficClassView(const std::map<netutil::TrafficClass, double>& shares) {
  base::Json out = base::Json::array();
  for (const auto& [cls, pct] : shares) {
    if (pct <= 1) continue;
    out.push_back({{"Name", cls},
                   {"Pct", formatPrintf("%.1f", pct)},
                   {"Width", formatPrintf("%.2f", std::min(pct, 100.0))},
                   {"Colour", trafficClassColour(cls)}});
  }
  if (out.empty()) return nullptr;
  return out;
}

base::Json ipRow(const ipfix::IPStats& s, bool inbound, double windowSeconds) {
  return {{"IP", s.IP},
          {"DetailURL", "/htmx/ip-detail?ip=" + QueryEscape(s.IP)},
          {"Packets", formatNumber(inbound ? s.InboundPackets : s.OutboundPackets)},
          {"Gbps1", gbps(inbound ? s.InboundOctets : s.OutboundOctets, windowSeconds, 1)},
          {"Gbps2", gbps(inbound ? s.InboundOctets : s.OutboundOctets, windowSeconds, 2)},
          {"Flows", formatNumber(inbound ? s.InboundFlows : s.OutboundFlows)}};
}

base::Json ipRows(const std::vector<ipfix::IPStats>& list, bool inbound, double windowSeconds) {
  base::Json out = base::Json::array();
  for (const auto& s : list) out.push_back(ipRow(s, inbound, windowSeconds));
  return out;
}

// The default view of the search page: top inbound targets and outbound
// sources of the tracker's window.
base::Json snapshotView(const ipfix::TopFlowsSnapshot& snap) {
  return {{"Inbound", ipRows(snap.TopInbound, true, snap.WindowSeconds)},
          {"HasInbound", !snap.TopInbound.empty()},
          {"Outbound", ipRows(snap.TopOutbound, false, snap.WindowSeconds)},
          {"HasOutbound", !snap.TopOutbound.empty()},
          {"NoData", snap.TopInbound.empty() && snap.TopOutbound.empty()}};
}

base::Json topFlowsView(const ipfix::TopFlowsSnapshot& snap) {
  const double w = snap.WindowSeconds;
  base::Json v = base::Json::object();
  v["InGbps"] = gbps(snap.Total.InboundOctets, w, 2);
  v["OutGbps"] = gbps(snap.Total.OutboundOctets, w, 2);
  v["InPackets"] = formatNumber(snap.Total.InboundPackets);
  v["OutPackets"] = formatNumber(snap.Total.OutboundPackets);
  v["InPPS"] = formatPrintf("%.0f", w > 0 ? toFloat(snap.Total.InboundPackets) / w : 0.0);
  v["FlowCount"] = formatNumber(snap.Total.TotalFlows);
  v["WindowSeconds"] = formatPrintf("%.0f", w);
  base::Json flows = base::Json::array();
  for (const auto& f : snap.TopFlows) {
    flows.push_back({{"Src", f.SrcIP},
                     {"Dst", f.DstIP},
                     {"Protocol", netutil::ProtocolName(f.Protocol)},
                     {"DstPort", f.DstPort},
                     {"SrcAS", "AS" + std::to_string(f.SrcAS)},
                     {"HasSrcAS", f.SrcAS > 0},
                     {"SrcASName", f.SrcASName},
                     {"DstAS", "AS" + std::to_string(f.DstAS)},
                     {"HasDstAS", f.DstAS > 0},
                     {"DstASName", f.DstASName},
                     {"Packets", formatNumber(f.Packets)},
                     {"Bytes", formatBytes(toFloat(f.Octets))}});
  }
  v["Flows"] = flows;
  v["AnyFlows"] = !snap.TopFlows.empty();
  v["Inbound"] = ipRows(snap.TopInbound, true, w);
  v["HasInbound"] = !snap.TopInbound.empty();
  v["Outbound"] = ipRows(snap.TopOutbound, false, w);
  v["HasOutbound"] = !snap.TopOutbound.empty();
  base::Json asns = base::Json::array();
  for (const auto& a : snap.TopASNs) {
    asns.push_back({{"ASN", "AS" + std::to_string(a.ASN)},
                    {"Name", a.ASNName},
                    {"InPackets", formatNumber(a.InboundPackets)},
                    {"InGbps", gbps(a.InboundOctets, w, 2)},
                    {"OutPackets", formatNumber(a.OutboundPackets)},
                    {"OutGbps", gbps(a.OutboundOctets, w, 2)},
                    {"Flows", formatNumber(a.FlowCount)}});
  }
  v["ASNs"] = asns;
  v["HasASNs"] = !snap.TopASNs.empty();
  return v;
}

base::Json collectorView(const ipfix::StatsSnapshot& st) {
  const double cap = static_cast<double>(ipfix::FlowRingBuffer::kDefaultSlots);
  return {{"PacketsPerSecond", formatPrintf("%.0f", st.PacketsPerSecond)},
          {"PacketsReceived", formatNumber(st.PacketsReceived)},
          {"FlowsPerSecond", formatPrintf("%.0f", st.FlowsPerSecond)},
          {"FlowsDecoded", formatNumber(st.FlowsDecoded)},
          {"TemplatesCached", st.TemplatesCached},
          {"DecodeErrors", formatNumber(st.DecodeErrors)},
          {"RingBufferLen", st.RingBufferLen},
          {"RingBufferCap", static_cast<int64_t>(ipfix::FlowRingBuffer::kDefaultSlots)},
          {"RingFillPercent", formatPrintf("%.1f", percentOf(toFloat(st.RingBufferLen), cap))},
          {"RingClass", st.RingBufferDropped > 0 ? "text-yellow-400" : "text-green-400"},
          {"RingBufferDropped", formatNumber(st.RingBufferDropped)}};
}

base::Json attackRows(const std::vector<models::Attack>& attacks) {
  base::Json out = base::Json::array();
  for (const auto& a : attacks) {
    out.push_back({{"Type", a.AttackType},
                   {"Status", a.Status},
                   {"StatusClass",
                    a.Status == models::AttackStatusActive ? "bg-red-900 text-red-200" : "bg-gray-700 text-gray-300"},
                   {"PeakPPS", formatNumber(a.PeakPPS)},
                   {"Detected", formatTime(a.DetectedAt)}});
  }
  return out;
}

}  // namespace

// ---- flow statistics ----------------------------------------------------------------

namespace {

base::Json flowStatsData(const FlowPages::Deps& d, const config::Config& cfg) {
  base::Json data = base::Json::object();
  if (d.collector) data["CollectorStats"] = collectorView(d.collector->Stats());
  if (d.detector) {
    const auto& b = d.detector->Baselines();
    auto [total, mature] = b.Stats();
    int64_t anomalies = d.detector->ActiveAttackCount();
    data["BaselineTotal"] = total;
    data["BaselineMature"] = mature;
    data["HasBaselines"] = total != 0;
    data["MaturePercent"] = formatPrintf("%.0f", percentOf(toFloat(mature), toFloat(total)));
    data["EarlyDetectBaselines"] =
        b.EarlyDetectCount(cfg.Detection.EarlyDetectMinSamples, cfg.Detection.MinBaselineSamples);
    data["ActiveAnomalies"] = anomalies;
    data["AnomalyClass"] = anomalies > 0 ? "text-red-400" : "text-green-400";
    data["InboundBaselines"] = b.InboundCount();
    data["OutboundBaselines"] = b.OutboundCount();
  }
  if (d.flowTracker) data["TopFlows"] = topFlowsView(d.flowTracker->GetSnapshot(kFlowStatsTopN));
  if (d.geoTracker == nullptr || !d.geoTracker->HasASNDatabase()) data["NoASNDatabase"] = NoASNDatabaseView();
  return data;
}

}  // namespace

void FlowPages::Flows(http::Context& c) const {
  base::Json data = flowStatsData(deps_, *core_.configSource().Current());
  data["Page"] = "flows";
  core_.render(c, "flows.html", std::move(data));
}

void FlowPages::HTMXFlowStats(http::Context& c) const {
  core_.renderPartial(c, "flow_stats.html", flowStatsData(deps_, *core_.configSource().Current()));
}

void FlowPages::HTMXTopTalkers(http::Context& c) const {
  base::Json data = base::Json::object();
  if (deps_.detector) {
    base::Json rows = base::Json::array();
    for (const auto& a : deps_.detector->ActiveAttacks()) {
      rows.push_back(
          {{"Target", a.TargetIP},
           {"Direction", a.Direction},
           {"DirectionClass", a.Direction == models::AttackDirectionInbound ? "bg-red-900 text-red-200"
                                                                            : "bg-orange-900 text-orange-200"},
           {"Type", a.AttackType},
           {"PPS", formatNumber(a.CurrentPPS)},
           {"BPS", formatNumber(a.CurrentBPS)}});
    }
    data["ActiveAttacks"] = rows;
    data["HasActiveAttacks"] = !rows.empty();
  }
  core_.renderPartial(c, "flow_stats.html", data);
}

void FlowPages::HTMXTopFlows(http::Context& c) const {
  if (!deps_.flowTracker) {
    c.JSON(200, base::Json::object());
    return;
  }
  c.JSON(200, ipfix::ToJson(deps_.flowTracker->GetSnapshot(kFlowStatsTopN)));
}

// ---- IP search ---------------------------------------------------------------------------

void FlowPages::IPSearch(http::Context& c) const {
  base::Json data = {{"Page", "ipsearch"}};
  data["Snapshot"] = snapshotView(deps_.flowTracker->GetSnapshot(kSearchTopN));
  data["DefaultView"] = true;
  data["ShowOutbound"] = true;
  // A link from the top bar opens the page with its search done.
  std::string q(base::TrimSpace(c.Query("q")));
  data["Query"] = q;
  if (!q.empty()) {
    data["HasSearch"] = true;
    data["SearchURL"] = "/htmx/ipsearch?q=" + QueryEscape(q);
  }
  core_.render(c, "ipsearch.html", std::move(data));
}

namespace {

// The window length the rates of a search are taken over; none when the
// tracker has no window yet.
std::optional<double> windowSeconds(const ipfix::FlowTracker* t) {
  if (!t) return std::nullopt;
  double w = t->GetSnapshot(0).WindowSeconds;
  if (w > 0) return w;
  return std::nullopt;
}

// A failed lookup shows no label.
std::optional<models::IPLabel> labelOf(const logging::Logger& log, storage::IPLabelStorer* store,
                                       const std::string& ip) {
  if (!store) return std::nullopt;
  return readOrEmpty(log, "Failed to resolve IP label", [&] { return store->ResolveLabel(ip); },
                     {logging::String("ip", ip)});
}

}  // namespace

void FlowPages::HTMXIPSearch(http::Context& c) const {
  std::string q(base::TrimSpace(c.Query("q")));
  base::Json data = base::Json::object();
  if (q.empty()) {
    data["Snapshot"] = snapshotView(deps_.flowTracker->GetSnapshot(kSearchTopN));
    data["Query"] = "";
    data["DefaultView"] = true;
    core_.renderPartial(c, "ip_search_results.html", data);
    return;
  }
  const bool isRange = q.find('/') != std::string::npos && !endsWith(q, "/32") && !endsWith(q, "/128");
  auto window = windowSeconds(deps_.flowTracker);
  const double w = window.value_or(0);
  if (window) data["WindowSeconds"] = formatPrintf("%.0f", w);

  if (isRange) {
    searchRange(c, q, w, data);
  } else {
    searchAddress(c, q, w, data);
  }
}

void FlowPages::searchAddress(http::Context& c, const std::string& q, double w, base::Json& data) const {
  std::string ip = q.substr(0, q.find('/'));
  if (!records::IsAddress(ip)) {
    core_.renderPartial(c, "ip_search_results.html", {{"Error", "Invalid IP address: " + q}});
    return;
  }
  data["IP"] = ip;
  data["SingleIP"] = true;
  data["LiveURL"] = "/htmx/ip-live?ip=" + QueryEscape(ip);
  auto table = ipTable_.Get();
  if (auto it = table->find(ip); it != table->end()) {
    data["LiveStats"] = liveView(it->second, w);
    if (!it->second.PortDist.empty()) {
      data["TrafficClass"] = trafficClassView(netutil::ClassifyDistribution(it->second.PortDist));
      data["HasTrafficClass"] = !data["TrafficClass"].is_null();
    }
  }
  data["Label"] = labelView(labelOf(core_.logger(), deps_.ipLabelStore, ip));
  if (deps_.attackStore) {
    // A store that cannot answer leaves the attack table out.
    auto attacks =
        readOrEmpty(core_.logger(), "Failed to list attacks",
                    [&] { return deps_.attackStore->List("", ip, "", base::Time{}, 10); }, {logging::String("ip", ip)});
    if (!attacks.empty()) {
      data["Attacks"] = attackRows(attacks);
      data["AnyAttacks"] = true;
    }
  }
  if (deps_.detector) {
    auto rep = std::dynamic_pointer_cast<detection::ReputationTracker>(deps_.detector->ReputationTracker());
    if (rep) {
      double score = rep->GetIPScore(ip);
      if (score != 0) {
        data["ReputationScore"] = formatPrintf("%.0f", score);
        data["HasReputation"] = true;
        data["ReputationClass"] = score >= 70 ? "text-red-400" : (score >= 40 ? "text-yellow-400" : "text-green-400");
      }
    }
  }
  core_.renderPartial(c, "ip_search_results.html", data);
}

void FlowPages::searchRange(http::Context& c, const std::string& q, double w, base::Json& data) const {
  if (!records::IsPrefix(q)) {
    core_.renderPartial(c, "ip_search_results.html", {{"Error", "Invalid CIDR: " + q}});
    return;
  }
  netutil::Prefix range = *netutil::Prefix::Parse(q);
  data["CIDR"] = q;
  uint64_t totalIn = 0, totalOut = 0;
  std::vector<const ipfix::IPStats*> matched;
  auto table = ipTable_.Get();
  for (const auto& [ip, s] : *table) {
    auto addr = netutil::Addr::Parse(ip);
    if (!addr || !range.Contains(*addr)) continue;
    matched.push_back(&s);
    totalIn += s.InboundOctets;
    totalOut += s.OutboundOctets;
  }
  auto busier = [](const ipfix::IPStats* a, const ipfix::IPStats* b) {
    return a->InboundOctets + a->OutboundOctets > b->InboundOctets + b->OutboundOctets;
  };
  const size_t shown = std::min(matched.size(), kMaxRangeRows);
  std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(shown), matched.end(), busier);
  base::Json rows = base::Json::array();
  for (size_t i = 0; i < shown; ++i) {
    const auto& s = *matched[i];
    rows.push_back({{"IP", s.IP},
                    {"DetailURL", "/htmx/ip-detail?ip=" + QueryEscape(s.IP)},
                    {"InPackets", formatNumber(s.InboundPackets)},
                    {"OutPackets", formatNumber(s.OutboundPackets)}});
  }
  if (!rows.empty()) {
    data["MatchedIPs"] = rows;
    data["HasMatches"] = true;
  }
  data["MatchCount"] = static_cast<int64_t>(matched.size());
  if (matched.size() > shown) {
    data["Capped"] = {{"Shown", static_cast<int64_t>(shown)}, {"Total", static_cast<int64_t>(matched.size())}};
  }
  data["TotalInGbps"] = totalIn == 0 ? "0" : gbps(totalIn, w, 1);
  data["TotalOutGbps"] = totalOut == 0 ? "0" : gbps(totalOut, w, 1);
  data["Label"] = labelView(labelOf(core_.logger(), deps_.ipLabelStore, q.substr(0, q.find('/'))));
  core_.renderPartial(c, "ip_search_results.html", data);
}

void FlowPages::HTMXIPDetail(http::Context& c) const {
  std::string ip = c.Query("ip");
  if (ip.empty()) {
    PageCore::emptyFragment(c);
    return;
  }
  base::Json data = {{"IP", ip}};
  auto window = windowSeconds(deps_.flowTracker);
  if (window) data["WindowSeconds"] = formatPrintf("%.0f", *window);
  auto table = ipTable_.Get();
  if (auto it = table->find(ip); it != table->end()) {
    data["LiveStats"] = liveView(it->second, window.value_or(0));
    if (!it->second.PortDist.empty()) {
      data["TrafficClass"] = trafficClassView(netutil::ClassifyDistribution(it->second.PortDist));
      data["HasTrafficClass"] = !data["TrafficClass"].is_null();
    }
  }
  data["Label"] = labelView(labelOf(core_.logger(), deps_.ipLabelStore, ip));
  core_.renderPartial(c, "ip_detail.html", data);
}

void FlowPages::HTMXIPLive(http::Context& c) const {
  std::string ip = c.Query("ip");
  if (ip.empty() || !deps_.flowTracker) {
    PageCore::emptyFragment(c);
    return;
  }
  base::Json data = {{"IP", ip}, {"LiveURL", "/htmx/ip-live?ip=" + QueryEscape(ip)}};
  auto window = windowSeconds(deps_.flowTracker);
  if (window) data["WindowSeconds"] = formatPrintf("%.0f", *window);
  auto table = ipTable_.Get();
  if (auto it = table->find(ip); it != table->end()) data["LiveStats"] = liveView(it->second, window.value_or(0));
  core_.renderPartial(c, "ip_live.html", data);
}

// ---- the top bar's search ------------------------------------------------------------------

void FlowPages::HTMXTopBarIPSearch(http::Context& c) const {
  std::string q(base::TrimSpace(c.Query("q")));
  if (q.empty() || !deps_.flowTracker) {
    PageCore::emptyFragment(c);
    return;
  }
  double w = windowSeconds(deps_.flowTracker).value_or(1);
  auto table = ipTable_.Get();
  std::vector<const ipfix::IPStats*> hits;
  if (auto it = table->find(q); it != table->end()) hits.push_back(&it->second);
  for (const auto& [ip, s] : *table) {
    if (hits.size() >= kTopBarResults) break;
    if (ip == q || ip.find(q) == std::string::npos) continue;
    hits.push_back(&s);
  }
  base::Json data = {{"Query", q}, {"AllURL", "/ui/ipsearch?q=" + QueryEscape(q)}};
  if (hits.empty()) {
    if (!records::IsAddress(q) && q.find('.') == std::string::npos && q.find(':') == std::string::npos) {
      core_.renderPartial(c, "topbar_search_results.html", {{"Error", "Invalid IP address"}});
      return;
    }
    data["NoResults"] = true;
    core_.renderPartial(c, "topbar_search_results.html", data);
    return;
  }
  base::Json results = base::Json::array();
  for (const auto* s : hits) {
    results.push_back({{"IP", s->IP},
                       {"URL", "/ui/ipsearch?q=" + QueryEscape(s->IP)},
                       {"InGbps", gbps(s->InboundOctets, w, 1)},
                       {"OutGbps", gbps(s->OutboundOctets, w, 1)}});
  }
  data["Results"] = results;
  data["HasResults"] = true;
  core_.renderPartial(c, "topbar_search_results.html", data);
}

void FlowPages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Page, "/flows", &FlowPages::Flows},
                        {RouteKind::Fragment, "/flow-stats", &FlowPages::HTMXFlowStats},
                        {RouteKind::Fragment, "/top-talkers", &FlowPages::HTMXTopTalkers},
                        {RouteKind::Fragment, "/top-flows", &FlowPages::HTMXTopFlows},
                    });
  if (deps_.flowTracker) {
    routes.Add(*this, {
                          {RouteKind::Page, "/ipsearch", &FlowPages::IPSearch},
                          {RouteKind::Fragment, "/ipsearch", &FlowPages::HTMXIPSearch},
                          {RouteKind::Fragment, "/ip-detail", &FlowPages::HTMXIPDetail},
                          {RouteKind::Fragment, "/ip-live", &FlowPages::HTMXIPLive},
                          {RouteKind::Fragment, "/topbar-ipsearch", &FlowPages::HTMXTopBarIPSearch},
                      });
  }
}

}  // namespace torvane::web
