/*
 * Decides whether a traffic rule has expired and converts rules to and from JSON, including their
 * match counters. Expiry depends only on the time passed in, so the caller supplies the clock.
 * Conversion does not evaluate expiry, and an expired rule is written like any other.
 */
#include "models/rule.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

// The optional is tested before it is read, so a rule without an expiry never expires. With an
// expiry at second 100, a now of 100 gives false and 101 gives true.
bool Rule::IsExpired(base::Time now) const { return ExpiresAt && now > *ExpiresAt; }

base::Json Rule::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "name", Name);
  PutString(j, "action", Action);
  PutString(j, "source_ip", SourceIP, true);
  PutString(j, "source_cidr", SourceCIDR, true);
  PutString(j, "dest_ip", DestIP, true);
  PutString(j, "dest_cidr", DestCIDR, true);
  PutString(j, "protocol", Protocol, true);
  PutInt(j, "dest_port", DestPort, true);
  PutString(j, "direction", Direction);
  PutInt(j, "threshold_pps", ThresholdPPS, true);
  PutInt(j, "threshold_bps", ThresholdBPS, true);
  PutInt(j, "priority", Priority);
  // Written for disabled rules too, as an explicit false.
  j["enabled"] = Enabled;
  PutOptTime(j, "expires_at", ExpiresAt);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  PutInt(j, "total_matches", TotalMatches);
  PutInt(j, "total_packets", TotalPackets);
  PutInt(j, "total_octets", TotalOctets);
  PutOptTime(j, "last_match_at", LastMatchAt);
  return j;
}

// Action and direction are taken as plain text and not compared with the lists in the header, so a
// caller that needs a known value must check it.
Rule Rule::FromJson(const base::Json& j) {
  Rule r;
  base::ReadString(j, "id", r.ID);
  base::ReadString(j, "name", r.Name);
  base::ReadString(j, "action", r.Action);
  base::ReadString(j, "source_ip", r.SourceIP);
  base::ReadString(j, "source_cidr", r.SourceCIDR);
  base::ReadString(j, "dest_ip", r.DestIP);
  base::ReadString(j, "dest_cidr", r.DestCIDR);
  base::ReadString(j, "protocol", r.Protocol);
  base::ReadInt(j, "dest_port", r.DestPort);
  base::ReadString(j, "direction", r.Direction);
  // The reader follows the field's type: the uint64_t fields go through ReadUnsigned and the
  // int64_t ones through ReadInt. Keep the two in step when a field changes its type.
  ReadUnsigned(j, "threshold_pps", r.ThresholdPPS);
  ReadUnsigned(j, "threshold_bps", r.ThresholdBPS);
  base::ReadInt(j, "priority", r.Priority);
  base::ReadBool(j, "enabled", r.Enabled);
  ReadOptTime(j, "expires_at", r.ExpiresAt);
  base::ReadTime(j, "created_at", r.CreatedAt);
  base::ReadTime(j, "updated_at", r.UpdatedAt);
  base::ReadInt(j, "total_matches", r.TotalMatches);
  ReadUnsigned(j, "total_packets", r.TotalPackets);
  ReadUnsigned(j, "total_octets", r.TotalOctets);
  ReadOptTime(j, "last_match_at", r.LastMatchAt);
  return r;
}

void to_json(base::Json& j, const Rule& v) { j = v.ToJson(); }
void from_json(const base::Json& j, Rule& v) { v = Rule::FromJson(j); }

}  // namespace torvane::models
