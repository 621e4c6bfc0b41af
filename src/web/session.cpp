#include "web/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "models/user.h"
#include "storage/interfaces.h"

namespace torvane::web {

namespace {

bool isNonce(std::string_view s) {
  return s.size() == 2 * kSessionNonceBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Sessions::Sessions(std::string signingKey, base::Clock& clock, storage::UserStorer* users)
    : key_(std::move(signingKey)), clock_(clock), users_(users) {}

std::string Sessions::sign(std::string_view payload) const {
  return base::HexEncode(crypto::HMACSHA256(key_, payload));
}

std::string Sessions::CreateSessionToken(std::string_view userID, std::string_view username, std::string_view role,
                                         int64_t epoch) const {
  int64_t expiry = base::UnixSeconds(clock_.Now()) + kSessionTTLSeconds;
  std::string payload = std::string(userID) + "|" + std::string(username) + "|" + std::string(role) + "|" +
                        std::to_string(expiry) + "|" + std::to_string(epoch) + "|" +
                        base::HexEncode(base::RandomBytes(kSessionNonceBytes));
  return payload + "." + sign(payload);
}

SessionResult Sessions::ValidateToken(std::string_view token) const {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {std::nullopt, "invalid token format"};
  std::string_view payload = token.substr(0, dot);
  std::string_view signature = token.substr(dot + 1);
  std::string expected = sign(payload);
  if (!crypto::EqualBytes(signature, expected)) {
    return {std::nullopt, "invalid signature"};
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t bar = payload.find('|', start);
    parts.push_back(payload.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 6 || !isNonce(parts[5])) return {std::nullopt, "invalid payload"};
  // The leading decimal digits of the fourth part; none reads as 0.
  std::string_view exp = parts[3];
  int64_t expiry = 0;
  bool negative = !exp.empty() && exp.front() == '-';
  std::string_view digits = negative ? exp.substr(1) : exp;
  size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n > 0) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + n, expiry);
    if (ec != std::errc())
      expiry = negative ? INT64_MIN : INT64_MAX;
    else if (negative)
      expiry = -expiry;
  }
  if (expiry < base::UnixSeconds(clock_.Now())) return {std::nullopt, "session expired"};
  int64_t epoch = 0;
  auto [p, ec] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), epoch);
  if (ec != std::errc() || p != parts[4].data() + parts[4].size()) return {std::nullopt, "invalid payload"};
  auto result = checkAccount(SessionUser{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])}, epoch);
  if (result.User) result.Token = std::string(token);
  return result;
}

SessionResult Sessions::checkAccount(SessionUser user, int64_t epoch) const {
  if (!users_) return {std::move(user), ""};
  std::optional<models::User> account;
  try {
    account = users_->Get(user.ID);
  } catch (const std::exception&) {
    // A store that cannot answer admits nobody.
    return {std::nullopt, "user lookup failed"};
  }
  if (!account || !account->Active) return {std::nullopt, "account disabled or removed"};
  if (account->Username != user.Username || account->Role != user.Role) return {std::nullopt, "account changed"};
  if (account->SessionEpoch != epoch) return {std::nullopt, "session ended"};
  return {std::move(user), ""};
}

SessionResult Sessions::ValidateSession(const http::Context& c) const {
  auto cookie = c.Cookie(kSessionCookieName);
  if (!cookie) return {std::nullopt, "no session cookie"};
  return ValidateToken(*cookie);
}

void Sessions::SetSessionCookie(http::Context& c, std::string_view token) {
  http::Context::CookieOptions opts;
  opts.MaxAge = static_cast<int>(kSessionTTLSeconds);
  c.SetCookie(kSessionCookieName, token, opts);
}

void Sessions::ClearSessionCookie(http::Context& c) {
  http::Context::CookieOptions opts;
  opts.MaxAge = -1;
  c.SetCookie(kSessionCookieName, "", opts);
}

http::HandlerFunc Sessions::AuthMiddleware() const {
  return [this](http::Context& c) {
    auto result = ValidateSession(c);
    if (!result.User) {
      if (c.GetHeader("HX-Request") == "true") {
        c.AbortWithStatus(401);
      } else {
        c.Redirect(302, "/login");
        c.Abort();
      }
      return;
    }
    c.Set("user", *result.User);
    c.Set("session_token", result.Token);
    c.Next();
  };
}

std::string SessionKeyPathFor(const std::string& databasePath) {
  std::filesystem::path p(databasePath);
  auto dir = p.parent_path();
  return (dir.empty() ? std::filesystem::path(kSessionKeyFile) : dir / kSessionKeyFile).string();
}

namespace {

std::string readKeyFile(int fd, const std::string& path) {
  std::string data(kSessionKeyBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error::FromErrno("failed to read session key " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kSessionKeyBytes) {
    throw base::Error("failed to read session key " + path + ": file does not hold " +
                      std::to_string(kSessionKeyBytes) + " bytes");
  }
  data.resize(got);
  return data;
}

}  // namespace

std::string LoadOrCreateSessionKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string key;
    try {
      key = readKeyFile(fd, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return key;
  }
  if (errno != ENOENT) throw base::Error::FromErrno("failed to open session key " + path, errno);

  // Written under a temporary name and linked into place, so a second
  // process racing here either wins or reads the winner's whole key.
  std::string key = base::RandomBytes(kSessionKeyBytes);
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  try {
    base::FileWriter w(tmp, 0600);
    w.Write(key);
    w.Commit();
  } catch (const base::Error& e) {
    throw base::Error::Wrap("failed to write session key " + path, e);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return LoadOrCreateSessionKey(path);
    throw base::Error::FromErrno("failed to store session key " + path, err);
  }
  ::unlink(tmp.c_str());
  return key;
}

}  // namespace torvane::web
