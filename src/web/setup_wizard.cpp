#include "web/setup_wizard.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "config/check.h"
#include "config/save_path.h"
#include "records/checks.h"
#include "storage/interfaces.h"
#include "web/auth_pages.h"
#include "web/login_throttle.h"
#include "web/setup_pages.h"

namespace torvane::web {
namespace {

std::string textOrEmpty(const FormValues& form, std::string_view name) { return form.Get(name).value_or(""); }

}  // namespace

bool setupRequiredBy(const config::Config& cfg) {
  if (cfg.SetupComplete) return false;
  const std::string& name = cfg.Edge.Name;
  return name.empty() || name == "edge-1" || name == "edge-default";
}

void ApplySetupForm(const FormValues& form, config::Config& cfg) {
  cfg.Edge.Name = textOrEmpty(form, "edge_name");
  cfg.Edge.Region = textOrEmpty(form, "region");
  cfg.Edge.Datacenter = textOrEmpty(form, "datacenter");

  cfg.BGP.Enabled = ReadCheckbox(form.Get("bgp_enabled"));
  if (auto asn = ParseUint32Digits(textOrEmpty(form, "bgp_asn"))) cfg.BGP.LocalASN = *asn;
  cfg.BGP.RouterID = textOrEmpty(form, "bgp_router_id");
  if (auto neighbors = textOrEmpty(form, "bgp_neighbors"); !neighbors.empty()) {
    cfg.BGP.Neighbors = splitAndTrim(neighbors);
  }
  if (auto hold = ParseInt64Text(textOrEmpty(form, "bgp_hold_time")); hold && *hold > 0) cfg.BGP.HoldTime = *hold;

  cfg.IPFIX.Enabled = ReadCheckbox(form.Get("ipfix_enabled"));
  if (auto addr = textOrEmpty(form, "ipfix_listen_addr"); !addr.empty()) cfg.IPFIX.ListenAddr = addr;
  if (auto rate = ParseUint32Digits(textOrEmpty(form, "ipfix_sampling_rate")); rate && *rate != 0) {
    cfg.IPFIX.SamplingRate = *rate;
  }
  if (auto text = textOrEmpty(form, "ipfix_our_interfaces"); !text.empty()) {
    std::vector<uint32_t> kept;
    for (const auto& item : splitAndTrim(text)) {
      if (auto v = ParseUint32Digits(item)) kept.push_back(*v);
    }
    if (!kept.empty()) cfg.IPFIX.OurInterfaces = std::move(kept);
  }

  cfg.Detection.Enabled = ReadCheckbox(form.Get("detection_enabled"));
  cfg.Detection.AutoMitigate = ReadCheckbox(form.Get("auto_mitigate"));
}

std::vector<std::string> setupPrefixEntries(const FormValues& form) {
  std::vector<std::string> rows = form.All("network_prefixes[]");
  if (!rows.empty()) return rows;
  return splitAndTrim(textOrEmpty(form, "network_prefixes"));
}

models::NetworkPrefix setupNetworkPrefix(const std::string& entry, base::Time now) {
  models::NetworkPrefix p;
  p.ID = base::NewUUID();
  p.Prefix = entry;
  p.Name = entry;
  p.Description = "Added during setup";
  p.AutoProtect = true;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

void SetSetupKeys(config::FileKeys& keys, const config::Config& cfg) {
  keys.Set("", "setup_complete");
  for (const char* key : {"name", "region", "datacenter"}) keys.Set("edge", key);

  keys.Set("bgp", "enabled");
  if (cfg.BGP.LocalASN != 0) keys.Set("bgp", "local_asn");
  if (!cfg.BGP.RouterID.empty()) keys.Set("bgp", "router_id");
  if (!cfg.BGP.Neighbors.empty()) keys.Set("bgp", "neighbors");
  if (cfg.BGP.HoldTime > 0) keys.Set("bgp", "hold_time");

  keys.Set("ipfix", "enabled");
  if (!cfg.IPFIX.ListenAddr.empty()) keys.Set("ipfix", "listen_addr");
  if (cfg.IPFIX.SamplingRate != 0) keys.Set("ipfix", "sampling_rate");
  if (!cfg.IPFIX.OurInterfaces.empty()) keys.Set("ipfix", "our_interfaces");

  keys.Set("detection", "enabled");
  keys.Set("detection", "auto_mitigate");
}

std::vector<std::string> setupPrefixProblems(const FormValues& form) {
  std::vector<std::string> out;
  for (const auto& entry : setupPrefixEntries(form)) {
    if (entry.empty()) continue;
    if (auto e = records::NetworkPrefixEntryError(entry)) out.push_back(std::move(*e));
  }
  return out;
}

base::Json SetupFormView(const config::Config& cfg) {
  std::string interfaces;
  for (uint32_t v : cfg.IPFIX.OurInterfaces) interfaces += (interfaces.empty() ? "" : ", ") + std::to_string(v);
  return base::Json{
      {"edge_name", cfg.Edge.Name},
      {"region", cfg.Edge.Region},
      {"datacenter", cfg.Edge.Datacenter},
      {"bgp_enabled", cfg.BGP.Enabled},
      {"bgp_asn", cfg.BGP.LocalASN == 0 ? std::string() : std::to_string(cfg.BGP.LocalASN)},
      {"bgp_router_id", cfg.BGP.RouterID},
      {"bgp_neighbors", base::Join(cfg.BGP.Neighbors, ", ")},
      {"bgp_hold_time", std::to_string(cfg.BGP.HoldTime == 0 ? 90 : cfg.BGP.HoldTime)},
      {"ipfix_enabled", cfg.IPFIX.Enabled},
      {"ipfix_listen_addr", cfg.IPFIX.ListenAddr.empty() ? std::string(":2066") : cfg.IPFIX.ListenAddr},
      {"ipfix_sampling_rate", std::to_string(cfg.IPFIX.SamplingRate == 0 ? 1 : cfg.IPFIX.SamplingRate)},
      {"ipfix_our_interfaces", interfaces},
      {"detection_enabled", cfg.Detection.Enabled},
      {"auto_mitigate", cfg.Detection.AutoMitigate},
  };
}

base::Json SetupFormViewOf(const FormValues& form, const config::Config& cfg) {
  config::Config draft = cfg;
  ApplySetupForm(form, draft);
  base::Json view = SetupFormView(draft);
  for (const char* field : {"edge_name", "region", "datacenter", "bgp_asn", "bgp_router_id", "bgp_neighbors",
                            "bgp_hold_time", "ipfix_listen_addr", "ipfix_sampling_rate", "ipfix_our_interfaces"}) {
    if (auto posted = form.Get(field)) view[field] = *posted;
  }
  base::Json rows = base::Json::array();
  for (const auto& entry : setupPrefixEntries(form)) {
    if (!entry.empty()) rows.push_back(entry);
  }
  view["network_prefixes"] = std::move(rows);
  return view;
}

int SetupStepOfProblem(std::string_view problem) {
  static constexpr std::pair<std::string_view, int> kSections[] = {
      {"edge.", 1}, {"bgp.", 2}, {"ipfix.", 3}, {"detection.", 3}, {"network.", 4}};
  for (const auto& [prefix, step] : kSections) {
    if (problem.substr(0, prefix.size()) == prefix) return step;
  }
  return 6;
}

// ---- the setup gate, page and save -----------------------------------------------

bool SetupPages::setupLatched() const {
  int state = setupLatched_.load();
  if (state >= 0) return state == 1;
  if (deps_.setupStateStore == nullptr) return false;
  try {
    const bool done = deps_.setupStateStore->IsSetupComplete();
    int unknown = -1;
    setupLatched_.compare_exchange_strong(unknown, done ? 1 : 0);
    return done;
  } catch (const std::exception& e) {
    // Asked again on the next request; the record decides meanwhile.
    core_.logger().Warn("Failed to read the setup state", {logging::Err(e)});
    return false;
  }
}

bool SetupPages::isSetupRequired() const { return !setupLatched() && setupRequiredBy(*core_.configSource().Current()); }

http::HandlerFunc SetupPages::SetupMiddleware() const {
  return [this](http::Context& c) {
    if (!isSetupRequired()) {
      c.Next();
      return;
    }
    const std::string& p = c.Path();
    if (p == "/setup" || p.rfind("/setup/", 0) == 0 || p.rfind("/static/", 0) == 0 || p == "/health" ||
        p.rfind("/api/v1/setup/", 0) == 0) {
      c.Next();
      return;
    }
    c.Redirect(302, "/setup");
    c.Abort();
  };
}

void SetupPages::renderSetup(http::Context& c) const {
  if (!core_.HasPage("setup.html")) {
    c.String(500, "Setup template not found");
    return;
  }
  core_.render(c, "setup.html", {{"Form", SetupFormView(*core_.configSource().Current())}, {"HasErrors", false}});
}

void SetupPages::renderSetup(http::Context& c, const FormValues& posted, const Refusal& refusal) const {
  if (!core_.HasPage("setup.html")) {
    c.String(500, "Setup template not found");
    return;
  }
  // The operator mends the refused entry and saves again: nothing typed
  // elsewhere is lost.
  base::Json data = {{"Form", SetupFormViewOf(posted, *core_.configSource().Current())},
                     {"HasErrors", !refusal.errors.empty()},
                     {"Errors", refusal.errors},
                     {"ErrorStep", refusal.step},
                     {"ErrorField", refusal.field}};
  core_.render(c, "setup.html", std::move(data));
  if (refusal.status != 200 && c.StatusCode() == 200) c.Status(refusal.status);
}

void SetupPages::SetupPage(http::Context& c) const {
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  renderSetup(c);
}

std::optional<models::User> SetupPages::checkSetupPassword(http::Context& c, const FormValues& form) const {
  const std::string& ip = c.ClientIP();
  const auto verdict = throttle_.Begin(ip, kSetupAdminUser);
  AuthPages::NoteVerdict(core_.logger(), verdict);
  if (verdict.refused()) {
    renderSetup(c, form, {429, {AuthPages::RefusalText(c, verdict)}, 5, "current_password"});
    return std::nullopt;
  }
  const std::string current = form.Get("current_password").value_or("");
  std::optional<models::User> admin;
  if (deps_.userStore != nullptr && !current.empty()) {
    try {
      admin = deps_.userStore->ValidateCredentials(kSetupAdminUser, current);
    } catch (const std::exception& e) {
      core_.logger().Error("Failed to check the admin password", {logging::Err(e)});
      renderSetup(c, form, {500, {"The admin password could not be checked. Try again."}, 5, "current_password"});
      return std::nullopt;
    }
  }
  if (!admin) {
    AuthPages::NoteLoginFailure(throttle_, core_.logger(), ip, kSetupAdminUser);
    core_.logger().Warn("Setup refused: wrong current admin password", {logging::String("client", ip)});
    renderSetup(c, form, {403, {"The current admin password is not correct."}, 5, "current_password"});
    return std::nullopt;
  }
  throttle_.Success(ip, kSetupAdminUser);
  return admin;
}

void SetupPages::saveSetupPrefixes(const FormValues& form) const {
  const std::vector<std::string> entries = setupPrefixEntries(form);
  if (deps_.networkPrefixStore == nullptr || entries.empty()) return;
  const base::Time now = core_.clock().Now();
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    logging::CarryOn(core_.logger(), logging::Level::Warn, "Failed to save network prefix",
                     [&] { deps_.networkPrefixStore->Save(setupNetworkPrefix(entry, now)); },
                     {logging::String("prefix", entry)});
  }
}

void SetupPages::SetupSave(http::Context& c) const {
  if (!PageCore::SameOrigin(c)) {
    c.String(403, "Forbidden: cross-site request");
    return;
  }
  // One save at a time, so a second post sees the first one's result.
  base::MutexLock lock(&setupMu_);
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  const FormValues form = FormValues::FromRequest(c);
  const auto admin = checkSetupPassword(c, form);
  if (!admin) return;

  // The answers must make a file the next start can load, and the prefixes
  // be ones the network prefix pages would take.
  config::Config draft = *core_.configSource().Current();
  ApplySetupForm(form, draft);
  draft.SetupComplete = true;
  Refusal refused;
  for (auto& p : config::Problems(draft)) {
    refused.step = std::min(refused.step, SetupStepOfProblem(p));
    refused.errors.push_back(std::move(p));
  }
  for (auto& p : setupPrefixProblems(form)) {
    refused.step = std::min(refused.step, 4);
    refused.errors.push_back(std::move(p));
  }
  if (!refused.errors.empty()) {
    renderSetup(c, form, refused);
    return;
  }

  // A password that cannot be set fails the whole save before anything
  // else changes.
  if (const auto password = form.Get("admin_password"); password && !password->empty()) {
    try {
      deps_.userStore->UpdatePassword(admin->ID, *password);
    } catch (const std::exception& e) {
      core_.logger().Warn("Failed to update admin password", {logging::Err(e)});
      renderSetup(c, form, {400, {std::string("Failed to update admin password: ") + e.what()}, 5, "admin_password"});
      return;
    }
  }
  saveSetupPrefixes(form);

  std::string edgeName;
  auto apply = [&](config::Config& next) {
    ApplySetupForm(form, next);
    next.SetupComplete = true;
    edgeName = next.Edge.Name;
  };
  try {
    configFile_->Save([&](config::Config& next, config::FileKeys& keys) {
      apply(next);
      SetSetupKeys(keys, next);
    });
  } catch (const config::SaveError& e) {
    // Without a file the answers still hold until the process ends.
    if (e.stage() == config::SaveError::Stage::NoPath) core_.configSource().Update(apply);
    if (e.stage() == config::SaveError::Stage::Invalid) {
      Refusal invalid;
      for (const auto& p : e.Problems()) invalid.step = std::min(invalid.step, SetupStepOfProblem(p));
      invalid.errors = e.Problems();
      renderSetup(c, form, invalid);
      return;
    }
    core_.logger().Error("Failed to write config file", {logging::Err(e)});
    c.String(500, std::string("Failed to save configuration: ") + e.what());
    return;
  }
  markSetupComplete();
  core_.logger().Info("Setup completed successfully", {logging::String("edge_name", edgeName)});
  c.Redirect(302, "/ui/dashboard");
}

void SetupPages::markSetupComplete() const {
  setupLatched_.store(1);
  if (deps_.setupStateStore == nullptr) return;
  logging::CarryOn(core_.logger(), logging::Level::Error, "Failed to record the setup as complete",
                   [&] { deps_.setupStateStore->MarkSetupComplete(core_.clock().Now()); });
}

void SetupPages::RegisterRoutes(http::Router& router) const {
  router.Use(SetupMiddleware());
  router.Get("/setup", [this](http::Context& c) { SetupPage(c); });
  router.Post("/setup", [this](http::Context& c) { SetupSave(c); });
}

}  // namespace torvane::web
