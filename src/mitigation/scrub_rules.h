// Turns an attack into the FlowSpec scrub rules that should be active for
// its target: one rule per vector whose type can be filtered, then source
// blocks for its top sources within the per-target budget.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "log/logger.h"
#include "mitigation/whitelist.h"
#include "models/attack.h"
#include "models/mitigation.h"

namespace torvane::mitigation {

struct VectorRuleMapping {
  std::string Protocol;  // a FlowSpec protocol name, or empty
  int64_t SrcPort = 0;
  std::string Action;  // "discard" or "rate-limit"
};

// The mapping of a vector type; nullopt for a type that gives no rule.
std::optional<VectorRuleMapping> VectorRuleMappingFor(std::string_view vectorType);
// The short name of a vector type in rule names; "UNK" when it has none.
std::string VectorAbbreviation(std::string_view vectorType);

// At most this many source blocks come from one call.
inline constexpr int64_t kMaxSourceBlocksPerCall = 20;

class ScrubRuleGenerator {
 public:
  // The settings are copied; UpdateConfig replaces them. The whitelist may
  // be null.
  ScrubRuleGenerator(const config::ScrubbingConfig& cfg, const WhitelistMatcher* whitelist, logging::Logger logger,
                     base::Clock& clock = base::SystemClock::Instance());

  std::vector<models::ScrubRule> GenerateRules(const models::Attack& attack) const;

  // Replaces the settings the next call reads.
  void UpdateConfig(const config::ScrubbingConfig& cfg);

 private:
  std::atomic<std::shared_ptr<const config::ScrubbingConfig>> cfg_;
  const WhitelistMatcher* whitelist_;
  logging::Logger logger_;
  base::Clock& clock_;
};

}  // namespace torvane::mitigation
