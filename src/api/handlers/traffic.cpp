#include "api/handlers/traffic.h"

#include <ctime>
#include <limits>

#include "api/handlers/common.h"
#include "api/handlers/status.h"
#include "base/encoding.h"
#include "detection/engine.h"
#include "geoip/geoip.h"
#include "http/bind.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"
#include "storage/ip_bandwidth_db.h"
#include "storage/rule_hit_stats_db.h"
#include "storage/traffic_history.h"

namespace torvane::api::handlers {

namespace {

// An RFC 3339 query parameter; absent or unreadable leaves the default.
base::Time timeQuery(const http::Context& c, std::string_view key, base::Time def) {
  if (auto v = c.GetQuery(key); v && !v->empty()) {
    if (auto t = base::ParseRFC3339(*v)) return *t;
  }
  return def;
}

bool isAddressOrPrefix(const std::string& text) {
  return netutil::Prefix::Parse(text).has_value() || netutil::Addr::Parse(text).has_value();
}

constexpr int kHistoryLimit = 1000;
constexpr int kTopConsumers = 20;

}  // namespace

base::Time StartOfLocalMonth(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_mday = 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return base::FromUnixSeconds(static_cast<int64_t>(std::mktime(&local)));
}

// ---- live statistics ----------------------------------------------------------------

LiveStatsHandler::LiveStatsHandler(Snapshot config, ipfix::Collector* collector, detection::Engine* detector,
                                   geoip::Tracker* geo, ipfix::FlowTracker* flows,
                                   storage::IPLabelStorer* labels)
    : config_(std::move(config)),
      collector_(collector),
      detector_(detector),
      geo_(geo),
      flows_(flows),
      labels_(labels) {}

void LiveStatsHandler::FlowStats(http::Context& c) const { c.JSON(200, ipfix::ToJson(collector_->Stats())); }

void LiveStatsHandler::DetectionStatus(http::Context& c) const {
  // Both thresholds come from the running configuration of this request.
  auto cfg = config_();
  const auto& baselines = detector_->Baselines();
  const int64_t total = baselines.Stats().first;
  const int64_t mature =
      baselines.EarlyDetectCount(cfg->Detection.MinBaselineSamples, std::numeric_limits<int64_t>::max());
  const int64_t early =
      baselines.EarlyDetectCount(cfg->Detection.EarlyDetectMinSamples, cfg->Detection.MinBaselineSamples);
  base::Json out = base::Json::object();
  out["total_baselines"] = total;
  out["mature_baselines"] = mature;
  out["early_detect_baselines"] = early;
  out["active_attacks"] = detector_->ActiveAttackCount();
  c.JSON(200, out);
}

void LiveStatsHandler::GeoTraffic(http::Context& c) const { c.JSON(200, geoip::ToJson(geo_->GetTrafficMap())); }

void LiveStatsHandler::TopFlows(http::Context& c) const {
  c.JSON(200, ipfix::ToJson(flows_->GetSnapshot(kTopFlowsN)));
}

void LiveStatsHandler::IPSummary(http::Context& c) const {
  std::string ip = c.Param("ip");
  base::Json out = base::Json::object();
  out["ip"] = ip;
  {
    auto all = flows_->GetAllIPStats();
    if (auto it = all.find(ip); it != all.end()) out["live"] = ipfix::ToJson(it->second);
  }
  if (labels_) {
    auto label = labels_->ResolveLabel(ip);
    out["label"] = label ? label->ToJson() : base::Json(nullptr);
  }
  c.JSON(200, out);
}

// ---- labels ---------------------------------------------------------------------

LabelHandler::LabelHandler(logging::Logger logger, storage::IPLabelStorer* store, base::Clock& clock)
    : logger_(std::move(logger)), store_(store), clock_(clock) {}

void LabelHandler::Create(http::Context& c) const {
  models::IPLabel l;
  try {
    http::JSONBinder b(c.Body(), "api.createLabelRequest");
    b.Field("ip_prefix", "IPPrefix", l.IPPrefix, http::Required);
    b.Field("name", "Name", l.Name, http::Required);
    b.Field("description", "Description", l.Description);
    b.Field("customer_id", "CustomerID", l.CustomerID);
    b.Field("color", "Color", l.Color);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!isAddressOrPrefix(l.IPPrefix)) return fail(c, 400, "invalid ip_prefix: " + l.IPPrefix);
  l.ID = base::NewUUID();
  l.CreatedAt = l.UpdatedAt = clock_.Now();
  if (!saveNew(c, l, [&] { store_->Save(l); }, {}, [&] { return store_->Get(l.ID); })) return;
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
  auto l = findOr404(c, [&] { return store_->Get(c.Param("id")); }, "label not found");
  if (!l) return;
  std::string prefix, name;
  try {
    http::JSONBinder b(c.Body(), "api.updateLabelRequest");
    b.Field("ip_prefix", "IPPrefix", prefix);
    b.Field("name", "Name", name);
    // Left out, these three are cleared.
    l->Description.clear();
    l->CustomerID.clear();
    l->Color.clear();
    b.Field("description", "Description", l->Description);
    b.Field("customer_id", "CustomerID", l->CustomerID);
    b.Field("color", "Color", l->Color);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  if (!prefix.empty()) {
    if (!isAddressOrPrefix(prefix)) return fail(c, 400, "invalid ip_prefix: " + prefix);
    l->IPPrefix = prefix;
  }
  if (!name.empty()) l->Name = name;
  l->UpdatedAt = clock_.Now();
  try {
    store_->Save(*l);
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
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

// ---- IP traffic history -------------------------------------------------------------

HistoryHandler::HistoryHandler(storage::IPTrafficHistoryStore* store, base::Clock& clock)
    : store_(store), clock_(clock) {}

void HistoryHandler::History(http::Context& c) const {
  std::string ip = c.Query("ip");
  std::string cidr = c.Query("cidr");
  std::string resolution = c.DefaultQuery("resolution", "1m");
  if (resolution.empty()) resolution = "1m";
  auto now = clock_.Now();
  base::Time start = timeQuery(c, "start", now - std::chrono::hours(24));
  base::Time end = timeQuery(c, "end", now);
  std::vector<storage::IPTrafficRecord> records;
  if (!ip.empty()) {
    try {
      records = store_->QueryByIP(ip, resolution, start, end, kHistoryLimit);
    } catch (const std::exception& e) {
      return fail(c, 500, e.what());
    }
  } else if (!cidr.empty()) {
    std::pair<std::string, std::string> range;
    try {
      range = netutil::CIDRToRange(cidr);
    } catch (const std::exception& e) {
      return fail(c, 400, e.what());
    }
    try {
      records = store_->QueryByCIDR(range.first, range.second, resolution, start, end, kHistoryLimit);
    } catch (const std::exception& e) {
      return fail(c, 500, e.what());
    }
  } else {
    return fail(c, 400, "ip or cidr parameter required");
  }
  c.JSON(200, arrayOrNull(records));
}

void HistoryHandler::Top(http::Context& c) const {
  std::string direction = c.DefaultQuery("direction", "both");
  std::string resolution = c.DefaultQuery("resolution", "1m");
  if (resolution.empty()) resolution = "1m";
  auto now = clock_.Now();
  auto records = storeRead(
      c, [&] { return store_->TopConsumers(resolution, now - std::chrono::hours(1), now, kTopConsumers, direction); });
  if (records) c.JSON(200, arrayOrNull(*records));
}

// ---- bandwidth ----------------------------------------------------------------------

BandwidthHandler::BandwidthHandler(storage::IPBandwidthStorer* store, base::Clock& clock)
    : store_(store), clock_(clock) {}

void BandwidthHandler::List(http::Context& c) const {
  // Capped like every list answer, so one call cannot ask for the table.
  int limit = std::min(ParseListLimit(c.Query("limit"), 100), kMaxListLimit);
  auto now = clock_.Now();
  auto list = storeRead(c, [&] { return store_->ListIPSummaries(now - std::chrono::hours(24), now, limit); });
  if (list) c.JSON(200, arrayOrNull(*list));
}

void BandwidthHandler::ForIP(http::Context& c) const {
  std::string res = c.DefaultQuery("res", "5m");
  if (res.empty()) res = "5m";
  auto now = clock_.Now();
  base::Time start = timeQuery(c, "start", now - std::chrono::hours(24));
  base::Time end = timeQuery(c, "end", now);
  auto records = storeRead(c, [&] { return store_->QueryByIP(c.Param("ip"), res, start, end); });
  if (records) c.JSON(200, arrayOrNull(*records));
}

void BandwidthHandler::P95(http::Context& c) const {
  std::string ip = c.Param("ip");
  auto now = clock_.Now();
  base::Time start = timeQuery(c, "start", StartOfLocalMonth(now));
  base::Time end = timeQuery(c, "end", now);
  std::pair<uint64_t, uint64_t> p95;
  try {
    p95 = store_->ComputeP95(ip, start, end);
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  base::Json out = base::Json::object();
  out["ip"] = ip;
  out["p95_in_bps"] = p95.first;
  out["p95_out_bps"] = p95.second;
  out["period_start"] = base::TimeJson(start);
  out["period_end"] = base::TimeJson(end);
  c.JSON(200, out);
}

// ---- rule statistics ----------------------------------------------------------------

RuleStatsHandler::RuleStatsHandler(storage::RuleHitStatsStorer* store, base::Clock& clock)
    : store_(store), clock_(clock) {}

void RuleStatsHandler::ForRule(http::Context& c) const {
  std::string resolution = c.DefaultQuery("resolution", "1m");
  if (resolution.empty()) resolution = "1m";
  auto now = clock_.Now();
  auto records =
      storeRead(c, [&] { return store_->QueryByRule(c.Param("id"), resolution, now - std::chrono::hours(24), now); });
  if (records) c.JSON(200, arrayOrNull(*records));
}

}  // namespace torvane::api::handlers
