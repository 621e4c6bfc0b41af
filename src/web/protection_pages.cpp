// The protected prefix, rule and service profile pages. They only write
// the stores: protected-prefix lookups go through the store, and detection
// reloads rules and profiles on its own period.
#include "records/checks.h"
#include "base/encoding.h"
#include "models/protection.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "storage/interfaces.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"
#include "web/form.h"
#include "web/format.h"
#include "web/protection_pages.h"

namespace torvane::web {

namespace {

constexpr char kProtectedPage[] = "/ui/protected";
constexpr char kRulesPage[] = "/ui/rules";
constexpr char kServicesPage[] = "/ui/services";

// A page of the family again, with its toast.
constexpr auto answer = &PageCore::redirectWithToast;

std::string firstNonEmpty(const FormValues& form, std::initializer_list<const char*> names, const char** used) {
  for (const char* n : names) {
    std::string v = form.Get(n).value_or("");
    if (!v.empty()) {
      if (used) *used = n;
      return v;
    }
  }
  return {};
}

// ---- protected prefixes

base::Json protectedRows(const std::vector<models::ProtectedPrefix>& list) {
  base::Json rows = base::Json::array();
  for (const auto& p : list) {
    std::string display = p.DisplayPrefix();
    std::string modeClass = p.ProtectionMode == models::ProtectionModeStandard ? "bg-green-900 text-green-300"
                            : p.ProtectionMode == models::ProtectionModeScrub  ? "bg-purple-900 text-purple-300"
                                                                               : "bg-gray-700 text-gray-300";
    rows.push_back({{"ID", p.ID},
                    {"Display", display},
                    {"Customer", p.CustomerName.empty() ? p.CustomerID : p.CustomerName},
                    {"Mode", p.ProtectionMode},
                    {"ModeClass", modeClass},
                    {"Description", p.Description},
                    {"DeleteAction", std::string(kProtectedPage) + "/" + PathEscape(p.ID) + "/delete"},
                    {"Confirm", "Remove protection for " + display + "?"}});
  }
  return rows;
}

// ---- rules

bool readRuleForm(const FormValues& form, records::RuleRequest& r, std::string& error) {
  r.Name = form.Get("name").value_or("");
  r.Action = form.Get("action").value_or("");
  r.SourceIP = form.Get("source_ip").value_or("");
  r.DestIP = form.Get("dest_ip").value_or("");
  r.Protocol = form.Get("protocol").value_or("");
  r.Direction = form.Get("direction").value_or("");
  r.DestPort = ReadInteger(form.Get("dest_port")).value_or(0);
  r.Priority = ReadInteger(form.Get("priority")).value_or(0);
  if (r.Name.empty()) {
    error = "Rule name required";
    return false;
  }
  if (r.Action.empty()) {
    error = "Rule action required";
    return false;
  }
  if (auto e = records::RuleRequestError(r)) {
    error = *e;
    return false;
  }
  return true;
}

base::Json ruleRows(const std::vector<models::Rule>& rules, base::Time now) {
  base::Json rows = base::Json::array();
  for (const auto& r : rules) {
    std::string actionClass = r.Action == models::RuleActionBlock   ? "bg-red-900 text-red-300"
                              : r.Action == models::RuleActionAllow ? "bg-green-900 text-green-300"
                                                                    : "bg-yellow-900 text-yellow-300";
    base::Json edit = {{"name", r.Name},          {"action", r.Action},    {"direction", r.Direction},
                       {"source_ip", r.SourceIP}, {"dest_ip", r.DestIP},   {"protocol", r.Protocol},
                       {"dest_port", r.DestPort}, {"priority", r.Priority}};
    rows.push_back({{"ID", r.ID},
                    {"Name", r.Name},
                    {"Action", r.Action},
                    {"ActionClass", actionClass},
                    {"Source", r.SourceIP.empty() ? "*" : r.SourceIP},
                    {"Destination", r.DestIP.empty() ? "*" : r.DestIP},
                    {"Direction", r.Direction},
                    {"Priority", r.Priority},
                    {"HasMatches", r.TotalMatches > 0},
                    {"Matches", formatNumber(r.TotalMatches)},
                    {"Traffic", r.TotalOctets > 0 ? formatBytes(static_cast<double>(r.TotalOctets)) : "-"},
                    {"LastMatch", timeSince(r.LastMatchAt, now)},
                    {"EditAction", std::string(kRulesPage) + "/" + PathEscape(r.ID)},
                    {"EditValues", base::Dump(edit)},
                    {"DeleteAction", std::string(kRulesPage) + "/" + PathEscape(r.ID) + "/delete"}});
  }
  return rows;
}

// ---- service profiles

std::string serviceBadge(const std::string& type) {
  for (std::string_view t : models::ServiceTypes)
    if (type == t) return "badge-" + std::string(t);
  return "badge-generic";
}

// Each override: empty clears it, a value that reads replaces it, one that
// does not read leaves it as it was.
template <class T, class Read>
void applyOverride(const std::optional<std::string>& posted, std::optional<T>& field, Read read) {
  std::string text = posted.value_or("");
  if (text.empty()) {
    field.reset();
    return;
  }
  if (auto v = read(posted)) field = static_cast<T>(*v);
}

void readOverrides(const FormValues& form, models::ServiceProfile& p) {
  applyOverride(form.Get("baseline_alpha"), p.BaselineAlpha, ReadNumber);
  applyOverride(form.Get("min_baseline_samples"), p.MinBaselineSamples, ReadInteger);
  applyOverride(form.Get("packet_rate_z"), p.PacketRateZ, ReadNumber);
  applyOverride(form.Get("min_packet_rate"), p.MinPacketRate, ReadUnsigned);
}

}  // namespace

// ---- protected prefixes -----------------------------------------------------------

void ProtectionPages::Protected(http::Context& c) const {
  const auto list = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list protected prefixes",
                                [&] { return deps_.protectedStore->List(); });
  base::Json data = base::Json::object();
  data["Page"] = "protected";
  data["Protected"] = protectedRows(list);
  data["HasProtected"] = !list.empty();
  core_.render(c, "protected.html", std::move(data));
}

