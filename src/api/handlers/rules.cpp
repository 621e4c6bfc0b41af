#include "api/handlers/rules.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "base/error.h"
#include "http/bind.h"
#include "models/mitigation.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"
#include "storage/rules_db.h"
#include "storage/service_profiles_db.h"

namespace torvane::api::handlers {

namespace {

bool isAddress(const std::string& text) { return netutil::Addr::Parse(text).has_value(); }
bool isPrefix(const std::string& text) { return netutil::Prefix::Parse(text).has_value(); }

// The members of a rule that create and update both take.
struct RuleRequest {
  std::string Name, Action, SourceIP, SourceCIDR, DestIP, DestCIDR, Protocol, Direction;
  int64_t DestPort = 0;
  uint64_t ThresholdPPS = 0, ThresholdBPS = 0;
  int64_t Priority = 0;
};

// Decodes and checks the body; on failure the answer is sent and false
// returned. Addresses, prefixes and the port are checked so that a rule the
// enforcer could never match is refused up front.
bool bindRule(http::Context& c, RuleRequest& r) {
  try {
    http::JSONBinder b(c.Body(), "handlers.CreateRuleRequest");
    b.Field("name", "Name", r.Name, http::Required);
    b.Field("action", "Action", r.Action, http::Required);
    b.Field("source_ip", "SourceIP", r.SourceIP);
    b.Field("source_cidr", "SourceCIDR", r.SourceCIDR);
    b.Field("dest_ip", "DestIP", r.DestIP);
    b.Field("dest_cidr", "DestCIDR", r.DestCIDR);
    b.Field("protocol", "Protocol", r.Protocol);
    b.Field("dest_port", "DestPort", r.DestPort);
    b.Field("direction", "Direction", r.Direction);
    b.Field("threshold_pps", "ThresholdPPS", r.ThresholdPPS);
    b.Field("threshold_bps", "ThresholdBPS", r.ThresholdBPS);
    b.Field("priority", "Priority", r.Priority);
    b.Validate();
  } catch (const http::BindError& e) {
    fail(c, 400, e.what());
    return false;
  }
  const std::pair<const char*, const std::string*> addrs[] = {{"source_ip", &r.SourceIP}, {"dest_ip", &r.DestIP}};
  for (const auto& [key, v] : addrs) {
    if (!v->empty() && !isAddress(*v)) {
      fail(c, 400, std::string("invalid ") + key + ": " + *v);
      return false;
    }
  }
  const std::pair<const char*, const std::string*> nets[] = {{"source_cidr", &r.SourceCIDR},
                                                             {"dest_cidr", &r.DestCIDR}};
  for (const auto& [key, v] : nets) {
    if (!v->empty() && !isPrefix(*v)) {
      fail(c, 400, std::string("invalid ") + key + ": " + *v);
      return false;
    }
  }
  if (r.DestPort < 0 || r.DestPort > 65535) {
    fail(c, 400, "invalid dest_port: " + std::to_string(r.DestPort));
    return false;
  }
  return true;
}

void applyRule(const RuleRequest& r, models::Rule& rule) {
  rule.Name = r.Name;
  rule.Action = r.Action;
  rule.SourceIP = r.SourceIP;
  rule.SourceCIDR = r.SourceCIDR;
  rule.DestIP = r.DestIP;
  rule.DestCIDR = r.DestCIDR;
  rule.Protocol = r.Protocol;
  rule.DestPort = r.DestPort;
  rule.ThresholdPPS = r.ThresholdPPS;
  rule.ThresholdBPS = r.ThresholdBPS;
  rule.Priority = r.Priority;
}

}  // namespace

// ---- rules ----------------------------------------------------------------------

RuleHandler::RuleHandler(logging::Logger logger, storage::RuleStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), clock_(clock) {}

void RuleHandler::Create(http::Context& c) const {
  RuleRequest req;
  if (!bindRule(c, req)) return;
  models::Rule rule;
  rule.ID = base::NewUUID();
  applyRule(req, rule);
  rule.Direction = req.Direction.empty() ? models::RuleDirectionBoth : req.Direction;
  rule.Enabled = true;
  rule.CreatedAt = rule.UpdatedAt = clock_.Now();
  if (!saveNew(
          c, rule, [&] { store_->Save(rule); },
          StoreFailure::Logged(logger_, "Failed to save rule", "failed to save rule"),
          [&] { return store_->Get(rule.ID); }))
    return;
  c.JSON(201, rule.ToJson());
}

void RuleHandler::List(http::Context& c) const {
  auto rules = storeRead(c, [&] { return store_->List(); }, StoreFailure::Noted("failed to list rules"));
  if (!rules) return;
  base::Json arr = base::Json::array();
  for (const auto& r : *rules) arr.push_back(r.ToJson());
  c.JSON(200, arr);
}

void RuleHandler::Get(http::Context& c) const {
  auto rule = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "rule not found");
  if (!rule) return;
  c.JSON(200, rule->ToJson());
}

