#include "web/setup_wizard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "config/check.h"
#include "config/writer.h"
#include "storage/interfaces.h"
#include "web/auth_pages.h"
#include "web/config_file_slot.h"
#include "web/login_throttle.h"
#include "web/setup_pages.h"

namespace torvane::web {
namespace {

std::string textOrEmpty(const FormValues& form, std::string_view name) { return form.Get(name).value_or(""); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string ConfigKeyIn(const YAML::Node& map, std::string_view name) {
  if (map.IsMap()) {
    for (const auto& kv : map) {
      if (kv.first.IsScalar() && iequals(kv.first.Scalar(), name)) return kv.first.Scalar();
    }
  }
  return std::string(name);
}

YAML::Node ConfigSectionOf(YAML::Node& doc, std::string_view name) {
  const std::string key = ConfigKeyIn(doc, name);
  if (!doc[key].IsMap()) doc[key] = YAML::Node(YAML::NodeType::Map);
  return doc[key];
}

void SetConfigKey(YAML::Node& map, std::string_view key, const YAML::Node& value) { map[ConfigKeyIn(map, key)] = value; }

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

YAML::Node ParseConfigMapping(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw base::Error("the configuration file is not valid YAML: " + e.msg);
  }
  if (!doc.IsDefined() || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) throw base::Error("the configuration file does not hold a mapping of keys");
  return doc;
}

std::optional<std::string> ReadConfigText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw base::Error::FromErrno("open " + path, errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw base::Error::FromErrno("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw base::Error("open " + path + ": not a regular file");
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw base::Error::FromErrno("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void SetSetupKeys(YAML::Node& doc, const config::Config& cfg) {
  if (!doc.IsMap()) doc = YAML::Node(YAML::NodeType::Map);
  SetConfigKey(doc, "setup_complete", YAML::Node(true));

  YAML::Node edge = ConfigSectionOf(doc, "edge");
  SetConfigKey(edge, "name", YAML::Node(cfg.Edge.Name));
  SetConfigKey(edge, "region", YAML::Node(cfg.Edge.Region));
  SetConfigKey(edge, "datacenter", YAML::Node(cfg.Edge.Datacenter));

  YAML::Node bgp = ConfigSectionOf(doc, "bgp");
  SetConfigKey(bgp, "enabled", YAML::Node(cfg.BGP.Enabled));
  if (cfg.BGP.LocalASN != 0) SetConfigKey(bgp, "local_asn", YAML::Node(static_cast<unsigned long long>(cfg.BGP.LocalASN)));
  if (!cfg.BGP.RouterID.empty()) SetConfigKey(bgp, "router_id", YAML::Node(cfg.BGP.RouterID));
  if (!cfg.BGP.Neighbors.empty()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& n : cfg.BGP.Neighbors) seq.push_back(n);
    SetConfigKey(bgp, "neighbors", YAML::Node(seq));
  }
  if (cfg.BGP.HoldTime > 0) SetConfigKey(bgp, "hold_time", YAML::Node(static_cast<long long>(cfg.BGP.HoldTime)));

  YAML::Node ipfix = ConfigSectionOf(doc, "ipfix");
  SetConfigKey(ipfix, "enabled", YAML::Node(cfg.IPFIX.Enabled));
  if (!cfg.IPFIX.ListenAddr.empty()) SetConfigKey(ipfix, "listen_addr", YAML::Node(cfg.IPFIX.ListenAddr));
  if (cfg.IPFIX.SamplingRate != 0) SetConfigKey(ipfix, "sampling_rate", YAML::Node(static_cast<unsigned long long>(cfg.IPFIX.SamplingRate)));
  if (!cfg.IPFIX.OurInterfaces.empty()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (uint32_t v : cfg.IPFIX.OurInterfaces) seq.push_back(static_cast<unsigned long long>(v));
    SetConfigKey(ipfix, "our_interfaces", YAML::Node(seq));
  }

  YAML::Node detection = ConfigSectionOf(doc, "detection");
  SetConfigKey(detection, "enabled", YAML::Node(cfg.Detection.Enabled));
  SetConfigKey(detection, "auto_mitigate", YAML::Node(cfg.Detection.AutoMitigate));
}

std::string DumpConfigMapping(const YAML::Node& doc) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << doc;
  if (!out.good()) throw base::Error("marshal config: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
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
      {"bgp_neighbors", join(cfg.BGP.Neighbors)},
      {"bgp_hold_time", std::to_string(cfg.BGP.HoldTime == 0 ? 90 : cfg.BGP.HoldTime)},
      {"ipfix_enabled", cfg.IPFIX.Enabled},
      {"ipfix_listen_addr", cfg.IPFIX.ListenAddr.empty() ? std::string(":2066") : cfg.IPFIX.ListenAddr},
      {"ipfix_sampling_rate", std::to_string(cfg.IPFIX.SamplingRate == 0 ? 1 : cfg.IPFIX.SamplingRate)},
      {"ipfix_our_interfaces", interfaces},
      {"detection_enabled", cfg.Detection.Enabled},
      {"auto_mitigate", cfg.Detection.AutoMitigate},
  };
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

void SetupPages::renderSetup(http::Context& c, int status, const std::vector<std::string>& errors) const {
  if (!core_.HasPage("setup.html")) {
    c.String(500, "Setup template not found");
    return;
  }
  base::Json data = {{"Form", SetupFormView(*core_.configSource().Current())},
                     {"HasErrors", !errors.empty()},
                     {"Errors", errors}};
  core_.render(c, "setup.html", std::move(data));
  if (status != 200 && c.StatusCode() == 200) c.Status(status);
}

void SetupPages::SetupPage(http::Context& c) const {
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  renderSetup(c, 200, {});
}

std::optional<models::User> SetupPages::checkSetupPassword(http::Context& c, const FormValues& form) const {
  const std::string& ip = c.ClientIP();
  if (auto wait = throttle_.Wait(ip, kSetupAdminUser)) {
    renderSetup(c, 429, {fmt::format("Too many failed attempts. Try again in {} seconds.", wait->count())});
    return std::nullopt;
  }
  const std::string current = form.Get("current_password").value_or("");
  std::optional<models::User> admin;
  if (deps_.userStore != nullptr && !current.empty()) {
    try {
      admin = deps_.userStore->ValidateCredentials(kSetupAdminUser, current);
    } catch (const std::exception& e) {
      core_.logger().Error("Failed to check the admin password", {logging::Err(e)});
      renderSetup(c, 500, {"The admin password could not be checked. Try again."});
      return std::nullopt;
    }
  }
  if (!admin) {
    AuthPages::NoteLoginFailure(throttle_, core_.logger(), ip, kSetupAdminUser);
    core_.logger().Warn("Setup refused: wrong current admin password", {logging::String("client", ip)});
    renderSetup(c, 403, {"The current admin password is not correct."});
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
  std::lock_guard lock(setupMu_);
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  const FormValues form = FormValues::FromRequest(c);
  const auto admin = checkSetupPassword(c, form);
  if (!admin) return;

  // The answers must make a file the next start can load.
  config::Config draft = *core_.configSource().Current();
  ApplySetupForm(form, draft);
  draft.SetupComplete = true;
  if (auto problems = config::Problems(draft); !problems.empty()) {
    renderSetup(c, 400, problems);
    return;
  }

  // A password that cannot be set fails the whole save before anything
  // else changes.
  if (const auto password = form.Get("admin_password"); password && !password->empty()) {
    try {
      deps_.userStore->UpdatePassword(admin->ID, *password);
    } catch (const std::exception& e) {
      core_.logger().Warn("Failed to update admin password", {logging::Err(e)});
      renderSetup(c, 400, {std::string("Failed to update admin password: ") + e.what()});
      return;
    }
  }
  saveSetupPrefixes(form);

  config::Config applied;
  core_.configSource().Update([&](config::Config& next) {
    ApplySetupForm(form, next);
    next.SetupComplete = true;
    applied = next;
  });

  try {
    writeSetupConfig(applied);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to write config file", {logging::Err(e)});
    c.String(500, std::string("Failed to save configuration: ") + e.what());
    return;
  }
  markSetupComplete();
  core_.logger().Info("Setup completed successfully", {logging::String("edge_name", applied.Edge.Name)});
  c.Redirect(302, "/ui/dashboard");
}

void SetupPages::markSetupComplete() const {
  setupLatched_.store(1);
  if (deps_.setupStateStore == nullptr) return;
  logging::CarryOn(core_.logger(), logging::Level::Error, "Failed to record the setup as complete",
                   [&] { deps_.setupStateStore->MarkSetupComplete(core_.clock().Now()); });
}

void SetupPages::writeSetupConfig(const config::Config& cfg) const {
  std::lock_guard lock(file_.mu);
  if (file_.path.empty()) throw base::Error("no config file path configured");
  YAML::Node doc(YAML::NodeType::Map);
  try {
    if (auto text = ReadConfigText(file_.path)) doc = ParseConfigMapping(*text);
  } catch (const std::exception& e) {
    // A file that cannot be read or parsed is not replaced by the wizard's
    // keys alone.
    throw base::Error::Wrap("failed to read config file", e);
  }
  SetSetupKeys(doc, cfg);
  const std::string written = config::WriteConfigFile(file_.path, DumpConfigMapping(doc), config::kConfigFilePerm);
  file_.KeepWrittenPath(core_.logger(), written);
}

void SetupPages::RegisterRoutes(http::Router& router) const {
  router.Use(SetupMiddleware());
  router.Get("/setup", [this](http::Context& c) { SetupPage(c); });
  router.Post("/setup", [this](http::Context& c) { SetupSave(c); });
}

}  // namespace torvane::web