void ProtectionPages::HTMXProtected(http::Context& c) const {
  // On a failure an empty table; the next poll tries again.
  auto list =
      readOrEmpty(core_.logger(), "Failed to list protected prefixes", [&] { return deps_.protectedStore->List(); });
  core_.renderPartial(
      c, "protected_rows",
      {{"Protected", protectedRows(list)}, {"HasProtected", !list.empty()}, {"CSRFToken", core_.requestCSRFToken(c)}});
}

void ProtectionPages::CreateProtected(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  std::string given = firstNonEmpty(form, {"prefix", "cidr", "ip"}, nullptr);
  models::ProtectedPrefix p;
  p.CustomerID = form.Get("customer_id").value_or("");
  if (given.empty() || p.CustomerID.empty())
    return answer(c, kProtectedPage, "error", "Prefix and Customer ID are required");
  p.Prefix = given;
  if (auto err = records::ProtectedPrefixError(p.Prefix)) return answer(c, kProtectedPage, "error", *err);
  p.CustomerName = form.Get("customer_name").value_or("");
  p.ProtectionMode = form.Get("protection_mode").value_or("");
  if (p.ProtectionMode.empty()) p.ProtectionMode = models::ProtectionModeStandard;
  if (auto e = records::ProtectionModeError(p.ProtectionMode)) return answer(c, kProtectedPage, "error", *e);
  p.Description = form.Get("description").value_or("");
  if (auto err = records::ProtectedLengthsError(p)) return answer(c, kProtectedPage, "error", *err);
  try {
    if (deps_.protectedStore->GetByIP(p.Prefix)) return answer(c, kProtectedPage, "error", "Prefix already exists");
  } catch (const std::exception& e) {
    // The store's uniqueness still guards the save below.
    core_.logger().Debug("Protected prefix lookup failed", {logging::Err(e)});
  }
  p.ID = base::NewUUID();
  p.CreatedAt = p.UpdatedAt = core_.clock().Now();
  try {
    deps_.protectedStore->Save(p);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to save protected prefix", {logging::Err(e)});
    return answer(c, kProtectedPage, "error", "Failed to save");
  }
  answer(c, kProtectedPage, "success", "Protected prefix added");
}

