#include "web/config_editor.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/error.h"
#include "base/strconv.h"
#include "base/text.h"
#include "config/check.h"
#include "config/masking.h"
#include "config/schema.h"
#include "config/save_path.h"
#include "models/user.h"
#include "web/config_editor_pages.h"
#include "web/format.h"

namespace torvane::web {
namespace {

using config::schema::Kind;
using R = FieldReading;
using C = FieldCondition;

constexpr EditorField kFields[] = {
    {"edge_name", "edge", "name", R::Text, C::NotEmpty},
    {"edge_region", "edge", "region", R::Text, C::NotEmpty},
    {"edge_datacenter", "edge", "datacenter", R::Text, C::NotEmpty},
    {"edge_latitude", "edge", "latitude", R::Number, C::Reads},
    {"edge_longitude", "edge", "longitude", R::Number, C::Reads},
    {"edge_public_addr", "edge", "public_addr", R::Text, C::NotEmpty},
    {"redis_host", "redis", "host", R::Text, C::NotEmpty},
    {"redis_port", "redis", "port", R::Integer, C::Reads},
    {"redis_password", "redis", "password", R::Secret, C::NotEmpty},
    {"redis_db", "redis", "db", R::Integer, C::Reads},
    {"api_port", "api", "port", R::Integer, C::Reads},
    {"log_level", "logging", "level", R::Text, C::NotEmpty},
    {"log_format", "logging", "format", R::Text, C::NotEmpty},
    {"detection_z_threshold", "detection", "packet_rate_z", R::Number, C::Positive},
    {"detection_min_pps", "detection", "min_packet_rate", R::Integer, C::NonNegative},
    {"detection_window", "detection", "aggregation_window", R::Integer, C::Positive},
    {"detection_min_duration", "detection", "min_duration", R::Integer, C::NonNegative},
    {"detection_fast_multiplier", "detection", "fast_detect_multiplier", R::Number, C::Positive},
    {"detection_fast_pps", "detection", "fast_detect_absolute_pps", R::Integer, C::NonNegative},
    {"detection_auto_mitigate", "detection", "auto_mitigate", R::Checkbox, C::Always},
    {"detection_fast_detect", "detection", "fast_detect_enabled", R::Checkbox, C::Always},
    {"detection_early_detect_min_samples", "detection", "early_detect_min_samples", R::Integer, C::Positive},
    {"ipfix_listen_addr", "ipfix", "listen_addr", R::Text, C::NotEmpty},
    {"ipfix_sampling_rate", "ipfix", "sampling_rate", R::Integer, C::Positive},
    {"ipfix_our_interfaces", "ipfix", "our_interfaces", R::Uint32List, C::AnyItem},
    {"bgp_enabled", "bgp", "enabled", R::Checkbox, C::Always},
    {"bgp_local_asn", "bgp", "local_asn", R::Integer, C::Positive},
    {"bgp_router_id", "bgp", "router_id", R::Text, C::NotEmpty},
    {"bgp_neighbors", "bgp", "neighbors", R::List, C::Always},
    {"bgp_hold_time", "bgp", "hold_time", R::Integer, C::AtLeast3},
    {"bgp_listen_port", "bgp", "listen_port", R::Integer, C::Reads},
    {"peer_enabled", "peer", "enabled", R::Checkbox, C::Always},
    {"peer_listen_port", "peer", "listen_port", R::Integer, C::Reads},
    {"peer_peers", "peer", "peers", R::List, C::Always},
    {"peer_shared_key", "peer", "shared_key", R::Secret, C::NotEmpty},
    {"database_path", "database", "path", R::Text, C::NotEmpty, true, "Database path"},
    {"webhooks_enabled", "webhooks", "enabled", R::Checkbox, C::Always},
    {"webhooks_max_retries", "webhooks", "max_retries", R::Integer, C::Reads},
    {"webhooks_signature_header", "webhooks", "signature_header", R::Text, C::NotEmpty},
    {"iphistory_enabled", "ip_history", "enabled", R::Checkbox, C::Always},
    {"iphistory_top_n", "ip_history", "top_n_per_minute", R::Integer, C::Reads},
    {"iphistory_retention_1m", "ip_history", "retention_1m_hours", R::Integer, C::Reads},
    {"iphistory_retention_5m", "ip_history", "retention_5m_days", R::Integer, C::Reads},
    {"iphistory_retention_1h", "ip_history", "retention_1h_days", R::Integer, C::Reads},
    {"iphistory_retention_1d", "ip_history", "retention_1d_days", R::Integer, C::Reads},
    {"update_enabled", "update", "enabled", R::Checkbox, C::Always},
    {"update_check_interval", "update", "check_interval", R::Integer, C::Reads},
    {"update_max_concurrent", "update", "max_concurrent", R::Integer, C::Reads},
    {"update_staging_dir", "update", "staging_dir", R::Text, C::NotEmpty, true, "Update staging directory"},
    {"update_binary_path", "update", "binary_path", R::Text, C::NotEmpty, true, "Update binary path"},
    {"update_service_name", "update", "service_name", R::Text, C::NotEmpty, true, "Update service name"},
    {"update_allow_downgrade", "update", "allow_downgrade", R::Checkbox, C::Always, true, "Allow downgrade"},
    {"mode", "", "mode", R::Text, C::NotEmpty},
    {"scrubbing_enabled", "scrubbing", "enabled", R::Checkbox, C::Always},
    {"scrubbing_default_ttl_min", "scrubbing", "default_ttl_min", R::Integer, C::Reads},
    {"scrubbing_max_rules_per_dest", "scrubbing", "max_rules_per_dest", R::Integer, C::Reads},
    {"scrubbing_refresh_interval", "scrubbing", "refresh_interval", R::Integer, C::Reads},
    {"scrubbing_stale_after_sec", "scrubbing", "stale_after_sec", R::Integer, C::Reads},
    {"scrubbing_rate_limit_bps", "scrubbing", "rate_limit_bps", R::Unsigned, C::Reads},
    {"network_direction_mode", "network", "direction_mode", R::Text, C::NotEmpty},
    {"network_auto_protect_mode", "network", "auto_protect_mode", R::Text, C::NotEmpty},
    {"network_prefixes", "network", "prefixes", R::List, C::Always},
    {"mesh_enabled", "mesh", "enabled", R::Checkbox, C::Always},
    {"mesh_bind_addr", "mesh", "bind_addr", R::Text, C::NotEmpty},
    {"mesh_bind_port", "mesh", "bind_port", R::Integer, C::Reads},
    {"mesh_seed_nodes", "mesh", "seed_nodes", R::List, C::Always},
    {"mesh_encryption_key", "mesh", "encryption_key", R::Secret, C::NotEmpty},
    {"signatures_enabled", "signatures", "enabled", R::Checkbox, C::Always},
    {"signatures_ai_enabled", "signatures", "ai_enabled", R::Checkbox, C::Always},
    {"signatures_ai_provider", "signatures", "ai_provider", R::Text, C::NotEmpty},
    {"signatures_ai_api_key", "signatures", "ai_api_key", R::Secret, C::NotEmpty},
    {"signatures_ai_model", "signatures", "ai_model", R::Text, C::NotEmpty},
    {"signatures_ai_interval", "signatures", "ai_interval", R::Integer, C::Reads},
    {"signatures_profile_ttl_days", "signatures", "profile_ttl_days", R::Integer, C::Reads},
};
static_assert(std::size(kFields) == 74);

const config::schema::Field& schemaField(std::string_view section, std::string_view key) {
  for (const auto& f : config::schema::Fields())
    if (f.section == section && f.key == key) return f;
  throw base::Error(fmt::format("no configuration key {}.{}", section, key));
}

// A posted value as read, before its condition: a number of either sign
// (integers are kept exactly), a text, a switch or a list.
struct Posted {
  enum class Type { None, Int, Uint, Real, Text, Bool, Texts, Uints } type = Type::None;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string text;
  std::vector<std::string> texts;
  std::vector<uint32_t> uints;
};

Posted readPosted(const EditorField& row, const FormValues& form) {
  Posted p;
  const auto value = form.Get(row.form);
  switch (row.reading) {
    case R::Text:
    case R::Secret:
      if (auto t = row.reading == R::Text ? ReadText(value) : ReadSecret(value))
        p.type = Posted::Type::Text, p.text = *t;
      break;
    case R::Checkbox:
      p.type = Posted::Type::Bool, p.b = ReadCheckbox(value);
      break;
    case R::Integer:
      if (auto v = ReadInteger(value)) p.type = Posted::Type::Int, p.i = *v;
      break;
    case R::Unsigned:
      if (auto v = ReadUnsigned(value)) p.type = Posted::Type::Uint, p.u = *v;
      break;
    case R::Number:
      if (auto v = ReadNumber(value)) p.type = Posted::Type::Real, p.d = *v;
      break;
    case R::List:
      p.type = Posted::Type::Texts, p.texts = ReadList(value);
      break;
    case R::Uint32List:
      p.type = Posted::Type::Uints, p.uints = ReadUint32List(value);
      break;
  }
  return p;
}

bool meetsCondition(const EditorField& row, const Posted& p) {
  if (p.type == Posted::Type::None) return false;
  const double n = p.type == Posted::Type::Int ? static_cast<double>(p.i) : p.type == Posted::Type::Real ? p.d : 0;
  switch (row.condition) {
    case C::Always:
    case C::Reads:
    case C::NotEmpty:
      return true;  // the readers already left out empty texts
    case C::Positive:
      return n > 0;
    case C::NonNegative:
      return n >= 0;
    case C::AtLeast3:
      return n >= 3;
    case C::AnyItem:
      return !p.uints.empty();
  }
  return false;
}

template <class T>
bool fitsUnsigned(const Posted& p) {
  if (p.type == Posted::Type::Int) return p.i >= 0 && static_cast<uint64_t>(p.i) <= std::numeric_limits<T>::max();
  if (p.type == Posted::Type::Uint) return p.u <= std::numeric_limits<T>::max();
  return false;
}

uint64_t unsignedOf(const Posted& p) { return p.type == Posted::Type::Int ? static_cast<uint64_t>(p.i) : p.u; }

// Sets the field from the posted value; false when the value does not fit
// the setting (it is then left as it is).
bool assign(const config::schema::Field& f, const Posted& p, config::Config& cfg) {
  switch (f.kind) {
    case Kind::Bool:
      f.Get<bool>(cfg) = p.b;
      return true;
    case Kind::Int:
      if (p.type == Posted::Type::Int) return f.Get<int64_t>(cfg) = p.i, true;
      if (p.type == Posted::Type::Uint && p.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return f.Get<int64_t>(cfg) = static_cast<int64_t>(p.u), true;
      return false;
    case Kind::U16:
      if (!fitsUnsigned<uint16_t>(p)) return false;
      f.Get<uint16_t>(cfg) = static_cast<uint16_t>(unsignedOf(p));
      return true;
    case Kind::U32:
      if (!fitsUnsigned<uint32_t>(p)) return false;
      f.Get<uint32_t>(cfg) = static_cast<uint32_t>(unsignedOf(p));
      return true;
    case Kind::U64:
      if (!fitsUnsigned<uint64_t>(p)) return false;
      f.Get<uint64_t>(cfg) = unsignedOf(p);
      return true;
    case Kind::Float:
      f.Get<double>(cfg) = p.d;
      return true;
    case Kind::String:
      f.Get<std::string>(cfg) = p.text;
      return true;
    case Kind::Strings:
      f.Get<std::vector<std::string>>(cfg) = p.texts;
      return true;
    case Kind::U32s:
      f.Get<std::vector<uint32_t>>(cfg) = p.uints;
      return true;
  }
  return false;
}

void checkPort(const FormValues& form, std::string_view field, std::string_view label, std::vector<std::string>& out) {
  auto v = form.Get(field);
  if (!v || v->empty()) return;
  auto n = ReadInteger(v);
  if (!n || *n < 1 || *n > 65535) out.push_back(fmt::format("{} must be between 1 and 65535", label));
}

void checkNonNegative(const FormValues& form, std::string_view field, std::string_view label,
                      std::vector<std::string>& out) {
  auto v = form.Get(field);
  if (!v || v->empty()) return;
  auto n = ReadInteger(v);
  if (!n || *n < 0) out.push_back(fmt::format("{} must be a positive integer", label));
}

std::string joinNumbers(const std::vector<uint32_t>& items) {
  std::string out;
  for (uint32_t v : items) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

base::Json options(std::initializer_list<const char*> choices, const std::string& current) {
  base::Json out = base::Json::array();
  bool found = false;
  for (const char* c : choices) {
    found = found || current == c;
    out.push_back({{"value", c}, {"selected", current == c}});
  }
  // A value outside the list is still shown, so that posting the page
  // unchanged keeps it.
  if (!found && !current.empty()) out.push_back({{"value", current}, {"selected", true}});
  return out;
}

}  // namespace

std::span<const EditorField> EditorFields() { return kFields; }

std::vector<std::string> validateConfig(const FormValues& form) {
  std::vector<std::string> out;
  if (auto name = form.Get("edge_name"); !name || name->empty()) out.push_back("Edge name is required");
  checkPort(form, "api_port", "API port", out);
  checkPort(form, "redis_port", "Redis port", out);
  checkPort(form, "peer_listen_port", "Peer listen port", out);
  checkNonNegative(form, "detection_min_pps", "Min packet rate", out);
  checkNonNegative(form, "detection_window", "Aggregation window", out);
  return out;
}

namespace {

// Whether validateConfig already names the row's posted value.
bool checkedBefore(const EditorField& row, const FormValues& form) {
  if (row.form == "api_port" || row.form == "redis_port" || row.form == "peer_listen_port") return true;
  if (row.form == "detection_min_pps" || row.form == "detection_window") {
    auto n = ReadInteger(form.Get(row.form));
    return !n || *n < 0;
  }
  return false;
}

const char* conditionText(const EditorField& row) {
  switch (row.condition) {
    case C::Positive:
      return "a number above 0";
    case C::NonNegative:
      return "a number of 0 or more";
    case C::AtLeast3:
      return "a number of 3 or more";
    case C::AnyItem:
      return "a list of interface numbers";
    default:
      return "a number the setting can hold";  // it does not read
  }
}

}  // namespace

std::vector<std::string> refusedValues(const FormValues& form, const config::Config& running) {
  std::vector<std::string> out;
  const base::Json shown = ConfigFormView(config::Masked(running))["Fields"];
  for (const auto& row : kFields) {
    if (row.fileOnly || row.reading == R::Text || row.reading == R::Secret || row.reading == R::Checkbox ||
        row.reading == R::List)
      continue;
    auto raw = ReadText(form.Get(row.form));
    if (!raw || checkedBefore(row, form)) continue;
    // The value the page showed, posted back: a stored value the form
    // cannot show as it is (a hold time of 0 shown as 90) stays.
    if (auto it = shown.find(std::string(row.form)); it != shown.end() && it->is_string() && *it == *raw) continue;
    const Posted p = readPosted(row, form);
    config::Config probe = running;
    const bool meets = meetsCondition(row, p);
    if (meets && assign(schemaField(row.section, row.key), p, probe)) continue;
    out.push_back(fmt::format("{}.{}: \"{}\" is not {}", row.section, row.key, *raw,
                              meets ? "a number the setting can hold" : conditionText(row)));
  }
  return out;
}

std::vector<std::string> fileOnlyChanges(const FormValues& form, const config::Config& running) {
  std::vector<std::string> out;
  for (const auto& row : kFields) {
    if (!row.fileOnly) continue;
    bool changed = false;
    if (row.reading == R::Checkbox) {
      // The page posts the running value back in a hidden field; a form
      // without it asks for "off" as any checkbox does.
      changed = ReadCheckbox(form.Get(row.form)) != schemaField(row.section, row.key).Get<bool>(running);
    } else {
      auto posted = ReadText(form.Get(row.form));
      changed = posted && *posted != schemaField(row.section, row.key).Get<std::string>(running);
    }
    if (changed) out.push_back(fmt::format("{} can only be changed in the configuration file", row.label));
  }
  return out;
}

void ApplyEditorForm(const FormValues& form, config::Config& cfg, config::FileKeys& keys) {
  const std::string redisPassword = cfg.Redis.Password;
  for (const auto& row : kFields) {
    if (row.fileOnly) continue;
    const Posted p = readPosted(row, form);
    if (!meetsCondition(row, p)) continue;
    if (!assign(schemaField(row.section, row.key), p, cfg)) continue;
    keys.Set(row.section, row.key);
  }
  // A new password must never be written back in the old one's encrypted
  // form.
  if (cfg.Redis.Password != redisPassword) cfg.Redis.EncryptedPassword.clear();
}

base::Json ConfigFormView(const config::Config& c) {
  base::Json fields = base::Json::object();
  base::Json checked = base::Json::object();
  for (const auto& row : kFields) {
    const auto& f = schemaField(row.section, row.key);
    switch (f.kind) {
      case Kind::Bool:
        checked[std::string(row.form)] = f.Get<bool>(c);
        break;
      case Kind::Int:
        fields[std::string(row.form)] = std::to_string(f.Get<int64_t>(c));
        break;
      case Kind::U16:
        fields[std::string(row.form)] = std::to_string(f.Get<uint16_t>(c));
        break;
      case Kind::U32:
        fields[std::string(row.form)] = std::to_string(f.Get<uint32_t>(c));
        break;
      case Kind::U64:
        fields[std::string(row.form)] = std::to_string(f.Get<uint64_t>(c));
        break;
      case Kind::Float:
        fields[std::string(row.form)] = base::ShortestText(f.Get<double>(c));
        break;
      case Kind::String:
        fields[std::string(row.form)] = f.Get<std::string>(c);
        break;
      case Kind::Strings:
        fields[std::string(row.form)] = base::Join(f.Get<std::vector<std::string>>(c), ", ");
        break;
      case Kind::U32s:
        fields[std::string(row.form)] = joinNumbers(f.Get<std::vector<uint32_t>>(c));
        break;
    }
  }
  // Shown forms that differ from the plain value. Numbers never do: a
  // number is shown as the file holds it (its shortest exact form), so the
  // page posted back unchanged moves no threshold.
  fields["bgp_hold_time"] = std::to_string(c.BGP.HoldTime == 0 ? 90 : c.BGP.HoldTime);
  fields["ipfix_sampling_rate"] = std::to_string(c.IPFIX.SamplingRate == 0 ? 1 : c.IPFIX.SamplingRate);
  fields["peer_peers"] = base::Join(c.Peer.Peers, ",");

  base::Json opts = base::Json::object();
  opts["mode"] = options({"standalone", "sensor", "controller"}, c.Mode);
  opts["network_direction_mode"] = options({"both", "inbound", "outbound"}, c.Network.DirectionMode);
  opts["network_auto_protect_mode"] = options({"null-route", "flowspec", "none"}, c.Network.AutoProtectMode);
  opts["signatures_ai_provider"] = options({"claude", "gemini"}, c.Signatures.AIProvider);
  opts["log_level"] = options({"debug", "info", "warn", "error"}, c.Logging.Level);
  opts["log_format"] = options({"json", "console"}, c.Logging.Format);

  return base::Json{{"Fields", std::move(fields)}, {"Checked", std::move(checked)}, {"Options", std::move(opts)}};
}

// ---- the configuration editor's page and save ----------------------------------

namespace {

base::Json configPage(const config::Config& running, const std::vector<std::string>& errors) {
  return base::Json{{"Page", "config"},
                    {"Form", ConfigFormView(config::Masked(running))},
                    {"RestartRequired", false},
                    {"HasValidationErrors", !errors.empty()},
                    {"ValidationErrors", errors}};
}

}  // namespace

void ConfigEditorPages::Config(http::Context& c) const {
  base::Json data = configPage(*core_.configSource().Current(), {});
  // Shown from what was saved, not from the address, until the node has
  // restarted.
  data["RestartRequired"] = !configFile_->PendingRestart().empty();
  core_.render(c, "config.html", std::move(data));
}

void ConfigEditorPages::SaveConfig(http::Context& c) const {
  // Saving the configuration is the admin's alone; an operator passes the
  // role gate of the other forms but not this one.
  const SessionUser* user = PageCore::sessionUser(c);
  if (user == nullptr || user->Role != models::UserRoleAdmin) {
    c.Redirect(302, "/ui/config?error=Permission+denied");
    return;
  }
  if (!configFile_->HasPath()) {
    c.Redirect(302, "/ui/config?error=No+config+file+path");
    return;
  }
  const FormValues form = FormValues::FromRequest(c);
  const config::Snapshot running = core_.configSource().Current();
  std::vector<std::string> messages = validateConfig(form);
  for (auto& m : refusedValues(form, *running)) messages.push_back(std::move(m));
  for (auto& m : fileOnlyChanges(form, *running)) messages.push_back(std::move(m));
  if (!messages.empty()) {
    core_.render(c, "config.html", configPage(*running, messages));
    return;
  }

  bool restart = false;
  try {
    restart = !configFile_
                   ->Save(
                       [&](config::Config& next, config::FileKeys& keys) {
                         const config::Config before = next;
                         ApplyEditorForm(form, next, keys);
                         // The URL fields post their masked form back unless the operator
                         // typed the address in anew.
                         std::vector<std::string> problems =
                             config::UnmaskURLs(next, before, config::SettingName::FileKey);
                         // The secret fields post the mask unless the operator typed one in.
                         config::KeptSecrets kept;
                         kept.redisPassword = !ReadSecret(form.Get("redis_password"));
                         kept.aiAPIKey = !ReadSecret(form.Get("signatures_ai_api_key"));
                         for (auto& p : config::MovedSecretProblems(before, next, kept))
                           problems.push_back(std::move(p));
                         if (!problems.empty()) throw config::SaveError::Invalid(std::move(problems));
                       },
                       config::SavePath::Missing::Refuse)
                   .empty();
  } catch (const config::SaveError& e) {
    using Stage = config::SaveError::Stage;
    switch (e.stage()) {
      case Stage::NoPath:
        return c.Redirect(302, "/ui/config?error=No+config+file+path");
      case Stage::Read:
        core_.logger().Error("Failed to read config file", {logging::Err(e)});
        return c.Redirect(302, "/ui/config?error=Failed+to+read+config");
      case Stage::Missing:
        core_.logger().Error("Failed to read config file", {logging::Err(e)});
        return c.Redirect(302, "/ui/config?error=" + QueryEscape(std::string("Nothing was saved: ") + e.what()));
      case Stage::Invalid:
        return core_.render(c, "config.html", configPage(*core_.configSource().Current(), e.Problems()));
      case Stage::Marshal:
        core_.logger().Error("Failed to marshal config", {logging::Err(e)});
        return c.Redirect(302, "/ui/config?error=Failed+to+save");
      case Stage::Write:
        core_.logger().Error("Failed to write config", {logging::Err(e)});
        return c.Redirect(302, "/ui/config?error=Failed+to+write+file");
    }
    throw;
  }
  core_.logger().Info("Configuration saved via web UI");
  c.Redirect(302, restart ? "/ui/config?success=Configuration+saved&restart=required"
                          : "/ui/config?success=Configuration+saved");
}

void ConfigEditorPages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Page, "/config", &ConfigEditorPages::Config},
                        {RouteKind::Form, "/config", &ConfigEditorPages::SaveConfig},
                    });
}

}  // namespace torvane::web
