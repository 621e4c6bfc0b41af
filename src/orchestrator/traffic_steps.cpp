// The start steps of the flow road: the GeoIP tracker, then the IPFIX
// collector with the flow tracker and the flow path that feeds detection.
#include <filesystem>
#include <span>
#include "geoip/geoip.h"
#include "ipfix/collector.h"
#include "ipfix/tracker.h"
#include "orchestrator/flow_path.h"
#include "orchestrator/orchestrator.h"

namespace torvane::orchestrator {

namespace {

// The first of the paths that exists, else empty.
std::string firstExisting(std::span<const char* const> paths) {
  std::error_code ec;
  for (const char* p : paths) {
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "";
}

nlohmann::ordered_json pathList(std::span<const char* const> paths) {
  auto list = nlohmann::ordered_json::array();
  for (const char* p : paths) list.push_back(p);
  return list;
}

constexpr int kTrackerWindowSec = 10;

}  // namespace

// "geoip" and a city database found
void Orchestrator::initGeoIP() {
  if (!needsComponent("geoip")) return;
  const std::string city = firstExisting(geoip::kCityDatabasePaths);
  if (city.empty()) {
    // Said once, so that an empty traffic map and empty ASN columns have
    // their reason in the log.
    logger_.Warn("No GeoIP database found: the traffic map and ASN columns stay empty",
                 {logging::Any("looked_in", pathList(geoip::kCityDatabasePaths)),
                  logging::Any("asn_looked_in", pathList(geoip::kASNDatabasePaths))});
    return;
  }
  const std::string asn = firstExisting(geoip::kASNDatabasePaths);
  try {
    flows_.geoTracker =
        std::make_unique<geoip::Tracker>(city, asn, kTrackerWindowSec, logger_, clock_, true, geoip::TrackerLimits{},
                                         ipfix::HandlerShardCount(cfg_->IPFIX.HandlerShards));
  } catch (const std::exception& e) {
    logger_.Warn("Failed to open GeoIP database", {logging::String("path", city), logging::Err(e)});
    return;
  }
  logger_.Info("GeoIP tracker started", {logging::String("city_db", city), logging::String("asn_db", asn)});
}

// "ipfix" and ipfix.enabled
void Orchestrator::initIPFIX() {
  if (!needsComponent("ipfix") || !cfg_->IPFIX.Enabled) return;
  flows_.collector = std::make_unique<ipfix::Collector>(cfg_->IPFIX, logger_, clock_);
  flows_.collector->SetNetworkMatcher(storage_.networkMatcher);
  // Records longer than the window the flows are counted in name their
  // exporter: detection's window, else the flow tracker's.
  flows_.collector->SetFlowWindow(detection_.detectionEngine ? cfg_->Detection.AggregationWindow : kTrackerWindowSec);
  const size_t shards = ipfix::HandlerShardCount(cfg_->IPFIX.HandlerShards);
  flows_.flowTracker =
      std::make_unique<ipfix::FlowTracker>(kTrackerWindowSec, clock_, true, ipfix::FlowTrackerLimits{}, shards);
  flows_.flowPath =
      std::make_unique<FlowPath>(detection_.detectionEngine.get(), flows_.flowTracker.get(), flows_.geoTracker.get());
  flows_.collector->SetShardedHandler(ipfix::ShardedBatchHandler(
      [path = flows_.flowPath.get()](size_t shard, ipfix::FlowBatch flows, std::span<const uint32_t> ends) {
        path->Handle(flows, shard, ends);
      }));
  try {
    flows_.collector->Start();
  } catch (const std::exception& e) {
    logger_.Error("Failed to start IPFIX collector", {logging::Err(e)});
    return;
  }
  logger_.Info("IPFIX collector started", {logging::String("listen", cfg_->IPFIX.ListenAddr)});
}

}  // namespace torvane::orchestrator
