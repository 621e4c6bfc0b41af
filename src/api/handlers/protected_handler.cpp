#include "api/handlers/protected_handler.h"

#include "api/handlers/common.h"
#include "records/checks.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

constexpr char kDuplicate[] = "Protected prefix already exists";

bool withinLimits(http::Context& c, const models::ProtectedPrefix& p) {
  if (auto e = ProtectedLengthsError(p)) {
    fail(c, 400, *e);
    return false;
  }
  return true;
}

}  // namespace

ProtectedHandler::ProtectedHandler(logging::Logger logger, storage::ProtectedStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), protectedStore_(store), clock_(clock) {}

void ProtectedHandler::Create(http::Context& c) const {
  std::string prefix, ip, cidr;
  models::ProtectedPrefix p;
  try {
    http::JSONBinder b(c.Body());
    b.Field("prefix", prefix);
    b.Field("ip", ip);
    b.Field("cidr", cidr);
    b.Field("customer_id", p.CustomerID, http::Required);
    b.Field("customer_name", p.CustomerName);
    b.Field("protection_mode", p.ProtectionMode);
    b.Field("description", p.Description);
    b.Validate();
  } catch (const http::BindError& e) {
    c.AddError(e.what());
    return fail(c, 400, "Invalid request body");
  }
  std::string addr = !prefix.empty() ? prefix : !cidr.empty() ? cidr : ip;
  if (addr.empty()) return fail(c, 400, "prefix is required");
  p.Prefix = addr;
  if (auto e = ProtectedPrefixError(p.Prefix)) return fail(c, 400, *e);
  if (p.ProtectionMode.empty()) p.ProtectionMode = models::ProtectionModeStandard;
  if (auto e = ProtectionModeError(p.ProtectionMode)) return fail(c, 400, *e);
  if (!withinLimits(c, p)) return;
  try {
    if (protectedStore_->GetByIP(p.Prefix)) return fail(c, 409, kDuplicate);
  } catch (const std::exception& e) {
    // The store's uniqueness still guards the save below.
    c.AddError(e.what());
  }
  p.ID = base::NewUUID();
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  if (!storeWrite(
          c, [&] { protectedStore_->Save(p); },
          StoreFailure::Logged(logger_, "Failed to save protected prefix", "Failed to save protected prefix")
              .OnDuplicate(kDuplicate)))
    return;
  logger_.Info("Protected prefix added", {logging::String("prefix", p.Prefix)});
  c.JSON(201, p.ToJson());
}

void ProtectedHandler::List(http::Context& c) const {
  auto all = storeRead(
      c, [&] { return protectedStore_->List(); },
      StoreFailure::Logged(logger_, "Failed to list protected prefixes", "Failed to list protected prefixes"));
  if (all) c.JSON(200, listWithTotal("protected", *all));
}

void ProtectedHandler::Get(http::Context& c) const {
  std::optional<models::ProtectedPrefix> p;
  try {
    p = protectedStore_->Get(c.Param("id"));
  } catch (const std::exception& e) {
    logger_.Error("Failed to get protected prefix", {logging::Err(e)});
    return fail(c, 500, "Failed to get protected prefix");
  }
  if (!p) return fail(c, 404, "Protected prefix not found");
  c.JSON(200, p->ToJson());
}

void ProtectedHandler::Update(http::Context& c) const {
  auto p = findOr404(
      c, [&] { return protectedStore_->Get(c.Param("id")); }, "Protected prefix not found");
  if (!p) return;
  std::optional<std::string> prefix, ip, cidr, customerID, customerName, mode, description;
  try {
    http::JSONBinder b(c.Body());
    b.Optional("prefix", prefix);
    b.Optional("ip", ip);
    b.Optional("cidr", cidr);
    b.Optional("customer_id", customerID);
    b.Optional("customer_name", customerName);
    b.Optional("protection_mode", mode);
    b.Optional("description", description);
    b.Validate();
  } catch (const http::BindError& e) {
    c.AddError(e.what());
    return fail(c, 400, "Invalid request body");
  }
  const std::optional<std::string>* given = prefix ? &prefix : cidr ? &cidr : ip ? &ip : nullptr;
  if (given) {
    const char* label = given == &prefix ? "Invalid prefix" : given == &cidr ? "Invalid CIDR" : "Invalid IP";
    std::string canonical = **given;
    if (auto e = ProtectedPrefixError(canonical, label)) return fail(c, 400, *e);
    p->Prefix = canonical;
  }
  if (customerID) p->CustomerID = *customerID;
  if (customerName) p->CustomerName = *customerName;
  if (mode) {
    if (auto e = ProtectionModeError(*mode)) return fail(c, 400, *e);
    p->ProtectionMode = *mode;
  }
  if (description) p->Description = *description;
  if (!withinLimits(c, *p)) return;
  p->UpdatedAt = clock_.Now();
  const auto failed =
      StoreFailure::Logged(logger_, "Failed to update protected prefix", "Failed to update protected prefix");
  if (!storeWrite(
          c, [&] { protectedStore_->Save(*p); }, failed.OnDuplicate(kDuplicate)))
    return;
  c.JSON(200, p->ToJson());
}

void ProtectedHandler::Delete(http::Context& c) const {
  try {
    protectedStore_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    logger_.Error("Failed to delete protected prefix", {logging::Err(e)});
    return fail(c, 500, "Failed to delete protected prefix");
  }
  c.JSON(200, base::Json{{"message", "Protected prefix removed"}});
}

void ProtectedHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/protected", &ProtectedHandler::List},
                     {"GET", "/protected/:id", &ProtectedHandler::Get},
                     {"POST", "/protected", &ProtectedHandler::Create},
                     {"PUT", "/protected/:id", &ProtectedHandler::Update},
                     {"DELETE", "/protected/:id", &ProtectedHandler::Delete},
                 });
}

}  // namespace torvane::api::handlers
