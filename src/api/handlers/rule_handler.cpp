#include "api/handlers/rule_handler.h"

#include "api/handlers/common.h"
#include "records/checks.h"
#include "base/encoding.h"
#include "base/error.h"
#include "http/bind.h"
#include "models/rule.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"
#include "storage/rules_db.h"

namespace torvane::api::handlers {

namespace {

// Decodes and checks the body; on failure the answer is sent and false
// returned. Addresses, prefixes and the port are checked so that a rule the
// enforcer could never match is refused up front.
bool bindRule(http::Context& c, RuleRequest& r) {
  try {
    http::JSONBinder b(c.Body());
    b.Field("name", r.Name, http::Required);
    b.Field("action", r.Action, http::Required);
    b.Field("source_ip", r.SourceIP);
    b.Field("source_cidr", r.SourceCIDR);
    b.Field("dest_ip", r.DestIP);
    b.Field("dest_cidr", r.DestCIDR);
    b.Field("protocol", r.Protocol);
    b.Field("dest_port", r.DestPort);
    b.Field("direction", r.Direction);
    b.Field("threshold_pps", r.ThresholdPPS);
    b.Field("threshold_bps", r.ThresholdBPS);
    b.Field("priority", r.Priority);
    b.Validate();
  } catch (const http::BindError& e) {
    fail(c, 400, e.what());
    return false;
  }
  if (auto e = RuleRequestError(r)) {
    fail(c, 400, *e);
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
  auto rules = storeRead(
      c, [&] { return store_->List(); }, StoreFailure::Noted("failed to list rules"));
  if (!rules) return;
  base::Json arr = base::Json::array();
  for (const auto& r : *rules) arr.push_back(r.ToJson());
  c.JSON(200, arr);
}

void RuleHandler::Get(http::Context& c) const {
  auto rule = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "rule not found");
  if (!rule) return;
  c.JSON(200, rule->ToJson());
}

void RuleHandler::Update(http::Context& c) const {
  auto rule = findOr404(
      c, [&] { return store_->Get(c.Param("id")); }, "rule not found");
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

void RuleHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"POST", "/rules", &RuleHandler::Create},
                     {"GET", "/rules", &RuleHandler::List},
                     {"GET", "/rules/:id", &RuleHandler::Get},
                     {"PUT", "/rules/:id", &RuleHandler::Update},
                     {"DELETE", "/rules/:id", &RuleHandler::Delete},
                 });
}

}  // namespace torvane::api::handlers