void ProtectionPages::UpdateProtected(http::Context& c) const {
  auto p = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get protected prefix",
                       [&] { return deps_.protectedStore->Get(c.Param("id")); });
  if (!p) return answer(c, kProtectedPage, "error", "Not found");
  FormValues form = FormValues::FromRequest(c);
  const char* used = nullptr;
  std::string given = firstNonEmpty(form, {"prefix", "cidr", "ip"}, &used);
  if (!given.empty()) {
    // The refusal names the field only, not the reason.
    std::string_view field = used;
    const char* refusal = field == "prefix" ? "Invalid prefix" : field == "cidr" ? "Invalid CIDR" : "Invalid IP";
    if (records::ProtectedPrefixError(given, refusal)) return answer(c, kProtectedPage, "error", refusal);
    p->Prefix = given;
  }
  if (auto v = ReadText(form.Get("customer_id"))) p->CustomerID = *v;
  if (auto v = ReadText(form.Get("customer_name"))) p->CustomerName = *v;
  if (auto v = ReadText(form.Get("protection_mode"))) {
    if (auto e = records::ProtectionModeError(*v)) return answer(c, kProtectedPage, "error", *e);
    p->ProtectionMode = *v;
  }
  if (auto v = ReadText(form.Get("description"))) p->Description = *v;
  if (auto err = records::ProtectedLengthsError(*p)) return answer(c, kProtectedPage, "error", *err);
  p->UpdatedAt = core_.clock().Now();
  try {
    deps_.protectedStore->Save(*p);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to update protected prefix", {logging::Err(e)});
    return answer(c, kProtectedPage, "error", "Failed to update");
  }
  answer(c, kProtectedPage, "success", "Protected prefix updated");
}

void ProtectionPages::DeleteProtected(http::Context& c) const {
  try {
    deps_.protectedStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete protected prefix", {logging::Err(e)});
    // A row delete sent by HTMX goes to the page's location as a whole, so
    // the table never keeps a row the store no longer has.
    return PageCore::redirectTo(c, std::string(kProtectedPage) + "?error=Failed+to+delete");
  }
  PageCore::redirectTo(c, std::string(kProtectedPage) + "?success=Protected+prefix+removed");
}

// ---- rules ----------------------------------------------------------------------

void ProtectionPages::Rules(http::Context& c) const {
  const auto rules = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list rules",
                                 [&] { return deps_.ruleStore->List(); });
  base::Json data = base::Json::object();
  data["Page"] = "rules";
  data["Rules"] = ruleRows(rules, core_.clock().Now());
  data["HasRules"] = !rules.empty();
  core_.render(c, "rules.html", std::move(data));
}

void ProtectionPages::HTMXRules(http::Context& c) const {
  // On a failure an empty table; the next poll tries again.
  auto rules = readOrEmpty(core_.logger(), "Failed to list rules", [&] { return deps_.ruleStore->List(); });
  core_.renderPartial(c, "rule_rows",
                      {{"Rules", ruleRows(rules, core_.clock().Now())},
                       {"HasRules", !rules.empty()},
                       {"CSRFToken", core_.requestCSRFToken(c)}});
}

void ProtectionPages::CreateRule(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  records::RuleRequest req;
  std::string error;
  if (!readRuleForm(form, req, error)) return answer(c, kRulesPage, "error", error);
  models::Rule rule;
  rule.ID = base::NewUUID();
  rule.Name = req.Name;
  rule.Action = req.Action;
  rule.SourceIP = req.SourceIP;
  rule.DestIP = req.DestIP;
  rule.Protocol = req.Protocol;
  rule.DestPort = req.DestPort;
  rule.Priority = req.Priority;
  rule.Direction = req.Direction.empty() ? models::RuleDirectionBoth : req.Direction;
  rule.Enabled = true;
  rule.CreatedAt = rule.UpdatedAt = core_.clock().Now();
  try {
    deps_.ruleStore->Save(rule);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to save rule", {logging::Err(e)});
    return answer(c, kRulesPage, "error", "Failed to save rule");
  }
  c.Redirect(302, kRulesPage);
}

