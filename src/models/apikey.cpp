#include "models/apikey.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

bool APIKey::IsExpired(base::Time now) const { return ExpiresAt && *ExpiresAt < now; }

bool APIKey::IsValid(base::Time now) const { return !Revoked && !IsExpired(now); }

std::string APIKey::StatusLabel(base::Time now) const {
  if (Revoked) return "revoked";
  if (IsExpired(now)) return "expired";
  return "active";
}

base::Json APIKey::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "name", Name);
  PutString(j, "key_prefix", KeyPrefix);
  PutString(j, "user_id", UserID);
  PutString(j, "role", Role);
  PutTime(j, "created_at", CreatedAt);
  PutOptTime(j, "expires_at", ExpiresAt);
  PutOptTime(j, "last_used_at", LastUsedAt);
  j["revoked"] = Revoked;
  PutOptTime(j, "revoked_at", RevokedAt);
  return j;
}

APIKey APIKey::FromJson(const base::Json& j) {
  APIKey k;
  base::ReadString(j, "id", k.ID);
  base::ReadString(j, "name", k.Name);
  base::ReadString(j, "key_prefix", k.KeyPrefix);
  base::ReadString(j, "user_id", k.UserID);
  base::ReadString(j, "role", k.Role);
  base::ReadTime(j, "created_at", k.CreatedAt);
  ReadOptTime(j, "expires_at", k.ExpiresAt);
  ReadOptTime(j, "last_used_at", k.LastUsedAt);
  base::ReadBool(j, "revoked", k.Revoked);
  ReadOptTime(j, "revoked_at", k.RevokedAt);
  return k;
}

void to_json(base::Json& j, const APIKey& v) { j = v.ToJson(); }
void from_json(const base::Json& j, APIKey& v) { v = APIKey::FromJson(j); }

}  // namespace torvane::models
