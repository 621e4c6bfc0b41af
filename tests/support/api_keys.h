// A new API key of a role, as the key store holds it and as a client sends
// it, for tests that store keys themselves.
#pragma once

#include <string>

#include "base/time.h"
#include "models/apikey.h"
#include "web/apikey.h"

namespace torvane::testing {

struct IssuedAPIKey {
  std::string Key;        // what a client sends after "Bearer "
  models::APIKey Record;  // what the store keeps
};

inline IssuedAPIKey IssueAPIKey(const std::string& role, base::Time createdAt) {
  auto gen = web::generateAPIKey();
  IssuedAPIKey out;
  out.Key = gen.Key;
  out.Record.ID = web::generateKeyID();
  out.Record.Name = "test " + role;
  out.Record.KeyHash = web::HashAPIKeyBytes(gen.Raw);
  out.Record.KeyPrefix = web::APIKeyLookupPrefix(gen.Key);
  out.Record.UserID = "admin";
  out.Record.Role = role;
  out.Record.CreatedAt = createdAt;
  return out;
}

}  // namespace torvane::testing
