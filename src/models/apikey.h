// API key records. The key itself is never kept, only its hash and the
// prefix by which a presented key is looked up.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "models/user.h"

namespace torvane::models {

struct APIKey {
  std::string ID;  // 32 lower-case hex digits
  std::string Name;
  std::string KeyHash;  // never written to or read from JSON
  std::string KeyPrefix;
  std::string UserID;
  UserRole Role;
  base::Time CreatedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> LastUsedAt;
  bool Revoked = false;
  std::optional<base::Time> RevokedAt;

  // Not revoked and not expired; an expiry exactly at now is still valid.
  bool IsValid(base::Time now) const;
  // ExpiresAt is set and lies strictly before now.
  bool IsExpired(base::Time now) const;
  // "revoked", "expired" or "active".
  std::string StatusLabel(base::Time now) const;

  base::Json ToJson() const;
  static APIKey FromJson(const base::Json& j);
  friend bool operator==(const APIKey&, const APIKey&) = default;
};

void to_json(base::Json& j, const APIKey& v);
void from_json(const base::Json& j, APIKey& v);

}  // namespace torvane::models
