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
#include "storage/interfaces.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/traffic_observations_db.h"
#include "web/format.h"
#include "web/handler.h"

namespace torvane::web {

namespace {

constexpr int kBandwidthListLimit = 200;
constexpr int kDetailAttacks = 10;
constexpr int kRecentObservations = 50;
constexpr char kUnclassified[] = "unclassified";

const std::map<std::string, std::string, std::less<>>& colourTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"web", "#3b82f6"},  {"game", "#8b5cf6"},      {"dns", "#f59e0b"},     {"voip", "#10b981"},
      {"mail", "#ef4444"}, {"streaming", "#ec4899"}, {"generic", "#6b7280"},
  };
  return table;
}

std::string badgeClass(std::string_view type) {
  static const std::set<std::string, std::less<>> known = {"generic", "web",  "game",     "dns",
                                                           "voip",    "mail", "streaming"};
  return known.count(type) ? "badge-" + std::string(type) : "badge-generic";
}

std::string gbps2(uint64_t bitsPerSecond) { return printf("%.2f", toFloat(bitsPerSecond) / 1e9) + " Gbps"; }

// A confidence of 0 to 1 as its bar.
base::Json confidenceView(double confidence) {
  double pct = std::clamp(confidence * 100, 0.0, 100.0);
  const char* colour = confidence > 0.8 ? "bg-green-500" : (confidence > 0.6 ? "bg-yellow-500" : "bg-orange-500");
  return {{"Width", printf("%.0f", pct)}, {"Pct", printf("%.0f", confidence * 100)}, {"Colour", colour}};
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

base::Json historyRow(const storage::IPBandwidthRecord& r) {
  return {{"Time", formatTime(r.Timestamp)},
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
                    {"InboundBPS", printf("%.0f", s.InboundBPS)},
                    {"InboundPPS", printf("%.0f", s.InboundPPS)},
                    {"Percentage", printf("%.1f", s.Percentage)},
                    {"Width", printf("%.1f", std::clamp(s.Percentage, 0.0, 100.0))}});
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
  out += p.Protocol == 6 ? "TCP" : (p.Protocol == 17 ? "UDP" : "any");
  out += " (min " + printf("%.0f", p.MinFrac * 100) + "%)";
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
                     {"MinConfidence", printf("%.0f", s->MinConfidence * 100)}});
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

std::string serviceTypeColor(std::string_view serviceType) {
  const auto& t = colourTable();
  auto it = t.find(serviceType);
  return it != t.end() ? it->second : "#6b7280";
}

// ---- bandwidth -----------------------------------------------------------------------------

void Handler::Bandwidth(http::Context& c) {
  base::Json data = {{"Page", "bandwidth"}};
  base::Time now = clock_.Now();
  try {
    auto list = deps_.ipBWStore->ListIPSummaries(now - std::chrono::hours(24), now, kBandwidthListLimit);
    base::Json rows = base::Json::array();
    for (const auto& s : list) rows.push_back(summaryRow(s));
    data["Summaries"] = rows;
    data["HasSummaries"] = !rows.empty();
  } catch (const std::exception&) {
    // The page shows its empty text.
  }
  render(c, "bandwidth.html", std::move(data));
}

