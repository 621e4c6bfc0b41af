#include "detection/rules.h"

#include <algorithm>

#include "base/periodic.h"
#include "storage/rules_db.h"

namespace torvane::detection {

AddressPattern::AddressPattern(std::string text) : text_(std::move(text)) {
  if (!text_.empty()) prefix_ = netutil::Prefix::Parse(text_);
}

bool AddressPattern::Matches(const std::string& ip, const std::optional<netutil::Addr>& addr) const {
  if (text_ == ip) return true;
  return prefix_ && addr && prefix_->Contains(*addr);
}

CompiledRule::CompiledRule(const models::Rule& rule)
    : ID(rule.ID),
      Name(rule.Name),
      Action(rule.Action),
      ThresholdPPS(rule.ThresholdPPS),
      Priority(rule.Priority),
      Dest(rule.DestIP),
      Source(rule.SourceIP) {
  // Only the exact texts narrow the direction; "both", empty or any other
  // text applies to both.
  if (rule.Direction == models::RuleDirectionInbound) {
    Direction = Scope::Inbound;
  } else if (rule.Direction == models::RuleDirectionOutbound) {
    Direction = Scope::Outbound;
  }
}

bool CompiledRule::Matches(const TrafficKey& key, const std::optional<netutil::Addr>& addr) const {
  if (Direction == Scope::Inbound && key.Direction != ipfix::FlowDirection::Inbound) return false;
  if (Direction == Scope::Outbound && key.Direction != ipfix::FlowDirection::Outbound) return false;
  // Both patterns are compared with the key's own (local) address.
  if (!Dest.Empty() && !Dest.Matches(key.IP, addr)) return false;
  if (!Source.Empty() && !Source.Matches(key.IP, addr)) return false;
  return true;
}

RuleEnforcer::RuleEnforcer(storage::RuleStorer& store, logging::Logger logger, base::Clock& clock)
    : store_(store), logger_(std::move(logger)), clock_(clock), table_(std::make_shared<const Table>()) {}

RuleEnforcer::~RuleEnforcer() { Stop(); }

void RuleEnforcer::refresh() {
  std::vector<models::Rule> stored;
  try {
    stored = store_.List();
  } catch (const std::exception& e) {
    logger_.Warn("Failed to refresh rules", {logging::Err(e)});
    return;
  }
  const base::Time now = clock_.Now();
  auto table = std::make_shared<Table>();
  table->rules.reserve(stored.size());
  for (const auto& r : stored) {
    if (!r.Enabled || r.IsExpired(now)) continue;
    table->rules.emplace_back(r);
    table->anyPrefix = table->anyPrefix || table->rules.back().Dest.IsPrefix() || table->rules.back().Source.IsPrefix();
  }
  // The store lists newest first within a priority; a stable sort keeps
  // that order among equals.
  std::stable_sort(table->rules.begin(), table->rules.end(),
                   [](const CompiledRule& a, const CompiledRule& b) { return a.Priority > b.Priority; });
  table_.store(std::move(table));
}

void RuleEnforcer::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread(
      [this](std::stop_token stop) { base::RunEvery(std::move(stop), kRefreshInterval, [this] { refresh(); }); });
}

void RuleEnforcer::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void RuleEnforcer::SetHitCounter(std::shared_ptr<RuleHitRecorder> counter) { hitCounter_.store(std::move(counter)); }

RuleHitRecorder* RuleEnforcer::HitCounter() { return hitCounter_.load().get(); }

std::vector<CompiledRule> RuleEnforcer::Rules() const { return table_.load()->rules; }

std::optional<RuleResult> RuleEnforcer::Evaluate(const TrafficKey& key) {
  const auto table = table_.load();
  if (table->rules.empty()) return std::nullopt;
  std::optional<netutil::Addr> addr;
  if (table->anyPrefix) addr = netutil::Addr::Parse(key.IP);
  for (const auto& rule : table->rules) {
    if (!rule.Matches(key, addr)) continue;
    return RuleResult{rule.Action, rule.Name, rule.ID, rule.ThresholdPPS};
  }
  return std::nullopt;
}

}  // namespace torvane::detection
