// Console sessions: a signed token in a cookie, no state on the server.
//
// Token = "<user id>|<user name>|<role>|<expiry Unix seconds>|<epoch>|<nonce>"
// "." and the lower-case hex HMAC-SHA256 of that payload under the signing
// key. The nonce (16 random bytes in hex) makes every login's token, and the
// CSRF token derived from it, its own: two logins of one user within the
// same second do not share them.
// The cookie "varnholt_session" is HttpOnly and SameSite=Lax (Path "/",
// Max-Age 86400, not Secure: the console is plain HTTP). A token is valid
// up to and including its expiry second, and, when the checker has a user
// store, only while its account still exists, is enabled, keeps the name
// and role of the token and has the session epoch the token carries:
// disabling, removing or demoting an account, a logout and a password
// change (which raise the epoch) end its sessions at their next request.
//
// The signing key is 32 random bytes made at the node's first start and
// kept in a file of mode 0600 beside the database, so sessions survive a
// restart; it is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/router.h"

namespace torvane::storage {
class UserStorer;
}

namespace torvane::web {

inline constexpr char kSessionCookieName[] = "varnholt_session";
inline constexpr int64_t kSessionTTLSeconds = 86400;
inline constexpr size_t kSessionKeyBytes = 32;
inline constexpr size_t kSessionNonceBytes = 16;
// File name of the signing key, in the database's directory.
inline constexpr char kSessionKeyFile[] = "session.key";

struct SessionUser {
  std::string ID;
  std::string Username;
  std::string Role;
};

// Outcome of a session check; Reason is for internal use only.
struct SessionResult {
  std::optional<SessionUser> User;
  std::string Reason;  // "no session cookie", "invalid token format", ...
  std::string Token;   // the validated token (for the CSRF token bound to it)
};

class Sessions {
 public:
  // users may be null: then a well-signed, unexpired token is enough.
  Sessions(std::string signingKey, base::Clock& clock = base::SystemClock::Instance(),
           storage::UserStorer* users = nullptr);

  // The token for a login now (expiry now + 86400 s) at the user's epoch,
  // with a fresh nonce.
  std::string CreateSessionToken(std::string_view userID, std::string_view username, std::string_view role,
                                 int64_t epoch = 0) const;
  SessionResult ValidateToken(std::string_view token) const;
  // Reads the cookie of the request.
  SessionResult ValidateSession(const http::Context& c) const;
  // Sets the session cookie for the token.
  static void SetSessionCookie(http::Context& c, std::string_view token);
  static void ClearSessionCookie(http::Context& c);

  // The session check of the console's page groups: stores the SessionUser
  // under "user"; an HTMX request ("HX-Request: true") that fails gets 401
  // without body, any other a 302 to "/login".
  http::HandlerFunc AuthMiddleware() const;

 private:
  std::string sign(std::string_view payload) const;

  SessionResult checkAccount(SessionUser user, int64_t epoch) const;

  std::string key_;
  base::Clock& clock_;
  storage::UserStorer* users_;
};

// Reads the key file at path, or makes one (32 random bytes, mode 0600)
// when there is none. Throws base::Error when the file cannot be read or
// written or does not hold exactly 32 bytes.
std::string LoadOrCreateSessionKey(const std::string& path);
// The key file's path beside the database file.
std::string SessionKeyPathFor(const std::string& databasePath);

}  // namespace torvane::web
