#include "models/global_attack.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

base::Json SensorReport::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "sensor_name", SensorName);
  PutString(j, "region", Region);
  PutString(j, "attack_id", AttackID);
  PutInt(j, "current_pps", CurrentPPS);
  PutInt(j, "current_bps", CurrentBPS);
  PutInt(j, "peak_pps", PeakPPS);
  PutInt(j, "peak_bps", PeakBPS);
  PutInt(j, "sources", Sources);
  PutReal(j, "confidence", Confidence);
  j["mitigated"] = Mitigated;
  PutString(j, "status", Status);
  PutTime(j, "first_seen", FirstSeen);
  PutTime(j, "last_seen", LastSeen);
  return j;
}

SensorReport SensorReport::FromJson(const base::Json& j) {
  SensorReport r;
  base::ReadString(j, "sensor_name", r.SensorName);
  base::ReadString(j, "region", r.Region);
  base::ReadString(j, "attack_id", r.AttackID);
  ReadUnsigned(j, "current_pps", r.CurrentPPS);
  ReadUnsigned(j, "current_bps", r.CurrentBPS);
  ReadUnsigned(j, "peak_pps", r.PeakPPS);
  ReadUnsigned(j, "peak_bps", r.PeakBPS);
  base::ReadInt(j, "sources", r.Sources);
  base::ReadDouble(j, "confidence", r.Confidence);
  base::ReadBool(j, "mitigated", r.Mitigated);
  base::ReadString(j, "status", r.Status);
  base::ReadTime(j, "first_seen", r.FirstSeen);
  base::ReadTime(j, "last_seen", r.LastSeen);
  return r;
}

base::Json GlobalAttack::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "direction", Direction);
  PutString(j, "attack_type", AttackType);
  PutString(j, "status", Status);
  PutTime(j, "first_detected", FirstDetected);
  PutTime(j, "last_updated", LastUpdated);
  PutOptTime(j, "ended_at", EndedAt);
  base::Json reports = base::Json::object();
  for (const auto& [name, report] : SensorReports) reports[name] = report.ToJson();
  j["sensor_reports"] = std::move(reports);
  PutInt(j, "total_pps", TotalPPS);
  PutInt(j, "total_bps", TotalBPS);
  PutInt(j, "peak_total_pps", PeakTotalPPS);
  PutInt(j, "peak_total_bps", PeakTotalBPS);
  PutInt(j, "sensor_count", SensorCount);
  return j;
}

GlobalAttack GlobalAttack::FromJson(const base::Json& j) {
  GlobalAttack g;
  base::ReadString(j, "id", g.ID);
  base::ReadString(j, "target_ip", g.TargetIP);
  base::ReadString(j, "direction", g.Direction);
  base::ReadString(j, "attack_type", g.AttackType);
  base::ReadString(j, "status", g.Status);
  base::ReadTime(j, "first_detected", g.FirstDetected);
  base::ReadTime(j, "last_updated", g.LastUpdated);
  ReadOptTime(j, "ended_at", g.EndedAt);
  if (const base::Json* rs = Member(j, "sensor_reports"); rs && rs->is_object()) {
    for (auto it = rs->begin(); it != rs->end(); ++it) {
      if (it->is_object()) g.SensorReports[it.key()] = SensorReport::FromJson(*it);
    }
  }
  ReadUnsigned(j, "total_pps", g.TotalPPS);
  ReadUnsigned(j, "total_bps", g.TotalBPS);
  ReadUnsigned(j, "peak_total_pps", g.PeakTotalPPS);
  ReadUnsigned(j, "peak_total_bps", g.PeakTotalBPS);
  base::ReadInt(j, "sensor_count", g.SensorCount);
  return g;
}

void to_json(base::Json& j, const SensorReport& v) { j = v.ToJson(); }
void from_json(const base::Json& j, SensorReport& v) { v = SensorReport::FromJson(j); }
void to_json(base::Json& j, const GlobalAttack& v) { j = v.ToJson(); }
void from_json(const base::Json& j, GlobalAttack& v) { v = GlobalAttack::FromJson(j); }

}  // namespace torvane::models
