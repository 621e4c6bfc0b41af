#include "api/handlers/label_handler.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

constexpr char kDuplicate[] = "a label for this ip_prefix exists already";

bool withinLimits(http::Context& c, const models::IPLabel& l) {
  if (auto e = LabelLengthsError(l)) {
    fail(c, 400, *e);
    return false;
  }
  return true;
}

}  // namespace

LabelHandler::LabelHandler(logging::Logger logger, storage::IPLabelStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), clock_(clock) {}

void LabelHandler::Create(http::Context& c) const {
  models::IPLabel l;
  try {
    http::JSONBinder b(c.Body());
    b.Field("ip_prefix", l.IPPrefix, http::Required);
    b.Field("name", l.Name, http::Required);
    b.Field("description", l.Description);
    b.Field("customer_id", l.CustomerID);
    b.Field("color", l.Color);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!IsAddressOrPrefix(l.IPPrefix)) return fail(c, 400, "invalid ip_prefix: " + l.IPPrefix);
  if (!withinLimits(c, l)) return;
  l.ID = base::NewUUID();
  l.CreatedAt = l.UpdatedAt = clock_.Now();
  const auto failed = StoreFailure().OnDuplicate(kDuplicate);
  if (!saveNew(
          c, l, [&] { store_->Save(l); }, failed, [&] { return store_->Get(l.ID); }))
    return;
  c.JSON(201, l.ToJson());
}

void LabelHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, arrayOrNull(*all));
}

void LabelHandler::Get(http::Context& c) const {
  std::optional<models::IPLabel> l;
  try {
    l = store_->Get(c.Param("id"));
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  if (!l) return fail(c, 404, "label not found");
  c.JSON(200, l->ToJson());
}

void LabelHandler::Update(http::Context& c) const {
  auto l = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "label not found");
  if (!l) return;
  std::string prefix, name;
  try {
    http::JSONBinder b(c.Body());
    b.Field("ip_prefix", prefix);
    b.Field("name", name);
    // Left out, these three are cleared.
    l->Description.clear();
    l->CustomerID.clear();
    l->Color.clear();
    b.Field("description", l->Description);
    b.Field("customer_id", l->CustomerID);
    b.Field("color", l->Color);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!prefix.empty()) {
    if (!IsAddressOrPrefix(prefix)) return fail(c, 400, "invalid ip_prefix: " + prefix);
    l->IPPrefix = prefix;
  }
  if (!name.empty()) l->Name = name;
  if (!withinLimits(c, *l)) return;
  l->UpdatedAt = clock_.Now();
  if (!storeWrite(
          c, [&] { store_->Save(*l); }, StoreFailure().OnDuplicate(kDuplicate)))
    return;
  try {
    if (auto stored = store_->Get(l->ID)) l = *stored;
  } catch (const std::exception& e) {
    c.AddError(e.what());
  }
  c.JSON(200, l->ToJson());
}

void LabelHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  c.JSON(200, base::Json{{"deleted", true}});
}

void LabelHandler::Resolve(http::Context& c) const {
  std::string ip = c.Query("ip");
  if (ip.empty()) return fail(c, 400, "ip parameter required");
  auto label = store_->ResolveLabel(ip);
  base::Json out = base::Json::object();
  out["label"] = label ? label->ToJson() : base::Json(nullptr);
  c.JSON(200, out);
}

void LabelHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"POST", "/labels", &LabelHandler::Create},
                     {"GET", "/labels", &LabelHandler::List},
                     {"GET", "/labels/:id", &LabelHandler::Get},
                     {"PUT", "/labels/:id", &LabelHandler::Update},
                     {"DELETE", "/labels/:id", &LabelHandler::Delete},
                     {"GET", "/labels/resolve", &LabelHandler::Resolve},
                 });
}

}  // namespace torvane::api::handlers