void ProtectionPages::UpdateRule(http::Context& c) const {
  auto rule = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get rule",
                          [&] { return deps_.ruleStore->Get(c.Param("id")); });
  if (!rule) return answer(c, kRulesPage, "error", "Rule not found");
  FormValues form = FormValues::FromRequest(c);
  records::RuleRequest req;
  std::string error;
  if (!readRuleForm(form, req, error)) return answer(c, kRulesPage, "error", error);
  // The enabled flag, prefixes, thresholds, expiry and totals stay.
  rule->Name = req.Name;
  rule->Action = req.Action;
  rule->SourceIP = req.SourceIP;
  rule->DestIP = req.DestIP;
  rule->Protocol = req.Protocol;
  rule->DestPort = req.DestPort;
  rule->Priority = req.Priority;
  rule->Direction = req.Direction.empty() ? models::RuleDirectionBoth : req.Direction;
  rule->UpdatedAt = core_.clock().Now();
  try {
    deps_.ruleStore->Update(*rule);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to update rule", {logging::Err(e)});
    return answer(c, kRulesPage, "error", "Failed to update rule");
  }
  c.Redirect(302, kRulesPage);
}

void ProtectionPages::DeleteRule(http::Context& c) const {
  try {
    deps_.ruleStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete rule", {logging::Err(e)});
    return answer(c, kRulesPage, "error", "Failed to delete rule");
  }
  c.Redirect(302, kRulesPage);
}

// ---- service profiles ---------------------------------------------------------------

void ProtectionPages::Services(http::Context& c) const {
  auto& store = *deps_.serviceProfileStore;
  const auto list = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list service profiles",
                                [&] { return store.List(); });
  const int64_t count = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to count service profiles",
                                    [&] { return store.Count(); });
  base::Json defaults = base::Json::array();
  for (const auto& [type, d] : models::BuiltInServiceDefaults()) {
    defaults.push_back({{"Type", type},
                        {"Badge", serviceBadge(type)},
                        {"Alpha", formatPrintf("%.2f", d.BaselineAlpha)},
                        {"Z", formatPrintf("%.1f", d.PacketRateZ)},
                        {"MinPPS", std::to_string(d.MinPacketRate)},
                        {"MinSamples", std::to_string(d.MinBaselineSamples)}});
  }
  base::Json rows = base::Json::array();
  for (const auto& p : list) {
    rows.push_back({{"ID", p.ID},
                    {"IP", p.IP},
                    {"ServiceType", p.ServiceType},
                    {"Badge", serviceBadge(p.ServiceType)},
                    {"HasAlpha", p.BaselineAlpha.has_value()},
                    {"Alpha", p.BaselineAlpha ? formatPrintf("%.2f", *p.BaselineAlpha) : ""},
                    {"HasZ", p.PacketRateZ.has_value()},
                    {"HasMinPPS", p.MinPacketRate.has_value()},
                    {"Description", p.Description},
                    {"DeleteAction", std::string(kServicesPage) + "/" + PathEscape(p.ID) + "/delete"},
                    {"Confirm", "Delete profile for " + p.IP + "?"}});
  }
  base::Json types = base::Json::array();
  for (std::string_view t : models::ServiceTypes) types.push_back(std::string(t));
  base::Json data = base::Json::object();
  data["Page"] = "services";
  data["Profiles"] = rows;
  data["HasProfiles"] = !rows.empty();
  data["Count"] = count;
  data["CountWord"] = count == 1 ? "profile" : "profiles";
  data["Defaults"] = defaults;
  data["ServiceTypes"] = types;
  core_.render(c, "services.html", std::move(data));
}

