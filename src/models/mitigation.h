// Mitigations and FlowSpec scrub rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "models/attack.h"

namespace torvane::models {

using MitigationType = std::string;
inline constexpr char MitigationTypeNullRoute[] = "null-route";
inline constexpr char MitigationTypeFilter[] = "filter";
inline constexpr char MitigationTypeScrub[] = "scrub";

using MitigationStatus = std::string;
inline constexpr char MitigationStatusActive[] = "active";
inline constexpr char MitigationStatusRemoved[] = "removed";
inline constexpr char MitigationStatusFailed[] = "failed";

// Attempts of a failed mitigation below which it is retried.
inline constexpr int64_t kMitigationMaxRetries = 3;

struct MitigationSummary {
  std::string ID;
  std::string TargetIP;
  MitigationType Type;
  MitigationStatus Status;
  base::Time CreatedAt;
  std::optional<base::Time> ExpiresAt;
  std::string CreatedBy;
  std::string EdgeName;

  base::Json ToJson() const;
  static MitigationSummary FromJson(const base::Json& j);
  friend bool operator==(const MitigationSummary&, const MitigationSummary&) = default;
};

struct MitigationAction {
  std::string ID;
  std::string AttackID;
  std::string TargetIP;
  std::string TargetCIDR;
  MitigationType Type;
  MitigationStatus Status;
  std::string SourceIP;
  std::string SourceCIDR;
  std::string Protocol;
  int64_t DestPort = 0;
  std::string RouterRuleID;
  std::string RouterConfig;
  std::string EdgeName;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> RemovedAt;
  std::string CreatedBy;
  std::string RemovalReason;
  std::string LastError;
  int64_t RetryCount = 0;
  // The sources a filter blocks, in the order they were announced. Stored
  // so that a restart can announce the filter again; not part of the JSON
  // form.
  std::vector<std::string> SourceIPs;
  // Ordered as a global block: the peer links offer it to every edge that
  // has not taken it, also after a restart. Not part of the JSON form.
  bool Global = false;

  // Status is "active".
  bool IsActive() const;
  // ExpiresAt is set and now is strictly after it.
  bool IsExpired(base::Time now) const;
  // Status is "failed" and fewer than three retries were made.
  bool ShouldRetry() const;
  MitigationSummary ToSummary() const;

  base::Json ToJson() const;
  static MitigationAction FromJson(const base::Json& j);
  friend bool operator==(const MitigationAction&, const MitigationAction&) = default;
};

inline constexpr char ScrubActionDiscard[] = "discard";
inline constexpr char ScrubActionRateLimit[] = "rate-limit";
inline constexpr char ScrubStatusActive[] = "active";
inline constexpr char ScrubStatusRemoved[] = "removed";

struct ScrubRule {
  std::string ID;
  std::string AttackID;
  std::string TargetIP;
  AttackType VectorType;  // an attack type or "source_block"
  std::string Protocol;
  int64_t SourcePort = 0;
  std::string SourceIP;
  std::string Action;  // "discard" or "rate-limit"
  uint64_t RateLimitBps = 0;
  uint64_t RateLimitPps = 0;
  std::string RuleName;
  std::string PathUUID;
  std::string Status;  // "active" or "removed"
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time ExpiresAt;
  base::Time RefreshedAt;

  base::Json ToJson() const;
  static ScrubRule FromJson(const base::Json& j);
  friend bool operator==(const ScrubRule&, const ScrubRule&) = default;
};

void to_json(base::Json& j, const MitigationSummary& v);
void from_json(const base::Json& j, MitigationSummary& v);
void to_json(base::Json& j, const MitigationAction& v);
void from_json(const base::Json& j, MitigationAction& v);
void to_json(base::Json& j, const ScrubRule& v);
void from_json(const base::Json& j, ScrubRule& v);

}  // namespace torvane::models
