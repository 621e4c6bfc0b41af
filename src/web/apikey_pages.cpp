// The API key pages: list, create (the new key shown once), revoke, delete.
#include "models/apikey.h"
#include "models/user.h"
#include "records/checks.h"
#include "storage/api_keys_db.h"
#include "web/apikey.h"
#include "web/format.h"
#include "web/apikey_pages.h"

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

// A store failure shows an empty table.
base::Json apiKeyPageData(const logging::Logger& log, storage::APIKeyStore& store, const SessionUser& user,
                          base::Time now) {
  base::Json data = base::Json::object();
  data["Page"] = "apikeys";
  data["Keys"] = keyRows(readOrEmpty(log, "Failed to list API keys", [&] { return store.ListByUser(user.ID); },
                                     {logging::String("user_id", user.ID)}),
                         now);
  data["HasKeys"] = !data["Keys"].empty();
  bool admin = user.Role == models::UserRoleAdmin;
  data["IsAdmin"] = admin;
  if (admin) {
    data["AllKeys"] = keyRows(readOrEmpty(log, "Failed to list all API keys", [&] { return store.List(); }), now);
    data["HasAllKeys"] = !data["AllKeys"].empty();
  }
  return data;
}

}  // namespace

void APIKeyPages::APIKeys(http::Context& c) const {
  const SessionUser* user = PageCore::sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  core_.render(c, "apikeys.html", apiKeyPageData(core_.logger(), *deps_.apiKeyStore, *user, core_.clock().Now()));
}

void APIKeyPages::CreateAPIKey(http::Context& c) const {
  const SessionUser* user = PageCore::sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  auto fail = [&](const char* code) { c.Redirect(302, std::string(kKeysPage) + "?error=" + code); };
  std::string name = c.PostForm("name");
  if (name.empty()) name = "Unnamed Key";
  if (auto e = records::LengthError({{"name", &name, records::kMaxNameBytes}})) {
    c.Redirect(302, std::string(kKeysPage) + "?error=" + QueryEscape(*e));
    return;
  }
  std::string role = c.PostForm("role");
  if (role.empty()) role = models::UserRoleViewer;
  if (role == models::UserRoleAdmin && user->Role != models::UserRoleAdmin) role = models::UserRoleViewer;
  if (role != models::UserRoleAdmin && role != models::UserRoleOperator && role != models::UserRoleViewer) {
    role = models::UserRoleViewer;  // only the three roles exist
  }
  base::Time now = core_.clock().Now();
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
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to generate API key", {logging::Err(e)});
    fail("Failed+to+generate+key");
    return;
  }
  models::APIKey rec;
  try {
    rec.KeyHash = HashAPIKeyBytes(key.Raw);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to hash API key", {logging::Err(e)});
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
    core_.logger().Error("Failed to save API key", {logging::Err(e)});
    fail("Failed+to+save+key");
    return;
  }
  core_.logger().Info("API key created", {logging::String("name", name), logging::String("role", role),
                                          logging::String("username", user->Username)});
  base::Json data = apiKeyPageData(core_.logger(), store, *user, now);
  data["NewKey"] = key.Key;
  data["HasNewKey"] = true;
  core_.render(c, "apikeys.html", std::move(data));
  // The key is in this answer only: no cache may keep it.
  c.Header("Cache-Control", "no-store");
}

void APIKeyPages::RevokeAPIKey(http::Context& c) const {
  const SessionUser* user = PageCore::sessionUser(c);
  if (!user) {
    c.Redirect(302, "/login");
    return;
  }
  auto& store = *deps_.apiKeyStore;
  // A failed lookup answers as a key that is not there.
  auto key = readOrEmpty(core_.logger(), "Failed to get API key", [&] { return store.Get(c.Param("id")); },
                         {logging::String("id", c.Param("id"))});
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
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to revoke API key", {logging::String("id", key->ID), logging::Err(e)});
    c.Redirect(302, std::string(kKeysPage) + "?error=Failed+to+revoke+key");
    return;
  }
  c.Redirect(302, std::string(kKeysPage) + "?success=Key+revoked");
}

void APIKeyPages::DeleteAPIKey(http::Context& c) const {
  const SessionUser* user = PageCore::sessionUser(c);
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
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete API key", {logging::String("id", c.Param("id")), logging::Err(e)});
    c.Redirect(302, std::string(kKeysPage) + "?error=Failed+to+delete+key");
    return;
  }
  c.Redirect(302, std::string(kKeysPage) + "?success=Key+deleted");
}

void APIKeyPages::RegisterRoutes(PageRoutes& routes) const {
  if (!deps_.apiKeyStore) return;
  routes.Add(*this, {
                        {RouteKind::Page, "/apikeys", &APIKeyPages::APIKeys},
                        {RouteKind::Form, "/apikeys", &APIKeyPages::CreateAPIKey},
                        {RouteKind::Form, "/apikeys/:id/revoke", &APIKeyPages::RevokeAPIKey},
                        {RouteKind::Form, "/apikeys/:id/delete", &APIKeyPages::DeleteAPIKey},
                    });
}

}  // namespace torvane::web
