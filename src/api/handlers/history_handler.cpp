#include "api/handlers/history_handler.h"

#include <chrono>

#include "api/handlers/common.h"
#include "netutil/cidr.h"
#include "storage/traffic_history.h"

namespace torvane::api::handlers {

namespace {

constexpr int kHistoryLimit = 1000;
constexpr int kTopConsumers = 20;

}  // namespace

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

void HistoryHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/ip/history", &HistoryHandler::History},
                     {"GET", "/ip/top", &HistoryHandler::Top},
                 });
}

}  // namespace torvane::api::handlers
