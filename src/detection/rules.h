// Operators' traffic rules as detection applies them.
//
// RuleEnforcer keeps the rules that currently apply (enabled, not expired,
// highest priority first; equal priorities keep the store's newest-first
// order) and answers, for one traffic key, which rule applies. The list is
// reloaded from the rule store every 30 seconds, so a rule added, changed,
// disabled or deleted takes effect within that time.
//
// Trade-offs:
// - Each reload compiles the rules once (direction, and the address
//   patterns parsed as prefixes) into an immutable table published by one
//   atomic swap; Evaluate walks it without a lock and never parses a
//   pattern. A reload that fails keeps the table it has.
// - Evaluate runs once per key and window (not per flow). It reads the
//   key's address text into an integer at most once, and only when some
//   rule carries a prefix pattern.
//
// Who calls what: the orchestrator builds the enforcer, calls refresh once,
// then Start; the detection task calls Evaluate and HitCounter; the
// reload task runs until Stop (or destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "detection/companions.h"
#include "detection/traffic_key.h"
#include "log/logger.h"
#include "models/rule.h"
#include "netutil/cidr.h"

namespace torvane::storage {
class RuleStorer;
}

namespace torvane::detection {

// One address pattern of a rule (its dest_ip or source_ip): the same text
// as the address, or a prefix that contains it. A pattern that is neither
// never matches.
class AddressPattern {
 public:
  AddressPattern() = default;
  explicit AddressPattern(std::string text);

  bool Empty() const { return text_.empty(); }
  bool IsPrefix() const { return prefix_.has_value(); }
  // addr is the parsed form of ip, or none when ip does not read.
  bool Matches(const std::string& ip, const std::optional<netutil::Addr>& addr) const;

 private:
  std::string text_;
  std::optional<netutil::Prefix> prefix_;
};

// A rule as the enforcer evaluates it.
struct CompiledRule {
  enum class Scope : uint8_t { Both, Inbound, Outbound };

  explicit CompiledRule(const models::Rule& rule);
  bool Matches(const TrafficKey& key, const std::optional<netutil::Addr>& addr) const;

  std::string ID;
  std::string Name;
  std::string Action;
  uint64_t ThresholdPPS = 0;
  int64_t Priority = 0;
  Scope Direction = Scope::Both;
  AddressPattern Dest;
  AddressPattern Source;
};

class RuleEnforcer final : public RuleEvaluator {
 public:
  static constexpr base::Duration kRefreshInterval = std::chrono::seconds(30);

  RuleEnforcer(storage::RuleStorer& store, logging::Logger logger, base::Clock& clock = base::SystemClock::Instance());
  ~RuleEnforcer() override;
  RuleEnforcer(const RuleEnforcer&) = delete;
  RuleEnforcer& operator=(const RuleEnforcer&) = delete;

  // Reloads the rules from the store; on a store error logs "Failed to
  // refresh rules" and keeps the previous list.
  void refresh();
  // Starts the reload task (refresh every 30 s).
  void Start();
  void Stop();

  // Installs the hit counter the engine reaches through HitCounter (once,
  // during assembly).
  void SetHitCounter(std::shared_ptr<RuleHitRecorder> counter);

  std::optional<RuleResult> Evaluate(const TrafficKey& key) override;
  RuleHitRecorder* HitCounter() override;

  // The rules that apply now, in evaluation order.
  std::vector<CompiledRule> Rules() const;

 private:
  storage::RuleStorer& store_;
  logging::Logger logger_;
  base::Clock& clock_;
  struct Table {
    std::vector<CompiledRule> rules;
    bool anyPrefix = false;
  };
  std::atomic<std::shared_ptr<const Table>> table_;
  // Installed once during assembly; the engine keeps the raw pointer only
  // for the call it makes, while the enforcer owns the counter.
  std::atomic<std::shared_ptr<RuleHitRecorder>> hitCounter_;
  std::jthread task_;
};

}  // namespace torvane::detection
