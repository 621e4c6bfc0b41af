#include "api/handlers/bgp_handler.h"

#include "api/handlers/common.h"
#include "bgp/speaker.h"

namespace torvane::api::handlers {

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

void BGPHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/bgp/status", &BGPHandler::GetStatus},
                     {"GET", "/bgp/peers", &BGPHandler::ListPeers},
                     {"GET", "/bgp/paths", &BGPHandler::ListPaths},
                     {"GET", "/bgp/paths/blackhole", &BGPHandler::ListBlackholes},
                     {"GET", "/bgp/paths/flowspec", &BGPHandler::ListFlowSpec},
                 });
}

}  // namespace torvane::api::handlers
