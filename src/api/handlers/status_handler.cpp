#include "api/handlers/status_handler.h"

#include <chrono>

#include "api/handlers/common.h"
#include "bgp/speaker.h"
#include "mitigation/engine.h"

namespace torvane::api::handlers {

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

void StatusHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/status", &StatusHandler::Status},
                 });
}

}  // namespace torvane::api::handlers
