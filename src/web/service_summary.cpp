#include "web/service_summary.h"

#include <algorithm>
#include <map>

#include "detection/traffic_classifier.h"
#include "ipfix/tracker.h"
#include "web/format.h"
#include "web/ip_table.h"

namespace torvane::web {

namespace {

const std::map<std::string, std::string, std::less<>>& colourTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"web", "#3b82f6"},  {"game", "#8b5cf6"},      {"dns", "#f59e0b"},     {"voip", "#10b981"},
      {"mail", "#ef4444"}, {"streaming", "#ec4899"}, {"generic", "#6b7280"},
  };
  return table;
}

}  // namespace

std::string serviceTypeColor(std::string_view serviceType) {
  const auto& t = colourTable();
  auto it = t.find(serviceType);
  return it != t.end() ? it->second : "#6b7280";
}

// ---- service summaries -------------------------------------------------------------------------

std::vector<ServiceTypeSummary> ServiceSummaries::Build(const std::vector<detection::Classification>& cls) const {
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
  if (tracker_) {
    double w = tracker_->GetSnapshot(0).WindowSeconds;
    if (w > 0) {
      auto table = table_.Get();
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
  std::stable_sort(out.begin(), out.end(), [](const ServiceTypeSummary& a, const ServiceTypeSummary& b) {
    return a.InboundBPS > b.InboundBPS;
  });
  return out;
}

}  // namespace torvane::web
