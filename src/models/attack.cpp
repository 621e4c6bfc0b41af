#include "models/attack.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

base::Json AttackVector::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "vector_type", VectorType);
  PutInt(j, "protocol", Protocol, true);
  PutInt(j, "source_port", SourcePort, true);
  PutReal(j, "packet_frac", PacketFrac);
  PutInt(j, "peak_pps", PeakPPS);
  PutInt(j, "current_pps", CurrentPPS);
  PutTime(j, "first_seen", FirstSeen);
  PutTime(j, "last_seen", LastSeen);
  return j;
}

AttackVector AttackVector::FromJson(const base::Json& j) {
  AttackVector v;
  base::ReadString(j, "vector_type", v.VectorType);
  ReadUnsigned(j, "protocol", v.Protocol);
  ReadUnsigned(j, "source_port", v.SourcePort);
  base::ReadDouble(j, "packet_frac", v.PacketFrac);
  ReadUnsigned(j, "peak_pps", v.PeakPPS);
  ReadUnsigned(j, "current_pps", v.CurrentPPS);
  base::ReadTime(j, "first_seen", v.FirstSeen);
  base::ReadTime(j, "last_seen", v.LastSeen);
  return v;
}

bool Attack::IsActive() const { return Status == AttackStatusActive || Status == AttackStatusPending; }

base::Duration Attack::Duration(base::Time now) const { return EndedAt.value_or(now) - DetectedAt; }

base::Json Attack::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "direction", Direction);
  PutString(j, "attack_type", AttackType);
  PutString(j, "status", Status);
  PutInt(j, "peak_pps", PeakPPS);
  PutInt(j, "peak_bps", PeakBPS);
  PutInt(j, "current_pps", CurrentPPS);
  PutInt(j, "current_bps", CurrentBPS);
  PutInt(j, "unique_source_ips", UniqueSourceIPs);
  if (!TopSources.empty()) PutStrings(j, "top_sources", TopSources);
  if (!Vectors.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& v : Vectors) arr.push_back(v.ToJson());
    j["vectors"] = std::move(arr);
  }
  PutReal(j, "z_score_packets", ZScorePackets);
  PutReal(j, "z_score_octets", ZScoreOctets);
  PutReal(j, "z_score_sources", ZScoreSources);
  PutReal(j, "z_score_composite", ZScoreComposite);
  PutInt(j, "confidence", Confidence, true);
  PutString(j, "mitigation_id", MitigationID, true);
  PutTime(j, "detected_at", DetectedAt);
  PutOptTime(j, "ended_at", EndedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

Attack Attack::FromJson(const base::Json& j) {
  Attack a;
  base::ReadString(j, "id", a.ID);
  base::ReadString(j, "target_ip", a.TargetIP);
  base::ReadString(j, "direction", a.Direction);
  base::ReadString(j, "attack_type", a.AttackType);
  base::ReadString(j, "status", a.Status);
  ReadUnsigned(j, "peak_pps", a.PeakPPS);
  ReadUnsigned(j, "peak_bps", a.PeakBPS);
  ReadUnsigned(j, "current_pps", a.CurrentPPS);
  ReadUnsigned(j, "current_bps", a.CurrentBPS);
  base::ReadInt(j, "unique_source_ips", a.UniqueSourceIPs);
  base::ReadStrings(j, "top_sources", a.TopSources);
  if (const base::Json* vs = Member(j, "vectors"); vs && vs->is_array()) {
    for (const auto& v : *vs) {
      if (v.is_object()) a.Vectors.push_back(AttackVector::FromJson(v));
    }
  }
  base::ReadDouble(j, "z_score_packets", a.ZScorePackets);
  base::ReadDouble(j, "z_score_octets", a.ZScoreOctets);
  base::ReadDouble(j, "z_score_sources", a.ZScoreSources);
  base::ReadDouble(j, "z_score_composite", a.ZScoreComposite);
  base::ReadInt(j, "confidence", a.Confidence);
  base::ReadString(j, "mitigation_id", a.MitigationID);
  base::ReadTime(j, "detected_at", a.DetectedAt);
  ReadOptTime(j, "ended_at", a.EndedAt);
  base::ReadTime(j, "updated_at", a.UpdatedAt);
  return a;
}

void to_json(base::Json& j, const AttackVector& v) { j = v.ToJson(); }
void from_json(const base::Json& j, AttackVector& v) { v = AttackVector::FromJson(j); }
void to_json(base::Json& j, const Attack& a) { j = a.ToJson(); }
void from_json(const base::Json& j, Attack& a) { a = Attack::FromJson(j); }

}  // namespace torvane::models
