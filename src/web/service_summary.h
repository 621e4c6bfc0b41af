// The inbound traffic per service type of the flow tracker's addresses (the
// bandwidth, classification and dashboard pages), and each type's chart
// colour. The sums walk the console's shared copy of the tracker's
// per-address table (ip_table.h), never the tracker's own tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::ipfix {
class FlowTracker;
}
namespace torvane::detection {
struct Classification;
}

namespace torvane::web {

class SharedIPTable;

inline constexpr char kUnclassified[] = "unclassified";

struct ServiceTypeSummary {
  std::string ServiceType;
  int64_t IPCount = 0;  // classified addresses, or for "unclassified" those without one
  double InboundBPS = 0;
  double InboundPPS = 0;
  double Percentage = 0;  // share of the total inbound bit rate, 0 to 100
  std::string Color;
};

// "#3b82f6" for "web" and so on; "#6b7280" for any type outside the table.
std::string serviceTypeColor(std::string_view serviceType);

class ServiceSummaries {
 public:
  // tracker may be null: only the classified addresses are counted.
  ServiceSummaries(const ipfix::FlowTracker* tracker, SharedIPTable& table) : tracker_(tracker), table_(table) {}

  // Largest bit rate first.
  std::vector<ServiceTypeSummary> Build(const std::vector<detection::Classification>& cls) const;

 private:
  const ipfix::FlowTracker* tracker_;
  SharedIPTable& table_;
};

}  // namespace torvane::web
