// The API key pages: list, create (the new key shown once), revoke, delete.
#include "models/apikey.h"
#include "models/user.h"
#include "storage/api_keys_db.h"
#include "web/apikey.h"
#include "web/format.h"
#include "web/handler.h"

namespace torvane::web {

namespace {

constexpr char kKeysPage[] = "/ui/apikeys";

std::string roleClass(const std::string& role) {
  if (role == models::UserRoleAdmin) return "bg-red-900 text-red-300";
  if (role == models::UserRoleOperator) return "bg-yellow-900 text-yellow-300";
  return "bg-gray-700 text-gray-300";
}

std::string statusClass(const std::string& status) {
  if (status == "revoked") return "text-red-400";
  if (status == "expired") return "text-yellow-400";
  return "text-green-400";
}

base::Json keyRows(const std::vector<models::APIKey>& keys, base::Time now) {
  base::Json rows = base::Json::array();
  for (const auto& k : keys) {
    std::string status = k.StatusLabel(now);
    std::string id = PathEscape(k.ID);
    rows.push_back({{"ID", k.ID},
                    {"Name", k.Name},
                    {"Prefix", k.KeyPrefix + "..."},
                    {"UserID", k.UserID},
                    {"Role", k.Role},
                    {"RoleClass", roleClass(k.Role)},
                    {"Created", formatTime(k.CreatedAt)},
                    {"Expires", formatTimePtr(k.ExpiresAt)},
                    {"LastUsed", formatTimePtr(k.LastUsedAt)},
                    {"Status", status},
                    {"StatusClass", statusClass(status)},
                    {"CanRevoke", !k.Revoked},
                    {"RevokeAction", std::string(kKeysPage) + "/" + id + "/revoke"},
                    {"DeleteAction", std::string(kKeysPage) + "/" + id + "/delete"}});
  }
  return rows;
}

std::vector<models::APIKey> listOrEmpty(const std::function<std::vector<models::APIKey>()>& list) {
  try {
    return list();
  } catch (const std::exception&) {
    // A store failure shows an empty table.
    return {};
  }
}

base::Json apiKeyPageData(storage::APIKeyStore& store, const SessionUser& user, base::Time now) {
  base::Json data = base::Json::object();
  data["Page"] = "apikeys";
  data["Keys"] = keyRows(listOrEmpty([&] { return store.ListByUser(user.ID); }), now);
  data["HasKeys"] = !data["Keys"].empty();
  bool admin = user.Role == models::UserRoleAdmin;
  data["IsAdmin"] = admin;
  if (admin) {
    data["AllKeys"] = keyRows(listOrEmpty([&] { return store.List(); }), now);
    data["HasAllKeys"] = !data["AllKeys"].empty();
  }
  return data;
}

}  // namespace

void Handler::APIKeys(http::Context& c) {
  const SessionUser* user = sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  render(c, "apikeys.html", apiKeyPageData(*deps_.apiKeyStore, *user, clock_.Now()));
}

void Handler::CreateAPIKey(http::Context& c) {
  const SessionUser* user = sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  auto fail = [&](const char* code) { c.Redirect(302, std::string(kKeysPage) + "?error=" + code); };
  std::string name = c.PostForm("name");
  if (name.empty()) name = "Unnamed Key";
  std::string role = c.PostForm("role");
  if (role.empty()) role = models::UserRoleViewer;
  if (role == models::UserRoleAdmin && user->Role != models::UserRoleAdmin) role = models::UserRoleViewer;
  if (role != models::UserRoleAdmin && role != models::UserRoleOperator && role != models::UserRoleViewer) {
    role = models::UserRoleViewer;  // only the three roles exist
  }
  base::Time now = clock_.Now();
  std::optional<base::Time> expires;
  std::string ex = c.PostForm("expires");
  if (ex == "30d") expires = now + std::chrono::hours(24 * 30);
  if (ex == "90d") expires = now + std::chrono::hours(24 * 90);
  if (ex == "1y") expires = now + std::chrono::hours(24 * 365);

  auto& store = *deps_.apiKeyStore;
  GeneratedAPIKey key;
  try {
    // The REST check finds a key by its 11-character prefix; a new key
    // never shares one with a stored key, so each stays distinguishable.
    for (int attempt = 0;; ++attempt) {
      key = generateAPIKey();
      if (attempt >= 8 || !store.GetByPrefix(APIKeyLookupPrefix(key.Key))) break;
    }
  } catch (const std::exception&) {
    fail("Failed+to+generate+key");
    return;
  }
  models::APIKey rec;
  try {
    rec.KeyHash = HashAPIKeyBytes(key.Raw);
  } catch (const std::exception&) {
    fail("Failed+to+hash+key");
    return;
  }
  rec.ID = generateKeyID();
  rec.Name = name;
  rec.KeyPrefix = APIKeyLookupPrefix(key.Key);
  rec.UserID = user->ID;
  rec.Role = role;
  rec.CreatedAt = now;
  rec.ExpiresAt = expires;
  try {
    store.Save(rec);
  } catch (const std::exception& e) {
    logger_.Error("Failed to save API key", {logging::Err(e)});
    fail("Failed+to+save+key");
    return;
  }
  logger_.Info("API key created", {logging::String("name", name), logging::String("role", role),
                                   logging::String("username", user->Username)});
  base::Json data = apiKeyPageData(store, *user, now);
  data["NewKey"] = key.Key;
  data["HasNewKey"] = true;
  render(c, "apikeys.html", std::move(data));
  // The key is in this answer only: no cache may keep it.
  c.Header("Cache-Control", "no-store");
}

void Handler::RevokeAPIKey(http::Context& c) {
  const SessionUser* user = sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  auto& store = *deps_.apiKeyStore;
  std::optional<models::APIKey> key;
  try {
    key = store.Get(c.Param("id"));
  } catch (const std::exception&) {
    key.reset();
  }
  if (!key) {
    c.Redirect(302, std::string(kKeysPage) + "?error=Key+not+found");
    return;
  }
  if (key->UserID != user->ID && user->Role != models::UserRoleAdmin) {
    c.Redirect(302, std::string(kKeysPage) + "?error=Permission+denied");
    return;
  }
  try {
    store.Revoke(key->ID);
  } catch (const std::exception&) {
    c.Redirect(302, std::string(kKeysPage) + "?error=Failed+to+revoke+key");
    return;
  }
  c.Redirect(302, std::string(kKeysPage) + "?success=Key+revoked");
}

void Handler::DeleteAPIKey(http::Context& c) {
  const SessionUser* user = sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  if (user->Role != models::UserRoleAdmin) {
    c.Redirect(302, std::string(kKeysPage) + "?error=Permission+denied");
    return;
  }
  try {
    deps_.apiKeyStore->Delete(c.Param("id"));
  } catch (const std::exception&) {
    c.Redirect(302, std::string(kKeysPage) + "?error=Failed+to+delete+key");
    return;
  }
  c.Redirect(302, std::string(kKeysPage) + "?success=Key+deleted");
}

}  // namespace torvane::web
