// Operators' traffic rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using RuleAction = std::string;
inline constexpr char RuleActionBlock[] = "block";
inline constexpr char RuleActionAllow[] = "allow";
inline constexpr char RuleActionRateLimit[] = "rate-limit";
// Every action a rule may carry: detection acts on block and allow and
// counts rate-limit as a plain match.
inline constexpr std::string_view RuleActions[] = {RuleActionBlock, RuleActionAllow, RuleActionRateLimit};

using RuleDirection = std::string;
inline constexpr char RuleDirectionInbound[] = "inbound";
inline constexpr char RuleDirectionOutbound[] = "outbound";
inline constexpr char RuleDirectionBoth[] = "both";
inline constexpr std::string_view RuleDirections[] = {RuleDirectionInbound, RuleDirectionOutbound, RuleDirectionBoth};

struct Rule {
  std::string ID;
  std::string Name;
  RuleAction Action;
  std::string SourceIP;
  std::string SourceCIDR;
  std::string DestIP;
  std::string DestCIDR;
  std::string Protocol;
  int64_t DestPort = 0;
  RuleDirection Direction;
  uint64_t ThresholdPPS = 0;  // 0: none
  uint64_t ThresholdBPS = 0;  // 0: none
  int64_t Priority = 0;       // higher wins
  bool Enabled = false;
  std::optional<base::Time> ExpiresAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  int64_t TotalMatches = 0;
  uint64_t TotalPackets = 0;
  uint64_t TotalOctets = 0;
  std::optional<base::Time> LastMatchAt;

  // ExpiresAt is set and now is strictly after it.
  bool IsExpired(base::Time now) const;

  base::Json ToJson() const;
  static Rule FromJson(const base::Json& j);
  friend bool operator==(const Rule&, const Rule&) = default;
};

void to_json(base::Json& j, const Rule& v);
void from_json(const base::Json& j, Rule& v);

}  // namespace torvane::models
