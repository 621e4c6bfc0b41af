#include "mesh/message.h"

#include <limits>

#include "base/time.h"

namespace torvane::mesh {

std::string MeshMessage::Encode() const {
  base::Json j = base::Json::object();
  j["type"] = Type;
  j["origin"] = Origin;
  j["ts"] = Timestamp;
  if (TTL != 0) j["ttl"] = TTL;
  j["payload"] = Payload;
  return base::Dump(j);
}

MeshMessage NewMeshMessage(const MessageType& type, const std::string& origin, base::Json payload,
                           const base::Clock& clock) {
  MeshMessage m;
  m.Type = type;
  m.Origin = origin;
  m.Timestamp = base::UnixMillis(clock.Now());
  m.TTL = kDefaultTTL;
  m.Payload = std::move(payload);
  return m;
}

std::optional<MeshMessage> DecodeMeshMessage(std::string_view data) {
  if (data.size() > kMaxEnvelopeSize) return std::nullopt;
  auto j = base::TryParse(data);
  if (!j || !j->is_object()) return std::nullopt;
  MeshMessage m;
  auto type = j->find("type");
  auto origin = j->find("origin");
  if (type != j->end() && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    m.Type = type->get<std::string>();
  }
  if (origin != j->end() && !origin->is_null()) {
    if (!origin->is_string()) return std::nullopt;
    m.Origin = origin->get<std::string>();
  }
  if (auto ts = j->find("ts"); ts != j->end() && !ts->is_null()) {
    if (!ts->is_number_integer()) return std::nullopt;
    m.Timestamp = ts->get<int64_t>();
  }
  if (auto ttl = j->find("ttl"); ttl != j->end() && !ttl->is_null()) {
    if (!ttl->is_number_unsigned() || ttl->get<uint64_t>() > 255) return std::nullopt;
    m.TTL = static_cast<uint8_t>(ttl->get<uint64_t>());
  }
  if (auto p = j->find("payload"); p != j->end()) m.Payload = *p;
  return m;
}

base::Json MitigationCommandPayload::ToJson() const {
  base::Json j = base::Json::object();
  j["action"] = Action;
  j["target_ip"] = TargetIP;
  if (!Mode.empty()) j["mode"] = Mode;
  if (!SourceIPs.empty()) j["source_ips"] = SourceIPs;
  j["request_id"] = RequestID;
  return j;
}

namespace {

// A text member; absent or null reads as empty, any other type fails.
bool textMember(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<MitigationCommandPayload> MitigationCommandPayload::FromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  MitigationCommandPayload p;
  if (!textMember(j, "action", p.Action) || !textMember(j, "target_ip", p.TargetIP) || !textMember(j, "mode", p.Mode) ||
      !textMember(j, "request_id", p.RequestID))
    return std::nullopt;
  if (auto it = j.find("source_ips"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& s : *it) {
      if (!s.is_string()) return std::nullopt;
      p.SourceIPs.push_back(s.get<std::string>());
    }
  }
  return p;
}

std::string NodeMeta::Encode() const {
  base::Json j = base::Json::object();
  j["n"] = Name;
  j["r"] = Role;
  if (!Region.empty()) j["rg"] = Region;
  if (!Datacenter.empty()) j["dc"] = Datacenter;
  if (APIPort != 0) j["ap"] = APIPort;
  if (BGPActive) j["bg"] = BGPActive;
  if (!Version.empty()) j["v"] = Version;
  return base::Dump(j);
}

std::optional<NodeMeta> NodeMeta::Decode(std::string_view data) {
  auto j = base::TryParse(data);
  if (!j || !j->is_object()) return std::nullopt;
  NodeMeta m;
  if (!textMember(*j, "n", m.Name) || !textMember(*j, "r", m.Role) || !textMember(*j, "rg", m.Region) ||
      !textMember(*j, "dc", m.Datacenter) || !textMember(*j, "v", m.Version))
    return std::nullopt;
  if (auto it = j->find("ap"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    m.APIPort = it->get<int64_t>();
  }
  if (auto it = j->find("bg"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    m.BGPActive = it->get<bool>();
  }
  return m;
}

base::Json StatusUpdateToJson(const StatusUpdatePayload& s) {
  return models::EdgeStatusToJson(s, models::RouterCounts::Omit);
}

}  // namespace torvane::mesh
