#include "api/handlers/bandwidth_handler.h"

#include <algorithm>
#include <chrono>

#include "api/handlers/common.h"
#include "storage/ip_bandwidth_db.h"

namespace torvane::api::handlers {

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

void BandwidthHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/bandwidth", &BandwidthHandler::List},
                     {"GET", "/bandwidth/:ip", &BandwidthHandler::ForIP},
                     {"GET", "/bandwidth/:ip/p95", &BandwidthHandler::P95},
                 });
}

}  // namespace torvane::api::handlers
