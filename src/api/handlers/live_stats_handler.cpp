#include "api/handlers/live_stats_handler.h"

#include "api/handlers/common.h"
#include "detection/engine.h"
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "netutil/cidr.h"
#include "storage/interfaces.h"

namespace torvane::api::handlers {

LiveStatsHandler::LiveStatsHandler(config::ConfigSource config, ipfix::Collector* collector,
                                   detection::Engine* detector, geoip::Tracker* geo, ipfix::FlowTracker* flows,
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
  auto cfg = config_.Current();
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

void LiveStatsHandler::TopFlows(http::Context& c) const { c.JSON(200, ipfix::ToJson(flows_->GetSnapshot(kTopFlowsN))); }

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

void LiveStatsHandler::RegisterRoutes(http::RouterGroup& v1) const {
  if (collector_) registerRoutes(v1, *this, {{"GET", "/flows/stats", &LiveStatsHandler::FlowStats}});
  if (detector_) registerRoutes(v1, *this, {{"GET", "/detection/status", &LiveStatsHandler::DetectionStatus}});
  if (geo_) registerRoutes(v1, *this, {{"GET", "/geo/traffic", &LiveStatsHandler::GeoTraffic}});
  if (flows_) registerRoutes(v1, *this, {{"GET", "/flows/top", &LiveStatsHandler::TopFlows}});
}

void LiveStatsHandler::RegisterSummaryRoutes(http::RouterGroup& v1) const {
  if (flows_) registerRoutes(v1, *this, {{"GET", "/ip/:ip/summary", &LiveStatsHandler::IPSummary}});
}

}  // namespace torvane::api::handlers
