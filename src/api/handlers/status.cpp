#include "api/handlers/status.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "bgp/speaker.h"
#include "mitigation/engine.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

namespace {

base::Json errorBody(std::string_view msg) {
  base::Json j = base::Json::object();
  j["error"] = std::string(msg);
  return j;
}

template <class T>
base::Json arrayOf(const std::vector<T>& items) {
  base::Json arr = base::Json::array();
  for (const auto& it : items) arr.push_back(it.ToJson());
  return arr;
}

}  // namespace

int ParseListLimit(const std::string& text, int def) {
  if (text.empty()) return def;
  for (char ch : text)
    if (ch < '0' || ch > '9') return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v <= 0) return def;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int>(v);
}

// ---- status -------------------------------------------------------------------

StatusHandler::StatusHandler(logging::Logger logger, std::string edgeName, std::string region, std::string version,
                             base::Time startTime, mitigation::Engine* mitigator, bgp::Speaker* speaker,
                             base::Clock& clock)
    : logger_(std::move(logger)),
      edgeName_(std::move(edgeName)),
      region_(std::move(region)),
      version_(std::move(version)),
      startTime_(startTime),
      mitigator_(mitigator),
      bgpSpeaker_(speaker),
      clock_(clock) {}

void StatusHandler::Status(http::Context& c) const {
  int64_t activeBlocks = mitigator_ ? static_cast<int64_t>(mitigator_->GetActiveMitigations().size()) : 0;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - startTime_).count();
  base::Json out = base::Json::object();
  out["edge_name"] = edgeName_;
  out["region"] = region_;
  out["version"] = version_;
  out["online"] = true;
  out["active_blocks"] = activeBlocks;
  out["uptime"] = static_cast<int64_t>(uptime);
  out["started_at"] = base::TimeJson(startTime_);
  out["bgp_enabled"] = bgpSpeaker_ != nullptr;
  out["bgp_established"] = bgpSpeaker_ ? bgpSpeaker_->IsEstablished() : false;
  out["bgp_active_paths"] = bgpSpeaker_ ? bgpSpeaker_->ActivePathCount() : int64_t{0};
  c.JSON(200, out);
}

// ---- attacks ------------------------------------------------------------------

AttackHandler::AttackHandler(logging::Logger logger, storage::AttackStorer* store)
    : logger_(std::move(logger)), store_(store) {}

void AttackHandler::List(http::Context& c) const {
  std::string status = c.Query("status");
  std::string target = c.Query("target_ip");
  std::string direction = c.Query("direction");
  base::Time since{};
  if (auto s = c.Query("since"); !s.empty()) {
    if (auto t = base::ParseRFC3339(s)) since = *t;
  }
  int limit = std::min(ParseListLimit(c.DefaultQuery("limit", "100"), 100), kMaxListLimit);
  std::vector<models::Attack> attacks;
  try {
    attacks = store_->List(status, target, direction, since, limit);
  } catch (const std::exception& e) {
    logger_.Error("Failed to list attacks", {logging::Err(e)});
    c.JSON(500, errorBody("failed to list attacks"));
    return;
  }
  c.JSON(200, arrayOf(attacks));
}

void AttackHandler::ListActive(http::Context& c) const {
  std::vector<models::Attack> active;
  try {
    active = store_->List(models::AttackStatusActive, "", "", base::Time{}, kMaxListLimit);
  } catch (const std::exception& e) {
    c.AddError(e.what());
    c.JSON(500, errorBody("failed to list active attacks"));
    return;
  }
  base::Json out = arrayOf(active);
  try {
    for (const auto& a : store_->List(models::AttackStatusPending, "", "", base::Time{}, kMaxListLimit)) out.push_back(a.ToJson());
  } catch (const std::exception& e) {
    // The active attacks alone still answer the question.
    c.AddError(std::string("pending attacks: ") + e.what());
  }
  c.JSON(200, out);
}

void AttackHandler::Get(http::Context& c) const {
  std::optional<models::Attack> attack;
  try {
    attack = store_->Get(c.Param("id"));
  } catch (const std::exception& e) {
    c.AddError(e.what());
  }
  if (!attack) {
    c.JSON(404, errorBody("attack not found"));
    return;
  }
  c.JSON(200, attack->ToJson());
}

// ---- mitigations ----------------------------------------------------------------

MitigationHandler::MitigationHandler(logging::Logger logger, storage::MitigationStorer* store,
                                     mitigation::Engine* mitigator, base::Clock& clock)
    : logger_(std::move(logger)), mitigationStore_(store), mitigator_(mitigator), clock_(clock) {}

void MitigationHandler::ListActive(http::Context& c) const {
  std::vector<models::MitigationAction> list;
  try {
    list = mitigationStore_->ListActive();
  } catch (const std::exception& e) {
    logger_.Error("Failed to list active mitigations", {logging::Err(e)});
    c.JSON(500, errorBody("Failed to get mitigations"));
    return;
  }
  base::Json out = base::Json::object();
  out["mitigations"] = list.empty() ? base::Json(nullptr) : arrayOf(list);
  out["total"] = static_cast<int64_t>(list.size());
  c.JSON(200, out);
}

void MitigationHandler::Get(http::Context& c) const {
  std::string id = c.Param("id");
  try {
    if (auto m = mitigationStore_->GetActive(id)) {
      c.JSON(200, m->ToJson());
      return;
    }
  } catch (const std::exception& e) {
    logger_.Error("Failed to get mitigation", {logging::Err(e)});
    c.JSON(500, errorBody("Failed to get mitigation"));
    return;
  }
  std::vector<models::MitigationAction> history;
  try {
    auto now = clock_.Now();
    history = mitigationStore_->GetHistory(now - std::chrono::hours(24 * 30), now, 1000);
  } catch (const std::exception& e) {
    c.AddError(e.what());
    c.JSON(500, errorBody("Failed to search history"));
    return;
  }
  for (const auto& m : history) {
    if (m.ID == id) {
      c.JSON(200, m.ToJson());
      return;
    }
  }
  c.JSON(404, errorBody("Mitigation not found"));
}

// ---- BGP ------------------------------------------------------------------------

BGPHandler::BGPHandler(logging::Logger logger, bgp::Speaker* speaker)
    : logger_(std::move(logger)), bgpSpeaker_(speaker) {}

void BGPHandler::GetStatus(http::Context& c) const { c.JSON(200, bgpSpeaker_->GetStatus()); }

void BGPHandler::ListPeers(http::Context& c) const {
  auto peers = bgpSpeaker_->ListPeers();
  c.JSON(200, peers.empty() ? base::Json(nullptr) : arrayOf(peers));
}

void BGPHandler::listOfType(http::Context& c, const std::string& type) const {
  base::Json out(nullptr);
  for (const auto& p : bgpSpeaker_->ListActivePaths()) {
    if (p.PathType != type) continue;
    if (out.is_null()) out = base::Json::array();
    out.push_back(p.ToJson());
  }
  c.JSON(200, out);
}

void BGPHandler::ListPaths(http::Context& c) const {
  std::string type = c.Query("type");
  if (!type.empty()) {
    listOfType(c, type);
    return;
  }
  c.JSON(200, arrayOf(bgpSpeaker_->ListActivePaths()));
}

void BGPHandler::ListBlackholes(http::Context& c) const { listOfType(c, "blackhole"); }
void BGPHandler::ListFlowSpec(http::Context& c) const { listOfType(c, "flowspec"); }

}  // namespace torvane::api::handlers