void RuleHandler::Update(http::Context& c) const {
  auto rule = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "rule not found");
  if (!rule) return;
  RuleRequest req;
  if (!bindRule(c, req)) return;
  applyRule(req, *rule);
  if (!req.Direction.empty()) rule->Direction = req.Direction;
  rule->UpdatedAt = clock_.Now();
  try {
    store_->Update(*rule);
  } catch (const std::exception& e) {
    c.AddError(e.what());
    return fail(c, 500, "failed to update rule");
  }
  c.JSON(200, rule->ToJson());
}

void RuleHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    c.AddError(e.what());
    return fail(c, 500, "failed to delete rule");
  }
  c.JSON(200, base::Json{{"status", "deleted"}});
}

// ---- service profiles -------------------------------------------------------------

namespace {

struct ProfileOverrides {
  std::optional<double> BaselineAlpha;
  std::optional<int64_t> MinBaselineSamples;
  std::optional<double> PacketRateZ;
  std::optional<uint64_t> MinPacketRate;
};

void bindOverrides(http::JSONBinder& b, ProfileOverrides& o) {
  b.Optional("baseline_alpha", "BaselineAlpha", o.BaselineAlpha);
  b.Optional("min_baseline_samples", "MinBaselineSamples", o.MinBaselineSamples);
  b.Optional("packet_rate_z", "PacketRateZ", o.PacketRateZ);
  b.Optional("min_packet_rate", "MinPacketRate", o.MinPacketRate);
}

void applyOverrides(const ProfileOverrides& o, models::ServiceProfile& p) {
  p.BaselineAlpha = o.BaselineAlpha;
  p.MinBaselineSamples = o.MinBaselineSamples;
  p.PacketRateZ = o.PacketRateZ;
  p.MinPacketRate = o.MinPacketRate;
}

// Profiles are kept per address or prefix; the cache matches both.
bool validProfileIP(const std::string& ip) { return isAddress(ip) || isPrefix(ip); }

base::Json defaultsFor(const std::string& serviceType) {
  auto table = models::BuiltInServiceDefaults();
  auto it = table.find(serviceType);
  if (it == table.end()) return base::Json(nullptr);
  return it->second.ToJson();
}

}  // namespace

ServiceHandler::ServiceHandler(logging::Logger logger, storage::ServiceProfileStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), clock_(clock) {}

void ServiceHandler::Create(http::Context& c) const {
  models::ServiceProfile p;
  ProfileOverrides o;
  try {
    http::JSONBinder b(c.Body(), "handlers.CreateServiceProfileRequest");
    b.Field("ip", "IP", p.IP, http::Required);
    b.Field("service_type", "ServiceType", p.ServiceType, http::Required);
    bindOverrides(b, o);
    b.Field("description", "Description", p.Description);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!validProfileIP(p.IP)) return fail(c, 400, "invalid ip: " + p.IP);
  p.ID = base::NewUUID();
  applyOverrides(o, p);
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  // The store keeps one profile per address: a second create for it updates
  // the stored one, whose id is the one to answer.
  if (!saveNew(c, p, [&] { store_->Save(p); }, {}, [&] { return store_->GetByIP(p.IP); })) return;
  c.JSON(201, p.ToJson());
}

void ServiceHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, listWithTotal("profiles", *all));
}

void ServiceHandler::Get(http::Context& c) const {
  auto p = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "profile not found");
  if (!p) return;
  c.JSON(200, p->ToJson());
}

void ServiceHandler::Update(http::Context& c) const {
  auto p = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "profile not found");
  if (!p) return;
  std::optional<std::string> ip, serviceType, description;
  ProfileOverrides o;
  try {
    http::JSONBinder b(c.Body(), "handlers.UpdateServiceProfileRequest");
    b.Optional("ip", "IP", ip);
    b.Optional("service_type", "ServiceType", serviceType);
    bindOverrides(b, o);
    b.Optional("description", "Description", description);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  const models::ServiceProfile old = *p;
  if (ip && !ip->empty() && *ip != p->IP) {
    if (!validProfileIP(*ip)) return fail(c, 400, "invalid ip: " + *ip);
    p->IP = *ip;
  }
  if (serviceType && !serviceType->empty()) p->ServiceType = *serviceType;
  if (description) p->Description = *description;
  applyOverrides(o, *p);
  p->UpdatedAt = clock_.Now();
  try {
    if (p->IP == old.IP) {
      store_->Save(*p);
    } else {
      moveProfile(old, *p);
    }
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  c.JSON(200, p->ToJson());
}

// The store saves by address and cannot move a row to another one: the
// profile leaves its old address and is stored again under its own id. An
// address that another profile holds already is refused.
void ServiceHandler::moveProfile(const models::ServiceProfile& old, const models::ServiceProfile& next) const {
  if (auto other = store_->GetByIP(next.IP); other && other->ID != next.ID)
    throw base::Error("a profile for " + next.IP + " exists already");
  store_->Delete(old.ID);
  try {
    store_->Save(next);
  } catch (const std::exception& e) {
    try {
      store_->Save(old);
    } catch (const std::exception& restore) {
      logger_.Error("Failed to restore service profile", {logging::String("id", old.ID), logging::Err(restore)});
    }
    throw;
  }
}

void ServiceHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  c.JSON(200, base::Json{{"deleted", true}});
}

void ServiceHandler::Defaults(http::Context& c) const {
  c.JSON(200, models::ServiceDefaultsTableJson(models::BuiltInServiceDefaults()));
}

void ServiceHandler::Resolve(http::Context& c) const {
  std::string ip = c.Query("ip");
  if (ip.empty()) return fail(c, 400, "ip parameter required");
  std::optional<models::ServiceProfile> p;
  try {
    p = store_->GetByIP(ip);
  } catch (const std::exception& e) {
    // A failed lookup answers as "no profile".
    c.AddError(e.what());
  }
  base::Json out = base::Json::object();
  out["ip"] = ip;
  out["profile"] = p ? p->ToJson() : base::Json(nullptr);
  out["effective_defaults"] = defaultsFor(p ? p->ServiceType : std::string(models::ServiceTypeGeneric));
  c.JSON(200, out);
}

// ---- scrub rules --------------------------------------------------------------------

ScrubHandler::ScrubHandler(logging::Logger logger, storage::ScrubRuleStorer* store)
    : logger_(std::move(logger)), store_(store) {}

void ScrubHandler::ListActive(http::Context& c) const {
  std::string target = c.Query("target_ip");
  auto rules = storeRead(c, [&] { return target.empty() ? store_->ListActive() : store_->ListByTarget(target); });
  if (rules) c.JSON(200, arrayOrNull(*rules));
}

void ScrubHandler::ListByAttack(http::Context& c) const {
  if (auto rules = storeRead(c, [&] { return store_->ListByAttack(c.Param("attack_id")); }))
    c.JSON(200, arrayOrNull(*rules));
}

}  // namespace torvane::api::handlers
