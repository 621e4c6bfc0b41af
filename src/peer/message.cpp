#include "peer/message.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "base/error.h"

namespace torvane::peer {

namespace {

using base::Json;

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

void putRaw(Json& j, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  auto parsed = base::TryParse(raw);
  if (!parsed) throw base::Error(std::string("json: error calling MarshalJSON for ") + key + ": invalid raw JSON");
  j[key] = std::move(*parsed);
}

// Strict readers: a missing key or null leaves the field as it is; a value
// of another type is an error, as a typed decoder refuses it.
[[noreturn]] void typeError(std::string_view key, const Json& v, std::string_view want) {
  throw base::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
                    " of type " + std::string(want));
}

void getText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::Member(obj, key);
  if (!v) return;
  if (!v->is_string()) typeError(key, *v, "string");
  out = v->get<std::string>();
}

void getInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = base::Member(obj, key);
  if (!v) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) typeError(key, *v, "int64");
    out = static_cast<int64_t>(u);
    return;
  }
  typeError(key, *v, "int64");
}

void getDouble(const Json& obj, std::string_view key, double& out) {
  const Json* v = base::Member(obj, key);
  if (!v) return;
  if (!v->is_number()) typeError(key, *v, "float64");
  out = v->get<double>();
}

void getRaw(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::Member(obj, key);
  if (!v) return;
  out = base::Dump(*v);
}

EdgeStatusData edgeStatusFromJson(const Json& j) {
  if (!j.is_object()) typeError("edge_status", j, "EdgeStatusData");
  EdgeStatusData s;
  getText(j, "name", s.Name);
  getText(j, "region", s.Region);
  getText(j, "datacenter", s.Datacenter);
  getText(j, "version", s.Version);
  getInt(j, "uptime_seconds", s.Uptime);
  getInt(j, "api_port", s.APIPort);
  getText(j, "public_addr", s.PublicAddr);
  getDouble(j, "latitude", s.Latitude);
  getDouble(j, "longitude", s.Longitude);
  getInt(j, "active_attacks", s.ActiveAttacks);
  getInt(j, "active_mitigations", s.ActiveMitigations);
  getInt(j, "total_routers", s.TotalRouters);
  getInt(j, "online_routers", s.OnlineRouters);
  getDouble(j, "inbound_gbps", s.InboundGbps);
  getDouble(j, "outbound_gbps", s.OutboundGbps);
  getDouble(j, "flows_per_second", s.FlowsPerSecond);
  getInt(j, "baseline_total", s.BaselineTotal);
  getInt(j, "baseline_mature", s.BaselineMature);
  getInt(j, "protected_ips", s.ProtectedIPs);
  return s;
}

Json messageToJson(const Message& m) {
  Json j = Json::object();
  j["type"] = m.Type;
  j["origin"] = m.Origin;
  putText(j, "target_ip", m.TargetIP);
  putText(j, "mode", m.Mode);
  if (!m.SourceIPs.empty()) j["source_ips"] = m.SourceIPs;
  putText(j, "request_id", m.RequestID);
  putInt(j, "timestamp", m.Timestamp);
  if (!m.Blocks.empty()) {
    Json b = Json::object();
    for (const auto& [k, v] : m.Blocks) b[k] = v;
    j["blocks"] = std::move(b);
  }
  putText(j, "version", m.Version);
  putText(j, "sha256", m.SHA256);
  putInt(j, "binary_size", m.BinarySize);
  putText(j, "update_addr", m.UpdateAddr);
  putRaw(j, "sync_data", m.SyncData);
  putInt(j, "sync_chunk", m.SyncChunk);
  putInt(j, "sync_total", m.SyncTotal);
  if (m.EdgeStatus) j["edge_status"] = EdgeStatusToJson(*m.EdgeStatus);
  putText(j, "proxy_id", m.ProxyID);
  putText(j, "proxy_path", m.ProxyPath);
  putText(j, "proxy_method", m.ProxyMethod);
  putRaw(j, "proxy_body", m.ProxyBody);
  putInt(j, "proxy_status", m.ProxyStatus);
  return j;
}

