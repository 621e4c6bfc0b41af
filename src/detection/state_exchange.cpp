#include "detection/state_exchange.h"

#include <iterator>
#include <string_view>

#include "base/error.h"
#include "detection/baseline.h"
#include "detection/patterns.h"
#include "detection/reputation.h"
#include "detection/temporal.h"

namespace torvane::detection {

namespace {

using base::Json;

constexpr int64_t kMaxImportedPatterns = 1000;
constexpr double kMaxPacketSize = 65535;

std::string baselineKeyText(const std::string& ip, bool outbound) { return ip + (outbound ? "|outbound" : "|inbound"); }

// "<address>|inbound" or "<address>|outbound" with an IPv4 address.
std::optional<TrafficKey> parseBaselineKey(std::string_view text) {
  const auto bar = text.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view dir = text.substr(bar + 1);
  TrafficKey key{std::string(text.substr(0, bar)), ipfix::FlowDirection::Inbound};
  if (dir == "outbound") {
    key.Direction = ipfix::FlowDirection::Outbound;
  } else if (dir != "inbound") {
    return std::nullopt;
  }
  if (!PackTrafficKey(key)) return std::nullopt;
  return key;
}

bool baselineInRange(const Baseline& b) { return ValidImportedBaseline(b) && b.AvgPacketSize.Mean <= kMaxPacketSize; }

[[noreturn]] void shapeError(const Json& j, std::string_view expected) {
  throw base::Error(base::FieldTypeError("", expected, j));
}

class TrackerExchange final : public StateExchange {
 public:
  TrackerExchange(BaselineTracker* b, ReputationTracker* r, PatternMatcher* p)
      : baselines_(b), reputation_(r), patterns_(p) {}

  bool Holds(StateKind kind) const override {
    switch (kind) {
      case StateKind::Baselines:
        return baselines_ != nullptr;
      case StateKind::Reputation:
        return reputation_ != nullptr;
      case StateKind::Patterns:
        return patterns_ != nullptr;
    }
    return false;
  }

  std::optional<Json> Export(StateKind kind) const override {
    if (!Holds(kind)) return std::nullopt;
    switch (kind) {
      case StateKind::Baselines: {
        const BaselineTable table = baselines_->ExportBaselines();
        if (table.empty()) return std::nullopt;
        Json obj = Json::object();
        for (const auto& [k, b] : table) {
          obj[baselineKeyText(k.IP, k.Direction == ipfix::FlowDirection::Outbound)] = BaselineJson(b);
        }
        return obj;
      }
      case StateKind::Reputation: {
        const auto table = reputation_->ExportIPs();
        if (table.empty()) return std::nullopt;
        return ReputationTableJson(table);
      }
      case StateKind::Patterns: {
        const auto list = patterns_->ExportSignatures();
        if (list.empty()) return std::nullopt;
        return SignatureListJson(list);
      }
    }
    return std::nullopt;
  }

  ImportCounts Import(StateKind kind, const Json& value) override {
    if (!Holds(kind)) return {};
    switch (kind) {
      case StateKind::Baselines:
        return importBaselines(value);
      case StateKind::Reputation:
        return importReputation(value);
      case StateKind::Patterns:
        return importPatterns(value);
    }
    return {};
  }

 private:
  ImportCounts importBaselines(const Json& j) {
    if (!j.is_object()) shapeError(j, "an object of baselines by traffic key");
    BaselineTable table;
    ImportCounts n;
    for (const auto& [text, v] : j.items()) {
      auto key = parseBaselineKey(text);
      auto b = BaselineFromJson(v);
      if (!key || !b || !baselineInRange(*b) || table.size() >= BaselineTracker::kMaxEntries) {
        ++n.Refused;
        continue;
      }
      b->UnderAttack = false;
      table.emplace(std::move(*key), *b);
    }
    n.Imported = baselines_->ImportBaselines(table);
    return n;
  }

  ImportCounts importReputation(const Json& j) {
    if (!j.is_object()) shapeError(j, "an object of reputations by address");
    auto table = ReputationTableFromJson(j);
    ImportCounts n;
    n.Refused = static_cast<int64_t>(j.size() - table.size());  // entries that are no object
    while (table.size() > ReputationTracker::kMaxEntries) {
      table.erase(std::prev(table.end()));
      ++n.Refused;
    }
    int64_t refusedInside = 0;
    n.Imported = reputation_->ImportIPs(table, &refusedInside);
    n.Refused += refusedInside;
    return n;
  }

  ImportCounts importPatterns(const Json& j) {
    if (!j.is_array()) shapeError(j, "a list of attack signatures");
    auto list = SignatureListFromJson(j);
    ImportCounts n;
    n.Refused = static_cast<int64_t>(j.size() - list.size());
    if (static_cast<int64_t>(list.size()) > kMaxImportedPatterns) {
      n.Refused += static_cast<int64_t>(list.size()) - kMaxImportedPatterns;
      list.resize(kMaxImportedPatterns);
    }
    int64_t refusedInside = 0;
    n.Imported = patterns_->ImportSignatures(list, &refusedInside);
    n.Refused += refusedInside;
    return n;
  }

  BaselineTracker* baselines_;
  ReputationTracker* reputation_;
  PatternMatcher* patterns_;
};

}  // namespace

std::unique_ptr<StateExchange> NewStateExchange(BaselineTracker* baselines, ReputationTracker* reputation,
                                                PatternMatcher* patterns) {
  return std::make_unique<TrackerExchange>(baselines, reputation, patterns);
}

}  // namespace torvane::detection
