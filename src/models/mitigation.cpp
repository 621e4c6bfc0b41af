#include "models/mitigation.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

base::Json MitigationSummary::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "type", Type);
  PutString(j, "status", Status);
  PutTime(j, "created_at", CreatedAt);
  PutOptTime(j, "expires_at", ExpiresAt);
  PutString(j, "created_by", CreatedBy);
  PutString(j, "edge_name", EdgeName);
  return j;
}

MitigationSummary MitigationSummary::FromJson(const base::Json& j) {
  MitigationSummary s;
  base::ReadString(j, "id", s.ID);
  base::ReadString(j, "target_ip", s.TargetIP);
  base::ReadString(j, "type", s.Type);
  base::ReadString(j, "status", s.Status);
  base::ReadTime(j, "created_at", s.CreatedAt);
  ReadOptTime(j, "expires_at", s.ExpiresAt);
  base::ReadString(j, "created_by", s.CreatedBy);
  base::ReadString(j, "edge_name", s.EdgeName);
  return s;
}

bool MitigationAction::IsActive() const { return Status == MitigationStatusActive; }

bool MitigationAction::IsExpired(base::Time now) const { return ExpiresAt && now > *ExpiresAt; }

bool MitigationAction::ShouldRetry() const {
  return Status == MitigationStatusFailed && RetryCount < kMitigationMaxRetries;
}

MitigationSummary MitigationAction::ToSummary() const {
  return MitigationSummary{ID, TargetIP, Type, Status, CreatedAt, ExpiresAt, CreatedBy, EdgeName};
}

base::Json MitigationAction::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "attack_id", AttackID, true);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "target_cidr", TargetCIDR, true);
  PutString(j, "type", Type);
  PutString(j, "status", Status);
  PutString(j, "source_ip", SourceIP, true);
  PutString(j, "source_cidr", SourceCIDR, true);
  PutString(j, "protocol", Protocol, true);
  PutInt(j, "dest_port", DestPort, true);
  PutString(j, "router_rule_id", RouterRuleID, true);
  PutString(j, "router_config", RouterConfig, true);
  PutString(j, "edge_name", EdgeName);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  PutOptTime(j, "expires_at", ExpiresAt);
  PutOptTime(j, "removed_at", RemovedAt);
  PutString(j, "created_by", CreatedBy);
  PutString(j, "removal_reason", RemovalReason, true);
  PutString(j, "last_error", LastError, true);
  PutInt(j, "retry_count", RetryCount);
  return j;
}

MitigationAction MitigationAction::FromJson(const base::Json& j) {
  MitigationAction m;
  base::ReadString(j, "id", m.ID);
  base::ReadString(j, "attack_id", m.AttackID);
  base::ReadString(j, "target_ip", m.TargetIP);
  base::ReadString(j, "target_cidr", m.TargetCIDR);
  base::ReadString(j, "type", m.Type);
  base::ReadString(j, "status", m.Status);
  base::ReadString(j, "source_ip", m.SourceIP);
  base::ReadString(j, "source_cidr", m.SourceCIDR);
  base::ReadString(j, "protocol", m.Protocol);
  base::ReadInt(j, "dest_port", m.DestPort);
  base::ReadString(j, "router_rule_id", m.RouterRuleID);
  base::ReadString(j, "router_config", m.RouterConfig);
  base::ReadString(j, "edge_name", m.EdgeName);
  base::ReadTime(j, "created_at", m.CreatedAt);
  base::ReadTime(j, "updated_at", m.UpdatedAt);
  ReadOptTime(j, "expires_at", m.ExpiresAt);
  ReadOptTime(j, "removed_at", m.RemovedAt);
  base::ReadString(j, "created_by", m.CreatedBy);
  base::ReadString(j, "removal_reason", m.RemovalReason);
  base::ReadString(j, "last_error", m.LastError);
  base::ReadInt(j, "retry_count", m.RetryCount);
  return m;
}

base::Json ScrubRule::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "attack_id", AttackID);
  PutString(j, "target_ip", TargetIP);
  PutString(j, "vector_type", VectorType);
  PutString(j, "protocol", Protocol, true);
  PutInt(j, "source_port", SourcePort, true);
  PutString(j, "source_ip", SourceIP, true);
  PutString(j, "action", Action);
  PutInt(j, "rate_limit_bps", RateLimitBps, true);
  PutInt(j, "rate_limit_pps", RateLimitPps, true);
  PutString(j, "rule_name", RuleName);
  PutString(j, "path_uuid", PathUUID, true);
  PutString(j, "status", Status);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  PutTime(j, "expires_at", ExpiresAt);
  PutTime(j, "refreshed_at", RefreshedAt);
  return j;
}

ScrubRule ScrubRule::FromJson(const base::Json& j) {
  ScrubRule r;
  base::ReadString(j, "id", r.ID);
  base::ReadString(j, "attack_id", r.AttackID);
  base::ReadString(j, "target_ip", r.TargetIP);
  base::ReadString(j, "vector_type", r.VectorType);
  base::ReadString(j, "protocol", r.Protocol);
  base::ReadInt(j, "source_port", r.SourcePort);
  base::ReadString(j, "source_ip", r.SourceIP);
  base::ReadString(j, "action", r.Action);
  ReadUnsigned(j, "rate_limit_bps", r.RateLimitBps);
  ReadUnsigned(j, "rate_limit_pps", r.RateLimitPps);
  base::ReadString(j, "rule_name", r.RuleName);
  base::ReadString(j, "path_uuid", r.PathUUID);
  base::ReadString(j, "status", r.Status);
  base::ReadTime(j, "created_at", r.CreatedAt);
  base::ReadTime(j, "updated_at", r.UpdatedAt);
  base::ReadTime(j, "expires_at", r.ExpiresAt);
  base::ReadTime(j, "refreshed_at", r.RefreshedAt);
  return r;
}

void to_json(base::Json& j, const MitigationSummary& v) { j = v.ToJson(); }
void from_json(const base::Json& j, MitigationSummary& v) { v = MitigationSummary::FromJson(j); }
void to_json(base::Json& j, const MitigationAction& v) { j = v.ToJson(); }
void from_json(const base::Json& j, MitigationAction& v) { v = MitigationAction::FromJson(j); }
void to_json(base::Json& j, const ScrubRule& v) { j = v.ToJson(); }
void from_json(const base::Json& j, ScrubRule& v) { v = ScrubRule::FromJson(j); }

}  // namespace torvane::models
