#include "api/handlers/cluster.h"

#include <charconv>

#include "api/handlers/common.h"
#include "base/encoding.h"
#include "detection/signatures.h"
#include "detection/traffic_classifier.h"
#include "http/bind.h"
#include "mesh/correlator.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "peer/manager.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::api::handlers {

namespace {

// "limit" of the observation list: 1 to 1000, anything else 100.
int observationLimit(const http::Context& c) {
  constexpr int kDefault = 100;
  auto v = c.GetQuery("limit");
  if (!v) return kDefault;
  int n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 1000) return kDefault;
  return n;
}

void putIfSet(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::optional<mesh::NodeMeta> metaOf(const gossip::NodeInfo& m) { return mesh::NodeMeta::Decode(m.meta); }

}  // namespace

// ---- signatures and classifications ---------------------------------------------

SignatureHandler::SignatureHandler(detection::TrafficClassifier* classifier, storage::TrafficSignatureStorer* sigStore,
                                   storage::TrafficObservationStorer* obsStore)
    : classifier_(classifier), sigStore_(sigStore), obsStore_(obsStore) {}

void SignatureHandler::ListSignatures(http::Context& c) const {
  base::Json list = base::Json::array();
  std::map<std::string, size_t> byName;
  for (const auto& sig : detection::BuiltInSignatures()) {
    base::Json e = base::Json::object();
    e["name"] = sig.Name;
    e["service_type"] = sig.ServiceType;
    e["source"] = "builtin";
    e["min_confidence"] = base::RealOrZero(sig.MinConfidence);
    e["port_count"] = static_cast<int64_t>(sig.Ports.size());
    byName.emplace(sig.Name, list.size());
    list.push_back(std::move(e));
  }
  if (sigStore_) {
    std::vector<models::TrafficSignatureRecord> stored;
    try {
      stored = sigStore_->List();
    } catch (const std::exception& e) {
      // The built-ins alone still answer.
      c.AddError(e.what());
    }
    for (const auto& s : stored) {
      if (auto it = byName.find(s.Name); it != byName.end()) {
        list[it->second]["source"] = s.Source;
        continue;
      }
      base::Json e = base::Json::object();
      e["name"] = s.Name;
      e["service_type"] = s.ServiceType;
      e["source"] = s.Source;
      e["min_confidence"] = 0;
      e["port_count"] = 0;
      byName.emplace(s.Name, list.size());
      list.push_back(std::move(e));
    }
  }
  c.JSON(200, list);
}

void SignatureHandler::ListObservations(http::Context& c) const {
  base::Json out = base::Json::array();
  if (obsStore_) {
    std::vector<models::TrafficObservation> recent;
    try {
      recent = obsStore_->ListRecent(observationLimit(c));
    } catch (const std::exception& e) {
      return fail(c, 500, e.what());
    }
    for (const auto& o : recent) out.push_back(o.ToJson());
  }
  c.JSON(200, out);
}

void SignatureHandler::ListClassifications(http::Context& c) const {
  base::Json list = base::Json::array();
  for (const auto& v : classifier_->ClassifyAll()) list.push_back(v.ToJson());
  auto stats = classifier_->Stats();
  base::Json out = base::Json::object();
  out["classifications"] = std::move(list);
  out["total_fingerprints"] = stats.Fingerprints;
  out["mature_fingerprints"] = stats.Mature;
  out["signature_count"] = stats.Signatures;
  c.JSON(200, out);
}

// ---- edges ----------------------------------------------------------------------

EdgeHandler::EdgeHandler(Snapshot config, peer::Manager* peers, base::Clock& clock)
    : config_(std::move(config)), peers_(peers), clock_(clock) {}

void EdgeHandler::ListEdges(http::Context& c) const {
  base::Json list = base::Json::array();
  base::Json self = base::Json::object();
  self["name"] = config_()->Edge.Name;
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
  if (name == config_()->Edge.Name) {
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
    http::JSONBinder b(c.Body(), "api.proxyRequest");
    b.Field("path", "Path", m.ProxyPath);
    b.Field("method", "Method", m.ProxyMethod);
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

// ---- mesh and sensors -----------------------------------------------------------

MeshHandler::MeshHandler(Snapshot config, mesh::Node* node, mesh::AttackCorrelator* correlator, base::Clock& clock)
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
    http::JSONBinder b(c.Body(), "api.sensorMitigateRequest");
    b.Field("action", "Action", cmd.Action, http::Required);
    b.Field("target_ip", "TargetIP", cmd.TargetIP, http::Required);
    b.Field("mode", "Mode", cmd.Mode);
    b.Field("source_ips", "SourceIPs", cmd.SourceIPs);
    b.Validate();
  } catch (const http::BindError& e) {
    return fail(c, 400, e.what());
  }
  cmd.RequestID = base::NewUUID();
  mesh::MeshMessage msg;
  try {
    msg = mesh::NewMeshMessage(mesh::MessageTypeMitigationCommand, config_()->Edge.Name, cmd.ToJson(), clock_);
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

}  // namespace torvane::api::handlers
