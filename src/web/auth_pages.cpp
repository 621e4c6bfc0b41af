// Login and logout.
#include <vector>

#include "base/error.h"
#include "models/user.h"
#include "storage/interfaces.h"
#include "web/auth_pages.h"
#include "web/login_throttle.h"
#include "web/session.h"

namespace torvane::web {

namespace {

// The login page's notices, by the code a redirect carries in "msg"; a
// code not listed shows nothing, so no text of an address reaches the page.
std::string loginMessage(const std::string& code) {
  if (code == "logged_out") return "You have been signed out.";
  if (code == "session_expired") return "Your session has ended. Please sign in again.";
  return "";
}

void logAlarm(const logging::Logger& logger, const LoginThrottle::Alarm& alarm) {
  std::vector<logging::Field> fields = {logging::String("username", alarm.account),
                                        logging::Int("failures", alarm.failures),
                                        logging::Any("clients", alarm.clients)};
  if (alarm.moreClients) fields.push_back(logging::Bool("more_clients", true));
  logger.Log(logging::Level::Warn, "Repeated failed sign-ins for one account", fields);
}

}  // namespace

void AuthPages::NoteLoginFailure(LoginThrottle& throttle, const logging::Logger& logger, const std::string& clientIP,
                                 const std::string& username) {
  // Failures from many clients hold nobody back (each client waits on its
  // own count), so a spread-out guess at one account is only reported.
  if (auto alarm = throttle.Failure(clientIP, username)) logAlarm(logger, *alarm);
}

void AuthPages::NoteVerdict(const logging::Logger& logger, const LoginThrottle::Verdict& verdict) {
  if (verdict.alarm) logAlarm(logger, *verdict.alarm);
  if (verdict.full) {
    // Said once a spell: nobody is refused for it, but counts that were
    // dropped give their clients fresh free failures.
    logger.Warn("Sign-in throttle full: the counts that matter least are dropped to make room",
                {logging::Uint("keys", verdict.keys), logging::Uint("dropped", verdict.dropped)});
  }
}

std::string AuthPages::RefusalText(http::Context& c, const LoginThrottle::Verdict& verdict) {
  const int64_t seconds = verdict.wait ? verdict.wait->count() : 1;
  c.Header("Retry-After", std::to_string(seconds));
  const std::string wait =
      "Sign-in is paused for " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + ".";
  if (verdict.hold == LoginThrottle::Hold::Account) {
    return "Too many failed sign-in attempts at this account from your address. " + wait +
           " Other accounts are not affected.";
  }
  std::string from = "your address (" + verdict.client + ")";
  if (verdict.client == "loopback") from = "the node itself (loopback)";
  if (verdict.client.find('/') != std::string::npos) from = "your network (" + verdict.client + ")";
  return "Too many failed sign-in attempts from " + from + ", at any account. " + wait;
}

void AuthPages::LoginPage(http::Context& c) const {
  if (sessions_.ValidateSession(c).User) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  std::string message = loginMessage(c.Query("msg"));
  core_.render(c, "login.html", {{"Message", message}, {"HasMessage", !message.empty()}});
}

void AuthPages::LoginSubmit(http::Context& c) const {
  auto again = [&](const std::string& error, int status = 200) {
    core_.render(c, "login.html", {{"Error", error}, {"HasError", true}});
    if (c.StatusCode() == 200) c.Status(status);
  };
  if (!PageCore::SameOrigin(c)) {
    c.String(403, "Forbidden: cross-site request");
    return;
  }
  std::string username = c.PostForm("username");
  std::string password = c.PostForm("password");
  if (username.empty() || password.empty()) {
    again("Username and password are required");
    return;
  }
  const std::string& ip = c.ClientIP();
  // Counted before the password is checked: a burst in parallel is judged
  // no faster than attempts one after the other.
  const auto verdict = throttle_.Begin(ip, username);
  NoteVerdict(core_.logger(), verdict);
  if (verdict.refused()) {
    again(RefusalText(c, verdict), 429);
    return;
  }
  std::optional<models::User> user;
  if (deps_.userStore) {
    try {
      user = deps_.userStore->ValidateCredentials(username, password);
    } catch (const std::exception& e) {
      c.AddError(std::string("validate credentials: ") + e.what());
      user.reset();
    }
  }
  if (!user) {
    NoteLoginFailure(throttle_, core_.logger(), ip, username);
    again("Invalid username or password");
    return;
  }
  throttle_.Success(ip, username);
  try {
    deps_.userStore->UpdateLastLogin(user->ID);
  } catch (const std::exception& e) {
    // The login time is advisory; the login goes ahead.
    c.AddError(std::string("update last login: ") + e.what());
  }
  Sessions::SetSessionCookie(c, sessions_.CreateSessionToken(user->ID, user->Username, user->Role, user->SessionEpoch));
  core_.logger().Info("User logged in", {logging::String("username", username)});
  c.Redirect(302, "/ui/dashboard");
}

// A GET changes nothing (a link or an image of another site could send
// it): signed in, it goes back to the console, whose sidebar holds the
// logout button; otherwise to the login page.
void AuthPages::Logout(http::Context& c) const {
  if (sessions_.ValidateSession(c).User) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  c.Redirect(302, "/login");
}

void AuthPages::LogoutSubmit(http::Context& c) const {
  auto result = sessions_.ValidateSession(c);
  if (result.User) {
    if (!core_.validCSRF(c, result.Token)) {
      c.String(403, "Forbidden: invalid or missing CSRF token");
      return;
    }
    try {
      // Every session of the user ends, not only this browser's.
      deps_.userStore->EndSessions(result.User->ID);
    } catch (const std::exception& e) {
      core_.logger().Error("Failed to end sessions",
                           {logging::String("username", result.User->Username), logging::Err(e)});
    }
    core_.logger().Info("User logged out", {logging::String("username", result.User->Username)});
  }
  Sessions::ClearSessionCookie(c);
  c.Redirect(302, result.User ? "/login?msg=logged_out" : "/login");
}

void AuthPages::RegisterRoutes(http::Router& router) const {
  router.Get("/login", [this](http::Context& c) { LoginPage(c); });
  router.Post("/login", [this](http::Context& c) { LoginSubmit(c); });
  router.Get("/logout", [this](http::Context& c) { Logout(c); });
  router.Post("/logout", [this](http::Context& c) { LogoutSubmit(c); });
}

}  // namespace torvane::web
