#include "api/handlers/mesh_handler.h"

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "http/bind.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"

namespace torvane::api::handlers {

namespace {

void putIfSet(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::optional<mesh::NodeMeta> metaOf(const gossip::NodeInfo& m) { return mesh::NodeMeta::Decode(m.meta); }

}  // namespace

MeshHandler::MeshHandler(config::ConfigSource config, mesh::Node* node, mesh::AttackCorrelator* correlator,
                         base::Clock& clock)
    : config_(std::move(config)), node_(node), correlator_(correlator), clock_(clock) {}

void MeshHandler::ListMembers(http::Context& c) const {
  base::Json list = base::Json::array();
  for (const auto& m : node_->Members()) {
    base::Json e = base::Json::object();
    e["name"] = m.name;
    e["addr"] = m.addr;
    if (auto meta = metaOf(m)) {
      putIfSet(e, "role", meta->Role);
      putIfSet(e, "region", meta->Region);
      putIfSet(e, "version", meta->Version);
    }
    list.push_back(std::move(e));
  }
  c.JSON(200, list);
}

void MeshHandler::ListSensors(http::Context& c) const {
  base::Json list = base::Json::array();
  for (const auto& m : node_->MembersByRole(mesh::RoleSensor)) {
    base::Json e = base::Json::object();
    e["name"] = m.name;
    e["addr"] = m.addr;
    if (auto meta = metaOf(m)) {
      putIfSet(e, "region", meta->Region);
      putIfSet(e, "datacenter", meta->Datacenter);
      putIfSet(e, "version", meta->Version);
      if (meta->APIPort != 0) e["api_port"] = meta->APIPort;
      if (meta->BGPActive) e["bgp_active"] = true;
    }
    list.push_back(std::move(e));
  }
  c.JSON(200, list);
}

void MeshHandler::GetSensor(http::Context& c) const {
  std::string name = c.Param("name");
  for (const auto& m : node_->MembersByRole(mesh::RoleSensor)) {
    if (m.name != name) continue;
    mesh::NodeMeta meta = metaOf(m).value_or(mesh::NodeMeta{});
    base::Json e = base::Json::object();
    e["name"] = m.name;
    e["addr"] = m.addr;
    e["role"] = meta.Role;
    e["region"] = meta.Region;
    e["datacenter"] = meta.Datacenter;
    e["version"] = meta.Version;
    e["api_port"] = meta.APIPort;
    e["bgp_active"] = meta.BGPActive;
    c.JSON(200, e);
    return;
  }
  fail(c, 404, "sensor not found");
}

void MeshHandler::SensorMitigate(http::Context& c) const {
  std::string name = c.Param("name");
  mesh::MitigationCommandPayload cmd;
  try {
    http::JSONBinder b(c.Body());
    b.Field("action", cmd.Action, http::Required);
    b.Field("target_ip", cmd.TargetIP, http::Required);
    b.Field("mode", cmd.Mode);
    b.Field("source_ips", cmd.SourceIPs);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  cmd.RequestID = base::NewUUID();
  mesh::MeshMessage msg;
  try {
    msg = mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, config_.Current()->Edge.Name, cmd.ToJson(), clock_);
  } catch (const std::exception& e) {
    return fail(c, 500, e.what());
  }
  try {
    node_->SendTo(name, msg);
  } catch (const std::exception& e) {
    return fail(c, 502, std::string("failed to reach sensor: ") + e.what());
  }
  base::Json out = base::Json::object();
  out["status"] = "sent";
  out["target"] = name;
  out["action"] = cmd.Action;
  out["target_ip"] = cmd.TargetIP;
  out["request_id"] = cmd.RequestID;
  c.JSON(202, out);
}

void MeshHandler::ListGlobalAttacks(http::Context& c) const {
  base::Json list = base::Json::array();
  for (const auto& a : correlator_->GetGlobalAttacks()) list.push_back(a.ToJson());
  c.JSON(200, list);
}

void MeshHandler::RegisterRoutes(http::RouterGroup& v1, bool controller) const {
  if (node_) registerRoutes(v1, *this, {{"GET", "/mesh/members", &MeshHandler::ListMembers}});
  if (controller && node_) {
    registerRoutes(v1, *this,
                   {
                       {"GET", "/sensors", &MeshHandler::ListSensors},
                       {"GET", "/sensors/:name", &MeshHandler::GetSensor},
                       {"POST", "/sensors/:name/mitigate", &MeshHandler::SensorMitigate},
                   });
  }
  if (controller && correlator_) {
    registerRoutes(v1, *this, {{"GET", "/attacks/global", &MeshHandler::ListGlobalAttacks}});
  }
}

}  // namespace torvane::api::handlers
