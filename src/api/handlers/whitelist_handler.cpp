#include "api/handlers/whitelist_handler.h"

#include "api/handlers/common.h"
#include "records/checks.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "mitigation/whitelist.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

WhitelistHandler::WhitelistHandler(logging::Logger logger, storage::WhitelistStorer* store,
                                   mitigation::WhitelistMatcher* matcher, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), matcher_(matcher), clock_(clock) {}

void WhitelistHandler::reloadMatcher(http::Context& c) const {
  if (!matcher_) return;
  try {
    matcher_->Reload(store_->List());
  } catch (const std::exception& e) {
    // The matcher keeps its networks; the change is stored and reaches it
    // at the next successful reload.
    logger_.Warn("Failed to reload whitelist", {logging::Err(e)});
    c.AddError(e.what());
  }
}

void WhitelistHandler::List(http::Context& c) const {
  if (auto all = storeRead(c, [&] { return store_->List(); })) c.JSON(200, arrayOrNull(*all));
}

void WhitelistHandler::Create(http::Context& c) const {
  models::WhitelistEntry e;
  try {
    http::JSONBinder b(c.Body());
    b.Field("prefix", e.Prefix, http::Required);
    b.Field("description", e.Description);
    b.Validate();
  } catch (const http::BindError& err) {
    return fail(c, 400, err.what());
  }
  if (auto err = WhitelistPrefixError(e.Prefix)) return fail(c, 400, *err);
  if (auto err = WhitelistDescriptionError(e.Description)) return fail(c, 400, *err);
  e.ID = base::NewUUID();
  e.CreatedAt = e.UpdatedAt = clock_.Now();
  if (!saveNew(
          c, e, [&] { store_->Save(e); }, {}, [&] { reloadMatcher(c); }, [&] { return store_->Get(e.ID); }))
    return;
  c.JSON(201, e.ToJson());
}

void WhitelistHandler::Delete(http::Context& c) const {
  try {
    store_->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  reloadMatcher(c);
  c.JSON(200, base::Json{{"status", "deleted"}});
}

void WhitelistHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/whitelist", &WhitelistHandler::List},
                     {"POST", "/whitelist", &WhitelistHandler::Create},
                     {"DELETE", "/whitelist/:id", &WhitelistHandler::Delete},
                 });
}

}  // namespace torvane::api::handlers