Message messageFromJson(const Json& j) {
  if (!j.is_object()) typeError("message", j, "Message");
  Message m;
  getText(j, "type", m.Type);
  getText(j, "origin", m.Origin);
  getText(j, "target_ip", m.TargetIP);
  getText(j, "mode", m.Mode);
  if (const Json* v = base::Member(j, "source_ips")) {
    if (!v->is_array()) typeError("source_ips", *v, "[]string");
    for (const auto& e : *v) {
      if (e.is_null()) {
        m.SourceIPs.emplace_back();
        continue;
      }
      if (!e.is_string()) typeError("source_ips", e, "string");
      m.SourceIPs.push_back(e.get<std::string>());
    }
  }
  getText(j, "request_id", m.RequestID);
  getInt(j, "timestamp", m.Timestamp);
  if (const Json* v = base::Member(j, "blocks")) {
    if (!v->is_object()) typeError("blocks", *v, "map[string]string");
    for (const auto& [k, e] : v->items()) {
      if (e.is_null()) {
        m.Blocks[k];
        continue;
      }
      if (!e.is_string()) typeError("blocks", e, "string");
      m.Blocks[k] = e.get<std::string>();
    }
  }
  getText(j, "version", m.Version);
  getText(j, "sha256", m.SHA256);
  getInt(j, "binary_size", m.BinarySize);
  getText(j, "update_addr", m.UpdateAddr);
  getRaw(j, "sync_data", m.SyncData);
  getInt(j, "sync_chunk", m.SyncChunk);
  getInt(j, "sync_total", m.SyncTotal);
  if (const Json* v = base::Member(j, "edge_status")) m.EdgeStatus = edgeStatusFromJson(*v);
  getText(j, "proxy_id", m.ProxyID);
  getText(j, "proxy_path", m.ProxyPath);
  getText(j, "proxy_method", m.ProxyMethod);
  getRaw(j, "proxy_body", m.ProxyBody);
  getInt(j, "proxy_status", m.ProxyStatus);
  return m;
}

base::Error tooLarge(uint64_t n) { return base::Error("message too large: " + std::to_string(n) + " bytes"); }

}  // namespace

Json EdgeStatusToJson(const EdgeStatusData& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["datacenter"] = s.Datacenter;
  j["version"] = s.Version;
  j["uptime_seconds"] = s.Uptime;
  j["api_port"] = s.APIPort;
  j["public_addr"] = s.PublicAddr;
  j["latitude"] = base::RealOrZero(s.Latitude);
  j["longitude"] = base::RealOrZero(s.Longitude);
  j["active_attacks"] = s.ActiveAttacks;
  j["active_mitigations"] = s.ActiveMitigations;
  j["total_routers"] = s.TotalRouters;
  j["online_routers"] = s.OnlineRouters;
  j["inbound_gbps"] = base::RealOrZero(s.InboundGbps);
  j["outbound_gbps"] = base::RealOrZero(s.OutboundGbps);
  j["flows_per_second"] = base::RealOrZero(s.FlowsPerSecond);
  j["baseline_total"] = s.BaselineTotal;
  j["baseline_mature"] = s.BaselineMature;
  j["protected_ips"] = s.ProtectedIPs;
  return j;
}

Json KnownPeerToJson(const KnownPeer& p) {
  Json j = Json::object();
  j["address"] = p.Address;
  if (p.Status) j["status"] = EdgeStatusToJson(*p.Status);
  j["last_seen"] = base::TimeJson(p.LastSeen);
  return j;
}

std::string EncodeMessage(const Message& m) {
  try {
    return base::Dump(messageToJson(m));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("marshal message", e);
  }
}

Message DecodeMessage(std::string_view payload) {
  try {
    if (payload.empty()) throw base::Error("unexpected end of JSON input");
    return messageFromJson(base::Parse(payload));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("unmarshal message", e);
  }
}

std::string EncodeFrame(const Message& m) {
  std::string payload = EncodeMessage(m);
  if (payload.size() > kMaxFrameSize) throw tooLarge(payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += payload;
  return frame;
}

void writeMessage(Stream& conn, const Message& m) {
  const std::string frame = EncodeFrame(m);
  try {
    conn.WriteAll(frame.data(), 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write length", e);
  }
  try {
    conn.WriteAll(frame.data() + 4, frame.size() - 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write payload", e);
  }
}

Message readMessage(Stream& conn) {
  std::array<unsigned char, 4> header{};
  try {
    conn.ReadExact(reinterpret_cast<char*>(header.data()), header.size());
  } catch (const std::exception& e) {
    throw base::Error::Wrap("read length", e);
  }
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n > kMaxFrameSize) throw tooLarge(n);
  // The buffer grows with the bytes that actually arrive, so a header that
  // promises 4 MiB and then stalls costs no more than what was sent.
  constexpr size_t kStep = 64 * 1024;
  std::string payload;
  try {
    while (payload.size() < n) {
      const size_t have = payload.size();
      const size_t take = std::min<size_t>(kStep, n - have);
      payload.resize(have + take);
      conn.ReadExact(payload.data() + have, take);
    }
  } catch (const std::exception& e) {
    throw base::Error::Wrap("read payload", e);
  }
  return DecodeMessage(payload);
}

}  // namespace torvane::peer
