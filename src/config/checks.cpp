/*
 * Tests a configuration record and returns one message for each broken rule instead of throwing.
 * One pass over the schema's fields checks integers against their limits and certain texts against
 * a fixed table, so messages follow the schema's order. The rules that tie settings together come
 * last, and only for a completed setup.
 */
#include "config/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "config/schema.h"

namespace torvane::config {
namespace {

struct Choice {
  std::string_view section;
  std::string_view key;
  std::vector<std::string_view> values;
};

// The settings whose value is one of a few texts.
const std::vector<Choice>& choices() {
  // Built once, on first use. An empty section marks a top-level key, as in the schema, so "mode"
  // is matched by the same comparison.
  static const std::vector<Choice> kChoices = {
      {"", "mode", {"standalone", "sensor", "controller"}},
      {"logging", "level", {"debug", "info", "warn", "error"}},
      {"logging", "format", {"json", "console"}},
      {"network", "direction_mode", {"both", "inbound", "outbound"}},
      {"network", "auto_protect_mode", {"null-route", "flowspec", "none"}},
      {"signatures", "ai_provider", {"claude", "gemini"}},
  };
  return kChoices;
}

std::string nameOf(const schema::Field& f) {
  return f.section.empty() ? std::string(f.key) : fmt::format("{}.{}", f.section, f.key);
}

std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (auto v : values) out += (out.empty() ? "" : ", ") + std::string(v);
  return out;
}

}  // namespace

std::vector<std::string> SettingErrors(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& f : schema::Fields()) {
    if (f.kind == schema::Kind::Int) {
      // A field with both limits at the int64 extremes counts as unbounded. Both ends are allowed:
      // with 1 and 10, the values 1 and 10 pass while 0 and 11 are reported.
      const bool ranged = f.min != std::numeric_limits<int64_t>::min() || f.max != std::numeric_limits<int64_t>::max();
      const int64_t v = f.Get<int64_t>(cfg);
      if (ranged && (v < f.min || v > f.max)) {
        out.push_back(fmt::format("{} must be between {} and {}", nameOf(f), f.min, f.max));
      }
      continue;
    }
    if (f.kind != schema::Kind::String) continue;
    for (const auto& choice : choices()) {
      if (choice.section != f.section || choice.key != f.key) continue;
      const std::string& v = f.Get<std::string>(cfg);
      // The match is exact: "Info" or an empty text is refused for logging.level.
      if (std::find(choice.values.begin(), choice.values.end(), v) == choice.values.end()) {
        out.push_back(fmt::format("{} must be one of {}", nameOf(f), joined(choice.values)));
      }
    }
  }
  if (cfg.SetupComplete) {
    for (auto& e : SetupRuleErrors(cfg)) out.push_back(std::move(e));
  }
  return out;
}

// Does not look at SetupComplete, so the caller decides when these rules apply. The built-in
// defaults pass all three.
std::vector<std::string> SetupRuleErrors(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.Redis.Enabled && cfg.Redis.Host.empty()) out.push_back("redis.host is required when redis is enabled");
  if (cfg.Detection.Enabled && !cfg.IPFIX.Enabled) out.push_back("detection.enabled requires ipfix.enabled");
  if (cfg.Edge.Name.empty()) out.push_back("edge.name is required");
  return out;
}

}  // namespace torvane::config
