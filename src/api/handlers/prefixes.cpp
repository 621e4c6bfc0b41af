#include "api/handlers/prefixes.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "ipfix/network_matcher.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

bool isCIDR(const std::string& text) { return netutil::Prefix::Parse(text).has_value(); }

}  // namespace

// ---- network prefixes -------------------------------------------------------------

NetworkHandler::NetworkHandler(logging::Logger logger, storage::NetworkPrefixStorer* store,
                               std::shared_ptr<ipfix::NetworkMatcher> matcher, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), networkMatcher_(std::move(matcher)), clock_(clock) {}

void NetworkHandler::refreshMatcher() const {
  if (!networkMatcher_) return;
  std::vector<models::NetworkPrefix> all;
  try {
    all = store_->List();
  } catch (const std::exception& e) {
    // The matcher keeps its list; it catches up at the next refresh.
    logger_.Debug("Network matcher refresh skipped", {logging::Err(e)});
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(all.size());
  for (const auto& p : all) texts.push_back(p.Prefix);
  networkMatcher_->UpdatePrefixes(texts);
}

void NetworkHandler::Create(http::Context& c) const {
  models::NetworkPrefix p;
  std::optional<bool> autoProtect;
  try {
    http::JSONBinder b(c.Body(), "handlers.CreateNetworkPrefixRequest");
    b.Field("prefix", "Prefix", p.Prefix, http::Required);
    b.Field("name", "Name", p.Name);
    b.Field("description", "Description", p.Description);
    b.Optional("auto_protect", "AutoProtect", autoProtect);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!isCIDR(p.Prefix)) return fail(c, 400, "Invalid CIDR format");
  p.ID = base::NewUUID();
  p.AutoProtect = autoProtect.value_or(true);
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  // A prefix text stored already keeps its row (and id): answer that row.
  if (!saveNew(
          c, p, [&] { store_->Save(p); }, {}, [&] { refreshMatcher(); }, [&] { return store_->GetByPrefix(p.Prefix); }))
    return;
  c.JSON(201, p.ToJson());
}

void NetworkHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, listWithTotal("prefixes", *all));
}

void NetworkHandler::Get(http::Context& c) const {
  auto p = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "prefix not found");
  if (!p) return;
  c.JSON(200, p->ToJson());
}

void NetworkHandler::Update(http::Context& c) const {
  auto p = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "prefix not found");
  if (!p) return;
  std::optional<std::string> prefix, name, description;
  std::optional<bool> autoProtect;
  try {
    http::JSONBinder b(c.Body(), "handlers.UpdateNetworkPrefixRequest");
    b.Optional("prefix", "Prefix", prefix);
    b.Optional("name", "Name", name);
    b.Optional("description", "Description", description);
    b.Optional("auto_protect", "AutoProtect", autoProtect);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (prefix) {
    if (!isCIDR(*prefix)) return fail(c, 400, "Invalid CIDR format");
    p->Prefix = *prefix;
  }
  if (name) p->Name = *name;
  if (description) p->Description = *description;
  if (autoProtect) p->AutoProtect = *autoProtect;
  p->UpdatedAt = clock_.Now();
  try {
    store_->Save(*p);
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  refreshMatcher();
  c.JSON(200, p->ToJson());
}

void NetworkHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  refreshMatcher();
  c.JSON(200, base::Json{{"deleted", true}});
}

void NetworkHandler::ContainsIP(http::Context& c) const {
  std::string ip = c.Query("ip");
  if (ip.empty()) return fail(c, 400, "ip parameter required");
  bool contains = false;
  try {
    contains = store_->ContainsIP(ip);
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  base::Json out = base::Json::object();
  out["ip"] = ip;
  out["contains"] = contains;
  c.JSON(200, out);
}

// ---- protected prefixes -----------------------------------------------------------

ProtectedHandler::ProtectedHandler(logging::Logger logger, storage::ProtectedStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), protectedStore_(store), clock_(clock) {}

void ProtectedHandler::Create(http::Context& c) const {
  std::string prefix, ip, cidr;
  models::ProtectedPrefix p;
  try {
    http::JSONBinder b(c.Body(), "handlers.CreateProtectedRequest");
    b.Field("prefix", "Prefix", prefix);
    b.Field("ip", "IP", ip);
    b.Field("cidr", "CIDR", cidr);
    b.Field("customer_id", "CustomerID", p.CustomerID, http::Required);
    b.Field("customer_name", "CustomerName", p.CustomerName);
    b.Field("protection_mode", "ProtectionMode", p.ProtectionMode);
    b.Field("description", "Description", p.Description);
    b.Validate();
  } catch (const http::BindError& e) {
    c.AddError(e.what());
    return fail(c, 400, "Invalid request body");
  }
  std::string addr = !prefix.empty() ? prefix : !cidr.empty() ? cidr : ip;
  if (addr.empty()) return fail(c, 400, "prefix is required");
  try {
    p.Prefix = netutil::ParseIPOrCIDR(addr);
  } catch (const std::exception& e) {
    return fail(c, 400, std::string("Invalid prefix: ") + e.what());
  }
  try {
    if (protectedStore_->GetByIP(p.Prefix)) return fail(c, 409, "Protected prefix already exists");
  } catch (const std::exception& e) {
    // The store's uniqueness still guards the save below.
    c.AddError(e.what());
  }
  p.ID = base::NewUUID();
  if (p.ProtectionMode.empty()) p.ProtectionMode = models::ProtectionModeStandard;
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  if (!storeWrite(
          c, [&] { protectedStore_->Save(p); },
          StoreFailure::Logged(logger_, "Failed to save protected prefix", "Failed to save protected prefix")))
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
  auto p = findOr404(c, [&] { return protectedStore_->Get(c.Param("id")); }, "Protected prefix not found");
  if (!p) return;
  std::optional<std::string> prefix, ip, cidr, customerID, customerName, mode, description;
  try {
    http::JSONBinder b(c.Body(), "handlers.UpdateProtectedRequest");
    b.Optional("prefix", "Prefix", prefix);
    b.Optional("ip", "IP", ip);
    b.Optional("cidr", "CIDR", cidr);
    b.Optional("customer_id", "CustomerID", customerID);
    b.Optional("customer_name", "CustomerName", customerName);
    b.Optional("protection_mode", "ProtectionMode", mode);
    b.Optional("description", "Description", description);
    b.Validate();
  } catch (const http::BindError& e) {
    c.AddError(e.what());
    return fail(c, 400, "Invalid request body");
  }
  const std::optional<std::string>* given = prefix ? &prefix : cidr ? &cidr : ip ? &ip : nullptr;
  if (given) {
    const char* label = given == &prefix ? "Invalid prefix: " : given == &cidr ? "Invalid CIDR: " : "Invalid IP: ";
    try {
      p->Prefix = netutil::ParseIPOrCIDR(**given);
    } catch (const std::exception& e) {
      return fail(c, 400, std::string(label) + e.what());
    }
  }
  if (customerID) p->CustomerID = *customerID;
  if (customerName) p->CustomerName = *customerName;
  if (mode) p->ProtectionMode = *mode;
  if (description) p->Description = *description;
  p->UpdatedAt = clock_.Now();
  try {
    protectedStore_->Save(*p);
  } catch (const std::exception& e) {
    logger_.Error("Failed to update protected prefix", {logging::Err(e)});
    return fail(c, 500, "Failed to update protected prefix");
  }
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

}  // namespace torvane::api::handlers
