#include "api/handlers/service_handler.h"

#include "api/handlers/common.h"
#include "records/checks.h"
#include "base/encoding.h"
#include "base/error.h"
#include "http/bind.h"
#include "models/service_profile.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"
#include "storage/service_profiles_db.h"

namespace torvane::api::handlers {

namespace {

struct ProfileOverrides {
  std::optional<double> BaselineAlpha;
  std::optional<int64_t> MinBaselineSamples;
  std::optional<double> PacketRateZ;
  std::optional<uint64_t> MinPacketRate;
};

void bindOverrides(http::JSONBinder& b, ProfileOverrides& o) {
  b.Optional("baseline_alpha", o.BaselineAlpha);
  b.Optional("min_baseline_samples", o.MinBaselineSamples);
  b.Optional("packet_rate_z", o.PacketRateZ);
  b.Optional("min_packet_rate", o.MinPacketRate);
}

void applyOverrides(const ProfileOverrides& o, models::ServiceProfile& p) {
  p.BaselineAlpha = o.BaselineAlpha;
  p.MinBaselineSamples = o.MinBaselineSamples;
  p.PacketRateZ = o.PacketRateZ;
  p.MinPacketRate = o.MinPacketRate;
}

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
    http::JSONBinder b(c.Body());
    b.Field("ip", p.IP, http::Required);
    b.Field("service_type", p.ServiceType, http::Required);
    bindOverrides(b, o);
    b.Field("description", p.Description);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!IsAddressOrPrefix(p.IP)) return fail(c, 400, "invalid ip: " + p.IP);
  p.ID = base::NewUUID();
  applyOverrides(o, p);
  if (auto e = ServiceProfileError(p)) return fail(c, 400, *e);
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  // The store keeps one profile per address: a second create for it updates
  // the stored one, whose id is the one to answer.
  if (!saveNew(
          c, p, [&] { store_->Save(p); }, {}, [&] { return store_->GetByIP(p.IP); }))
    return;
  c.JSON(201, p.ToJson());
}

void ServiceHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, listWithTotal("profiles", *all));
}

void ServiceHandler::Get(http::Context& c) const {
  auto p = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "profile not found");
  if (!p) return;
  c.JSON(200, p->ToJson());
}

void ServiceHandler::Update(http::Context& c) const {
  auto p = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "profile not found");
  if (!p) return;
  std::optional<std::string> ip, serviceType, description;
  ProfileOverrides o;
  try {
    http::JSONBinder b(c.Body());
    b.Optional("ip", ip);
    b.Optional("service_type", serviceType);
    bindOverrides(b, o);
    b.Optional("description", description);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  const models::ServiceProfile old = *p;
  if (ip && !ip->empty() && *ip != p->IP) {
    if (!IsAddressOrPrefix(*ip)) return fail(c, 400, "invalid ip: " + *ip);
    p->IP = *ip;
  }
  if (serviceType && !serviceType->empty()) p->ServiceType = *serviceType;
  if (description) p->Description = *description;
  applyOverrides(o, *p);
  if (auto e = ServiceProfileError(*p)) return fail(c, 400, *e);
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

void ServiceHandler::moveProfile(const models::ServiceProfile& old, const models::ServiceProfile& next) const {
  MoveServiceProfile(*store_, old, next, logger_);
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

void ServiceHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"POST", "/services", &ServiceHandler::Create},
                     {"GET", "/services", &ServiceHandler::List},
                     {"GET", "/services/:id", &ServiceHandler::Get},
                     {"PUT", "/services/:id", &ServiceHandler::Update},
                     {"DELETE", "/services/:id", &ServiceHandler::Delete},
                     {"GET", "/services/defaults", &ServiceHandler::Defaults},
                     {"GET", "/services/resolve", &ServiceHandler::Resolve},
                 });
}

}  // namespace torvane::api::handlers
