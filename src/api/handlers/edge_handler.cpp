#include "api/handlers/edge_handler.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "peer/manager.h"

namespace torvane::api::handlers {

EdgeHandler::EdgeHandler(config::ConfigSource config, peer::Manager* peers, base::Clock& clock)
    : config_(std::move(config)), peers_(peers), clock_(clock) {}

void EdgeHandler::ListEdges(http::Context& c) const {
  base::Json list = base::Json::array();
  base::Json self = base::Json::object();
  self["name"] = config_.Current()->Edge.Name;
  self["address"] = "local";
  self["last_seen"] = base::TimeJson(clock_.Now());
  list.push_back(std::move(self));
  for (const auto& p : peers_->ConnectedPeers()) {
    base::Json e = base::Json::object();
    e["name"] = p.Address;
    e["address"] = p.Address;
    if (p.Status) e["status"] = peer::EdgeStatusToJson(*p.Status);
    e["last_seen"] = base::TimeJson(p.LastSeen);
    list.push_back(std::move(e));
  }
  c.JSON(200, list);
}

void EdgeHandler::GetEdge(http::Context& c) const {
  std::string name = c.Param("name");
  if (name == config_.Current()->Edge.Name) {
    c.JSON(200, base::Json{{"name", name}, {"status", "local"}});
    return;
  }
  auto info = peers_->GetEdgeStatus(name);
  if (!info) return fail(c, 404, "edge not found");
  c.JSON(200, peer::KnownPeerToJson(*info));
}

void EdgeHandler::Proxy(http::Context& c) const {
  std::string name = c.Param("name");
  peer::Message m;
  try {
    http::JSONBinder b(c.Body());
    b.Field("path", m.ProxyPath);
    b.Field("method", m.ProxyMethod);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  // The body travels as the JSON value it was given.
  if (auto body = base::TryParse(c.Body()); body && body->is_object()) {
    if (auto it = body->find("body"); it != body->end() && !it->is_null()) m.ProxyBody = base::Dump(*it);
  }
  m.Type = std::string(peer::kTypeProxyRequest);
  m.ProxyID = base::NewUUID();
  try {
    peers_->SendToPeerByName(name, m);
  } catch (const std::exception& e) {
    return fail(c, 502, std::string("failed to reach edge: ") + e.what());
  }
  base::Json out = base::Json::object();
  out["status"] = "proxied";
  out["proxy_id"] = m.ProxyID;
  out["target"] = name;
  out["path"] = m.ProxyPath;
  c.JSON(202, out);
}

void EdgeHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/edges", &EdgeHandler::ListEdges},
                     {"GET", "/edges/:name", &EdgeHandler::GetEdge},
                     {"POST", "/edges/:name/proxy", &EdgeHandler::Proxy},
                 });
}

}  // namespace torvane::api::handlers
