// Login and logout: routes without a session, registered on the router's
// root.
#pragma once

#include <string>

#include "http/router.h"
#include "log/logger.h"
#include "web/login_throttle.h"
#include "web/page_core.h"

namespace torvane::storage {
class UserStorer;
}

namespace torvane::web {

class Sessions;

class AuthPages {
 public:
  struct Deps {
    storage::UserStorer* userStore = nullptr;
  };

  AuthPages(const PageCore& core, Deps deps, const Sessions& sessions, LoginThrottle& throttle)
      : core_(core), deps_(deps), sessions_(sessions), throttle_(throttle) {}

  void RegisterRoutes(http::Router& router) const;

  void LoginPage(http::Context& c) const;
  void LoginSubmit(http::Context& c) const;
  void Logout(http::Context& c) const;        // GET: changes nothing
  void LogoutSubmit(http::Context& c) const;  // POST: ends the user's sessions

  // Counts a failed password check (login or setup) against the account
  // and logs the alarm the throttle raises for a much-guessed account.
  static void NoteLoginFailure(LoginThrottle& throttle, const logging::Logger& logger, const std::string& clientIP,
                               const std::string& username);
  // Logs what the throttle reported of an attempt (Begin): the alarm a
  // refused one raised, and a table found full.
  static void NoteVerdict(const logging::Logger& logger, const LoginThrottle::Verdict& verdict);
  // What a refused attempt tells the user: whose failures hold it back and
  // for how long. Also sets the answer's Retry-After (seconds).
  static std::string RefusalText(http::Context& c, const LoginThrottle::Verdict& verdict);

 private:
  const PageCore& core_;
  Deps deps_;
  const Sessions& sessions_;
  LoginThrottle& throttle_;
};

}  // namespace torvane::web
