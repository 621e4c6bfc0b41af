#include "mesh/adapter.h"

#include "base/time.h"
#include "mesh/message.h"
#include "mesh/node.h"

namespace torvane::mesh {

base::Json AttackBroadcast::ToJson() const {
  base::Json j = base::Json::object();
  j["attack_id"] = AttackID;
  if (!GlobalID.empty()) j["global_id"] = GlobalID;
  j["target_ip"] = TargetIP;
  j["direction"] = Direction;
  j["attack_type"] = AttackType;
  j["status"] = Status;
  j["current_pps"] = CurrentPPS;
  j["current_bps"] = CurrentBPS;
  j["peak_pps"] = PeakPPS;
  j["peak_bps"] = PeakBPS;
  j["sources"] = Sources;
  j["confidence"] = base::RealOrZero(Confidence);
  j["mitigated"] = Mitigated;
  j["sensor_name"] = SensorName;
  j["sensor_region"] = SensorRegion;
  j["detected_at"] = base::TimeJson(DetectedAt);
  return j;
}

namespace {

bool text(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool unsignedNum(const base::Json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer()) return false;  // negative
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!(v >= 0) || v > 1.8e19 || v != static_cast<double>(static_cast<uint64_t>(v))) return false;
    out = static_cast<uint64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

std::optional<AttackBroadcast> AttackBroadcast::FromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  AttackBroadcast b;
  if (!text(j, "attack_id", b.AttackID) || !text(j, "global_id", b.GlobalID) || !text(j, "target_ip", b.TargetIP) ||
      !text(j, "direction", b.Direction) || !text(j, "attack_type", b.AttackType) || !text(j, "status", b.Status) ||
      !text(j, "sensor_name", b.SensorName) || !text(j, "sensor_region", b.SensorRegion))
    return std::nullopt;
  if (!unsignedNum(j, "current_pps", b.CurrentPPS) || !unsignedNum(j, "current_bps", b.CurrentBPS) ||
      !unsignedNum(j, "peak_pps", b.PeakPPS) || !unsignedNum(j, "peak_bps", b.PeakBPS))
    return std::nullopt;
  if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    b.Sources = it->get<int64_t>();
  }
  if (auto it = j.find("confidence"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    b.Confidence = it->get<double>();
  }
  if (auto it = j.find("mitigated"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    b.Mitigated = it->get<bool>();
  }
  if (auto it = j.find("detected_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    b.DetectedAt = *t;
  }
  return b;
}

AttackBroadcast AttackToBroadcast(const models::Attack& a, const std::string& sensor, const std::string& region) {
  AttackBroadcast b;
  b.AttackID = a.ID;
  b.TargetIP = a.TargetIP;
  b.Direction = a.Direction;
  b.AttackType = a.AttackType;
  b.Status = a.Status;
  b.CurrentPPS = a.CurrentPPS;
  b.CurrentBPS = a.CurrentBPS;
  b.PeakPPS = a.PeakPPS;
  b.PeakBPS = a.PeakBPS;
  b.Sources = a.UniqueSourceIPs;
  b.Confidence = static_cast<double>(a.Confidence);
  b.Mitigated = !a.MitigationID.empty();
  b.SensorName = sensor;
  b.SensorRegion = region;
  b.DetectedAt = a.DetectedAt;
  return b;
}

DetectionAdapter::DetectionAdapter(Node& node, std::string sensorName, std::string region, logging::Logger logger,
                                   const base::Clock& clock)
    : node_(node),
      sensorName_(std::move(sensorName)),
      region_(std::move(region)),
      logger_(logger.Component("mesh-adapter")),
      clock_(clock) {}

void DetectionAdapter::send(const char* type, AttackBroadcast b, const char* createFailed,
                            const char* broadcastFailed) {
  MeshMessage msg;
  try {
    msg = NewMeshMessage(type, sensorName_, b.ToJson(), clock_);
  } catch (const std::exception& e) {
    logger_.Error(createFailed, {logging::Err(e)});
    return;
  }
  try {
    node_.Broadcast(msg);
  } catch (const std::exception& e) {
    logger_.Error(broadcastFailed, {logging::Err(e)});
  }
}

void DetectionAdapter::BroadcastAttackDetected(const models::Attack& attack) {
  send(MessageTypeAttackDetected, AttackToBroadcast(attack, sensorName_, region_),
       "Failed to create attack detected message", "Failed to broadcast attack detected");
}

void DetectionAdapter::BroadcastAttackUpdated(const models::Attack& attack) {
  send(MessageTypeAttackUpdated, AttackToBroadcast(attack, sensorName_, region_),
       "Failed to create attack updated message", "Failed to broadcast attack updated");
}

void DetectionAdapter::BroadcastAttackEnded(const models::Attack& attack) {
  AttackBroadcast b = AttackToBroadcast(attack, sensorName_, region_);
  b.Status = models::AttackStatusEnded;
  send(MessageTypeAttackEnded, std::move(b), "Failed to create attack ended message",
       "Failed to broadcast attack ended");
}

}  // namespace torvane::mesh
