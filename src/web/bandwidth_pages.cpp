// Bandwidth pages (per-address volumes the bandwidth recorder stores every
// five minutes, with the month's 95th percentile) and the classification
// pages (what the traffic classifier made of the watched addresses).
//
// A store call that fails leaves its part of the page out and the page
// shows its empty text. The service summaries walk the console's shared
// copy of the tracker's per-address table (ip_table.h), never the tracker's
// own tables. Service types, signature names and sources may come from
// stored signatures or from the AI classifier: they reach the page only as
// escaped text, and a type picks its badge class and colour from fixed
// tables, never from its own text.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "detection/signatures.h"
#include "detection/traffic_classifier.h"
#include "ipfix/tracker.h"
#include "models/attack.h"
#include "models/service_profile.h"
#include "netutil/protocol.h"
#include "storage/interfaces.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/traffic_observations_db.h"
#include "web/format.h"
#include "web/bandwidth_pages.h"
#include "web/service_summary.h"

namespace torvane::web {

namespace {

constexpr int kBandwidthListLimit = 200;
constexpr int kDetailAttacks = 10;
constexpr int kRecentObservations = 50;

std::string badgeClass(std::string_view type) {
  static const std::set<std::string, std::less<>> known = {"generic", "web",  "game",     "dns",
                                                           "voip",    "mail", "streaming"};
  return known.count(type) ? "badge-" + std::string(type) : "badge-generic";
}

std::string gbps2(uint64_t bitsPerSecond) { return formatGbps(toFloat(bitsPerSecond) / 1e9, 2) + " Gbps"; }

// A confidence of 0 to 1 as its bar.
base::Json confidenceView(double confidence) {
  double pct = std::clamp(confidence * 100, 0.0, 100.0);
  const char* colour = confidence > 0.8 ? "bg-green-500" : (confidence > 0.6 ? "bg-yellow-500" : "bg-orange-500");
  return {{"Width", formatPrintf("%.0f", pct)}, {"Pct", formatPrintf("%.0f", confidence * 100)}, {"Colour", colour}};
}

std::string sourceClass(std::string_view source) {
  return source == "ai" ? "bg-purple-900 text-purple-200" : "bg-blue-900 text-blue-200";
}

base::Json summaryRow(const storage::IPBandwidthSummary& s) {
  return {{"IP", s.IP},
          {"URL", "/ui/bandwidth/" + PathEscape(s.IP)},
          {"TotalIn", formatBytes(toFloat(s.TotalInOctets))},
          {"TotalOut", formatBytes(toFloat(s.TotalOutOctets))},
          {"PeakIn", gbps2(s.PeakInBps)},
          {"PeakOut", gbps2(s.PeakOutBps)},
          {"PktsIn", formatNumber(s.TotalInPackets)},
          {"PktsOut", formatNumber(s.TotalOutPackets)}};
}

// A row's bandwidth is the rate its sample was taken at (the peak the
// recorder stored); its volume stands beside it.
base::Json historyRow(const storage::IPBandwidthRecord& r) {
  return {{"Time", formatTime(r.Timestamp)},
          {"InRate", formatBitRate(toFloat(r.PeakInBps))},
          {"OutRate", formatBitRate(toFloat(r.PeakOutBps))},
          {"InBytes", formatBytes(toFloat(r.InOctets))},
          {"OutBytes", formatBytes(toFloat(r.OutOctets))},
          {"InPackets", formatNumber(r.InPackets)},
          {"OutPackets", formatNumber(r.OutPackets)}};
}

base::Json summariesView(const std::vector<ServiceTypeSummary>& list) {
  base::Json rows = base::Json::array();
  for (const auto& s : list) {
    rows.push_back({{"ServiceType", s.ServiceType},
                    {"BadgeClass", badgeClass(s.ServiceType)},
                    {"Color", s.Color},
                    {"IPCount", s.IPCount},
                    {"InboundBPS", formatRate(s.InboundBPS, 0)},
                    {"InboundPPS", formatPrintf("%.0f", s.InboundPPS)},
                    {"Percentage", formatPrintf("%.1f", s.Percentage)},
                    {"Width", formatPrintf("%.1f", std::clamp(s.Percentage, 0.0, 100.0))}});
  }
  return rows;
}

base::Json classificationRows(const std::vector<detection::Classification>& list) {
  base::Json rows = base::Json::array();
  for (const auto& c : list) {
    rows.push_back({{"IP", c.IP},
                    {"ServiceType", c.ServiceType},
                    {"BadgeClass", badgeClass(c.ServiceType)},
                    {"SignatureName", c.SignatureName},
                    {"Confidence", confidenceView(c.Confidence)},
                    {"Source", c.Source},
                    {"SourceClass", sourceClass(c.Source)}});
  }
  return rows;
}

std::string portLine(const detection::PortMatch& p) {
  std::string out = "Port: " + std::to_string(p.Port);
  if (p.PortEnd > 0) out.append("-").append(std::to_string(p.PortEnd));
  out += "/";
  // A port match names only TCP or UDP; every other number matches any protocol.
  out += p.Protocol == 6 || p.Protocol == 17 ? netutil::ProtocolName(p.Protocol) : "any";
  out += " (min " + formatPrintf("%.0f", p.MinFrac * 100) + "%)";
  return out;
}

base::Json signatureCards(const std::vector<detection::SignaturePtr>& sigs) {
  base::Json cards = base::Json::array();
  for (const auto& s : sigs) {
    if (!s) continue;
    base::Json ports = base::Json::array();
    for (const auto& p : s->Ports) ports.push_back(portLine(p));
    cards.push_back({{"Name", s->Name},
                     {"ServiceType", s->ServiceType},
                     {"BadgeClass", badgeClass(s->ServiceType)},
                     {"Ports", ports},
                     {"MinConfidence", formatPrintf("%.0f", s->MinConfidence * 100)}});
  }
  return cards;
}

base::Json observationRows(const std::vector<models::TrafficObservation>& list, base::Time now) {
  base::Json rows = base::Json::array();
  for (const auto& o : list) {
    rows.push_back({{"IP", o.IP},
                    {"SignatureName", o.SignatureName},
                    {"ServiceType", o.ServiceType},
                    {"BadgeClass", badgeClass(o.ServiceType)},
                    {"Confidence", confidenceView(o.Confidence)},
                    {"Source", o.Source},
                    {"SourceClass", sourceClass(o.Source)},
                    {"Observed", timeSince(o.ObservedAt, now)}});
  }
  return rows;
}

}  // namespace

// ---- bandwidth -----------------------------------------------------------------------------

void BandwidthPages::Bandwidth(http::Context& c) const {
  base::Json data = {{"Page", "bandwidth"}};
  base::Time now = core_.clock().Now();
  // On a failure the page shows its empty text.
  readOrEmpty(core_.logger(), "Failed to list bandwidth summaries", [&] {
    auto list = deps_.ipBandwidthStore->ListIPSummaries(now - std::chrono::hours(24), now, kBandwidthListLimit);
    base::Json rows = base::Json::array();
    for (const auto& s : list) rows.push_back(summaryRow(s));
    data["Summaries"] = rows;
    data["HasSummaries"] = !rows.empty();
  });
  core_.render(c, "bandwidth.html", std::move(data));
}

void BandwidthPages::BandwidthDetail(http::Context& c) const {
  // The address is not checked: an unknown or malformed one finds nothing.
  std::string ip = c.Param("ip");
  base::Json data = {{"Page", "bandwidth"}, {"DetailIP", ip}, {"HasDetail", true}};
  base::Time now = core_.clock().Now();
  if (deps_.ipBandwidthStore) {
    // A failed read leaves its part out: no history, no percentile cards.
    readOrEmpty(core_.logger(), "Failed to read bandwidth history",
                [&] {
                  auto records = deps_.ipBandwidthStore->QueryByIP(ip, "5m", now - std::chrono::hours(24), now);
                  base::Json rows = base::Json::array();
                  for (const auto& r : records) rows.push_back(historyRow(r));
                  data["History"] = rows;
                  data["HasHistory"] = !rows.empty();
                },
                {logging::String("ip", ip)});
    readOrEmpty(core_.logger(), "Failed to compute the 95th percentile",
                [&] {
                  auto [in, out] = deps_.ipBandwidthStore->ComputeP95(ip, base::StartOfLocalMonth(now), now);
                  data["P95InBps"] = in;
                  data["P95OutBps"] = out;
                  if (in != 0) data["P95In"] = gbps2(in);
                  if (out != 0) data["P95Out"] = gbps2(out);
                },
                {logging::String("ip", ip)});
  }
  if (deps_.attackStore) {
    // A failed read shows no attack card.
    auto attacks = readOrEmpty(core_.logger(), "Failed to list attacks",
                               [&] { return deps_.attackStore->List("", ip, "", base::Time{}, kDetailAttacks); },
                               {logging::String("ip", ip)});
    data["Attacks"] = static_cast<int64_t>(attacks.size());
    if (!attacks.empty()) data["AttackCount"] = static_cast<int64_t>(attacks.size());
  }
  core_.render(c, "bandwidth.html", std::move(data));
}

// ---- classifications ----------------------------------------------------------------------------

base::Json BandwidthPages::classificationData() const {
  auto& tc = *deps_.trafficClassifier;
  auto cls = tc.ClassifyAll();
  auto stats = tc.Stats();
  auto summaries = summaries_.Build(cls);
  std::set<std::string> types;
  for (const auto& c : cls) types.insert(c.ServiceType);
  const auto classified = static_cast<int64_t>(cls.size());

  base::Json data = base::Json::object();
  data["Classifications"] = classificationRows(cls);
  data["AnyClassifications"] = !cls.empty();
  data["TotalFP"] = stats.Fingerprints;
  data["MatureFP"] = stats.Mature;
  data["ClassifiedCount"] = classified;
  data["SigCount"] = stats.Signatures;
  data["ServiceTypeSummaries"] = summariesView(summaries);
  data["HasSummaries"] = !summaries.empty();
  data["ServiceTypeCount"] = static_cast<int64_t>(types.size());
  data["UnclassifiedCount"] = std::max<int64_t>(0, stats.Mature - classified);
  return data;
}

void BandwidthPages::Classifications(http::Context& c) const {
  base::Json data = classificationData();
  data["Page"] = "classifications";
  data["Signatures"] = signatureCards(deps_.trafficClassifier->Signatures());
  if (deps_.obsStore) {
    // On a failure the list is empty and the section stays hidden.
    auto recent = readOrEmpty(core_.logger(), "Failed to list traffic observations",
                              [&] { return deps_.obsStore->ListRecent(kRecentObservations); });
    data["Observations"] = observationRows(recent, core_.clock().Now());
    data["HasObservations"] = !recent.empty();
  }
  core_.render(c, "classifications.html", std::move(data));
}

void BandwidthPages::HTMXClassifications(http::Context& c) const {
  core_.renderPartial(c, "classification_rows.html", classificationData());
}

void BandwidthPages::HTMXServiceDistribution(http::Context& c) const {
  auto summaries = summaries_.Build(deps_.trafficClassifier->ClassifyAll());
  if (summaries.empty()) {
    c.JSON(200, nullptr);
    return;
  }
  base::Json out = base::Json::array();
  for (const auto& s : summaries) {
    base::Json e = base::Json::object();
    e["name"] = s.ServiceType;
    e["packets"] = s.InboundPPS;
    e["pct"] = s.Percentage;
    e["color"] = s.Color;
    out.push_back(std::move(e));
  }
  c.JSON(200, out);
}

void BandwidthPages::RegisterRoutes(PageRoutes& routes) const {
  if (deps_.ipBandwidthStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/bandwidth", &BandwidthPages::Bandwidth},
                          {RouteKind::Page, "/bandwidth/:ip", &BandwidthPages::BandwidthDetail},
                      });
  }
  if (deps_.trafficClassifier) {
    routes.Add(*this, {
                          {RouteKind::Page, "/classifications", &BandwidthPages::Classifications},
                          {RouteKind::Fragment, "/classifications", &BandwidthPages::HTMXClassifications},
                          {RouteKind::Fragment, "/service-distribution", &BandwidthPages::HTMXServiceDistribution},
                      });
  }
}

}  // namespace torvane::web