void Handler::BandwidthDetail(http::Context& c) {
  // The address is not checked: an unknown or malformed one finds nothing.
  std::string ip = c.Param("ip");
  base::Json data = {{"Page", "bandwidth"}, {"DetailIP", ip}, {"HasDetail", true}};
  base::Time now = clock_.Now();
  if (deps_.ipBWStore) {
    try {
      auto records = deps_.ipBWStore->QueryByIP(ip, "5m", now - std::chrono::hours(24), now);
      base::Json rows = base::Json::array();
      for (const auto& r : records) rows.push_back(historyRow(r));
      data["History"] = rows;
      data["HasHistory"] = !rows.empty();
    } catch (const std::exception&) {
      // No history shown.
    }
    try {
      auto [in, out] = deps_.ipBWStore->ComputeP95(ip, base::StartOfLocalMonth(now), now);
      data["P95InBps"] = in;
      data["P95OutBps"] = out;
      if (in != 0) data["P95In"] = gbps2(in);
      if (out != 0) data["P95Out"] = gbps2(out);
    } catch (const std::exception&) {
      // No percentile cards.
    }
  }
  if (deps_.attackStore) {
    try {
      auto attacks = deps_.attackStore->List("", ip, "", base::Time{}, kDetailAttacks);
      data["Attacks"] = static_cast<int64_t>(attacks.size());
      if (!attacks.empty()) data["AttackCount"] = static_cast<int64_t>(attacks.size());
    } catch (const std::exception&) {
      // No attack card.
    }
  }
  render(c, "bandwidth.html", std::move(data));
}

// ---- service summaries -------------------------------------------------------------------------

std::vector<ServiceTypeSummary> Handler::buildServiceSummaries(const std::vector<detection::Classification>& cls) {
  struct Sum {
    int64_t count = 0;
    double bps = 0;
    double pps = 0;
  };
  std::map<std::string, std::string> typeOf;
  std::map<std::string, Sum> sums;  // by type, in name order before the sort
  for (const auto& c : cls) {
    typeOf[c.IP] = c.ServiceType;
    sums[c.ServiceType].count++;
  }
  double total = 0;
  if (deps_.flowTracker) {
    double w = deps_.flowTracker->GetSnapshot(0).WindowSeconds;
    if (w > 0) {
      auto table = ipTable_.Get();
      for (const auto& [ip, s] : *table) {
        auto it = typeOf.find(ip);
        const bool classified = it != typeOf.end();
        Sum& sum = sums[classified ? it->second : kUnclassified];
        double bps = toFloat(s.InboundOctets) * 8 / w;
        sum.bps += bps;
        sum.pps += toFloat(s.InboundPackets) / w;
        if (!classified) sum.count++;
        total += bps;
      }
    }
  }
  std::vector<ServiceTypeSummary> out;
  for (const auto& [type, sum] : sums) {
    if (sum.count == 0 && sum.bps == 0) continue;
    ServiceTypeSummary s;
    s.ServiceType = type;
    s.IPCount = sum.count;
    s.InboundBPS = sum.bps;
    s.InboundPPS = sum.pps;
    s.Percentage = total > 0 ? sum.bps / total * 100 : 0;
    s.Color = serviceTypeColor(type);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ServiceTypeSummary& a, const ServiceTypeSummary& b) { return a.InboundBPS > b.InboundBPS; });
  return out;
}

// ---- classifications ----------------------------------------------------------------------------

base::Json Handler::classificationData() {
  auto& tc = *deps_.trafficClassifier;
  auto cls = tc.ClassifyAll();
  auto stats = tc.Stats();
  auto summaries = buildServiceSummaries(cls);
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

void Handler::Classifications(http::Context& c) {
  base::Json data = classificationData();
  data["Page"] = "classifications";
  data["Signatures"] = signatureCards(deps_.trafficClassifier->Signatures());
  if (deps_.obsStore) {
    std::vector<models::TrafficObservation> recent;
    try {
      recent = deps_.obsStore->ListRecent(kRecentObservations);
    } catch (const std::exception&) {
      // An empty list: the section stays hidden.
    }
    data["Observations"] = observationRows(recent, clock_.Now());
    data["HasObservations"] = !recent.empty();
  }
  render(c, "classifications.html", std::move(data));
}

void Handler::HTMXClassifications(http::Context& c) {
  renderPartial(c, "classification_rows.html", classificationData());
}

void Handler::HTMXServiceDistribution(http::Context& c) {
  auto summaries = buildServiceSummaries(deps_.trafficClassifier->ClassifyAll());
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

}  // namespace torvane::web
