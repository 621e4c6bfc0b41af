#include "api/handlers/network_handler.h"

#include "api/handlers/common.h"
#include "records/checks.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "ipfix/network_matcher.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

constexpr char kDuplicatePrefix[] = "a network prefix with this prefix exists already";

// Replaces `prefix` by its canonical network text; an unfit one is answered
// 400 with the reason and gives false.
bool canonical(http::Context& c, std::string& prefix) {
  if (auto e = NetworkPrefixError(prefix)) {
    fail(c, 400, *e);
    return false;
  }
  return true;
}

bool withinLimits(http::Context& c, const models::NetworkPrefix& p) {
  if (auto e = NetworkPrefixLengthsError(p)) {
    fail(c, 400, *e);
    return false;
  }
  return true;
}

}  // namespace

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
    http::JSONBinder b(c.Body());
    b.Field("prefix", p.Prefix, http::Required);
    b.Field("name", p.Name);
    b.Field("description", p.Description);
    b.Optional("auto_protect", autoProtect);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!canonical(c, p.Prefix)) return;
  if (!withinLimits(c, p)) return;
  p.ID = base::NewUUID();
  p.AutoProtect = autoProtect.value_or(true);
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  // A prefix text stored already keeps its row (and id): answer that row.
  if (!saveNew(
          c, p, [&] { store_->Save(p); }, StoreFailure().OnDuplicate(kDuplicatePrefix), [&] { refreshMatcher(); },
          [&] { return store_->GetByPrefix(p.Prefix); }))
    return;
  c.JSON(201, p.ToJson());
}

void NetworkHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, listWithTotal("prefixes", *all));
}

void NetworkHandler::Get(http::Context& c) const {
  auto p = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "prefix not found");
  if (!p) return;
  c.JSON(200, p->ToJson());
}

void NetworkHandler::Update(http::Context& c) const {
  auto p = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "prefix not found");
  if (!p) return;
  std::optional<std::string> prefix, name, description;
  std::optional<bool> autoProtect;
  try {
    http::JSONBinder b(c.Body());
    b.Optional("prefix", prefix);
    b.Optional("name", name);
    b.Optional("description", description);
    b.Optional("auto_protect", autoProtect);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (prefix) {
    if (!canonical(c, *prefix)) return;
    p->Prefix = *prefix;
  }
  if (name) p->Name = *name;
  if (description) p->Description = *description;
  if (!withinLimits(c, *p)) return;
  if (autoProtect) p->AutoProtect = *autoProtect;
  p->UpdatedAt = clock_.Now();
  if (!storeWrite(
          c, [&] { store_->Save(*p); }, StoreFailure().OnDuplicate(kDuplicatePrefix)))
    return;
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

void NetworkHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"POST", "/network/prefixes", &NetworkHandler::Create},
                     {"GET", "/network/prefixes", &NetworkHandler::List},
                     {"GET", "/network/prefixes/:id", &NetworkHandler::Get},
                     {"PUT", "/network/prefixes/:id", &NetworkHandler::Update},
                     {"DELETE", "/network/prefixes/:id", &NetworkHandler::Delete},
                     {"GET", "/network/contains", &NetworkHandler::ContainsIP},
                 });
}

}  // namespace torvane::api::handlers
