#include "config/restart.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/schema.h"

namespace torvane::config {
namespace {

using schema::Kind;

struct Key {
  std::string_view section, key;
};

// The settings that take effect without a restart, and who takes them on.
// Every other setting is read when its component is built at start.
constexpr std::array kImmediate = {
    // The console's setup gate reads it at every request.
    Key{"", "setup_complete"},
    // Shown by the console and sent in status records, read at each use.
    Key{"edge", "datacenter"},
    Key{"edge", "latitude"},
    Key{"edge", "longitude"},
    // The update manager reads these at each check.
    Key{"update", "max_concurrent"},
    Key{"update", "allow_downgrade"},
    // Handed to the running collector.
    Key{"ipfix", "fallback_record_size"},
    Key{"ipfix", "fallback_template_id"},
    Key{"ipfix", "fallback_domain_id"},
    Key{"ipfix", "sampling_rate"},
    // Handed to the running detection engine, which rebuilds its fast path;
    // auto_mitigate is also read for each attack.
    Key{"detection", "aggregation_window"},
    Key{"detection", "baseline_alpha"},
    Key{"detection", "early_detect_min_samples"},
    Key{"detection", "packet_rate_z"},
    Key{"detection", "min_packet_rate"},
    Key{"detection", "min_duration"},
    Key{"detection", "auto_mitigate"},
    Key{"detection", "fast_detect_enabled"},
    Key{"detection", "fast_detect_multiplier"},
    Key{"detection", "fast_detect_absolute_pps"},
    // Handed to the running webhook manager.
    Key{"webhooks", "max_retries"},
    Key{"webhooks", "signature_header"},
    // The per-address history recorder reads its section at each use.
    Key{"ip_history", "top_n_per_minute"},
    Key{"ip_history", "retention_1m_hours"},
    Key{"ip_history", "retention_5m_days"},
    Key{"ip_history", "retention_1h_days"},
    Key{"ip_history", "retention_1d_days"},
    // No component copies it at start.
    Key{"network", "direction_mode"},
    // Handed to the running scrubbing engine and rule generator.
    Key{"scrubbing", "default_ttl_min"},
    Key{"scrubbing", "max_rules_per_dest"},
    Key{"scrubbing", "refresh_interval"},
    Key{"scrubbing", "stale_after_sec"},
    Key{"scrubbing", "rate_limit_bps"},
};

bool immediate(const schema::Field& f) {
  return std::any_of(kImmediate.begin(), kImmediate.end(),
                     [&](const Key& k) { return k.section == f.section && k.key == f.key; });
}

}  // namespace

std::vector<std::string> RestartSettings(const Config& before, const Config& after) {
  std::vector<std::string> out;
  for (const auto& f : schema::Fields()) {
    if (immediate(f) || schema::SameValue(f, before, after)) continue;
    out.push_back(f.section.empty() ? std::string(f.key) : std::string(f.section) + "." + std::string(f.key));
  }
  return out;
}

}  // namespace torvane::config