void ProtectionPages::CreateService(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  models::ServiceProfile p;
  p.IP = form.Get("ip").value_or("");
  p.ServiceType = form.Get("service_type").value_or("");
  if (p.IP.empty() || p.ServiceType.empty()) return answer(c, kServicesPage, "error", "IP and service type required");
  if (!records::IsAddressOrPrefix(p.IP)) return answer(c, kServicesPage, "error", "invalid ip: " + p.IP);
  p.ID = base::NewUUID();
  p.Description = form.Get("description").value_or("");
  readOverrides(form, p);
  if (auto e = records::ServiceProfileError(p)) return answer(c, kServicesPage, "error", *e);
  p.CreatedAt = p.UpdatedAt = core_.clock().Now();
  try {
    deps_.serviceProfileStore->Save(p);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to save service profile", {logging::Err(e)});
    return answer(c, kServicesPage, "error", "Failed to save profile");
  }
  answer(c, kServicesPage, "success", "Service profile added");
}

void ProtectionPages::UpdateService(http::Context& c) const {
  auto& store = *deps_.serviceProfileStore;
  auto p = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get service profile",
                       [&] { return store.Get(c.Param("id")); });
  if (!p) return answer(c, kServicesPage, "error", "Profile not found");
  const models::ServiceProfile old = *p;
  FormValues form = FormValues::FromRequest(c);
  if (auto ip = ReadText(form.Get("ip")); ip && *ip != p->IP) {
    if (!records::IsAddressOrPrefix(*ip)) return answer(c, kServicesPage, "error", "invalid ip: " + *ip);
    p->IP = *ip;
  }
  if (auto t = ReadText(form.Get("service_type"))) p->ServiceType = *t;
  p->Description = form.Get("description").value_or("");
  readOverrides(form, *p);
  if (auto e = records::ServiceProfileError(*p)) return answer(c, kServicesPage, "error", *e);
  p->UpdatedAt = core_.clock().Now();
  try {
    if (p->IP == old.IP) {
      store.Save(*p);
    } else {
      records::MoveServiceProfile(store, old, *p, core_.logger());
    }
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to update service profile", {logging::Err(e)});
    return answer(c, kServicesPage, "error", "Failed to update profile");
  }
  answer(c, kServicesPage, "success", "Profile updated");
}

void ProtectionPages::DeleteService(http::Context& c) const {
  try {
    deps_.serviceProfileStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete service profile", {logging::Err(e)});
    return answer(c, kServicesPage, "error", "Failed to delete profile");
  }
  answer(c, kServicesPage, "success", "Profile deleted");
}

void ProtectionPages::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Page, "/protected", &ProtectionPages::Protected},
                        {RouteKind::Form, "/protected", &ProtectionPages::CreateProtected},
                        {RouteKind::Form, "/protected/:id", &ProtectionPages::UpdateProtected},
                        {RouteKind::Form, "/protected/:id/delete", &ProtectionPages::DeleteProtected},
                        {RouteKind::Fragment, "/protected", &ProtectionPages::HTMXProtected},
                    });
  if (deps_.ruleStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/rules", &ProtectionPages::Rules},
                          {RouteKind::Form, "/rules", &ProtectionPages::CreateRule},
                          {RouteKind::Form, "/rules/:id", &ProtectionPages::UpdateRule},
                          {RouteKind::Form, "/rules/:id/delete", &ProtectionPages::DeleteRule},
                          {RouteKind::Fragment, "/rules", &ProtectionPages::HTMXRules},
                      });
  }
  if (deps_.serviceProfileStore) {
    routes.Add(*this, {
                          {RouteKind::Page, "/services", &ProtectionPages::Services},
                          {RouteKind::Form, "/services", &ProtectionPages::CreateService},
                          {RouteKind::Form, "/services/:id", &ProtectionPages::UpdateService},
                          {RouteKind::Form, "/services/:id/delete", &ProtectionPages::DeleteService},
                      });
  }
}

}  // namespace torvane::web
