// Login throttle: a growing delay after failed logins, per client and per
// (account, client).
//
// A client is what netutil::ClientKey makes of the source address (one
// IPv4 address, one IPv6 /64, or the whole loopback range). An attempt
// counts as a failure from the moment it begins (Begin, before the
// password is checked) until it succeeds, so attempts sent in parallel are
// judged no faster than one after the other. After kFreeFailures failures
// of one key, each further attempt must wait
// 2^(failures - kFreeFailures) seconds after the last attempt, at most
// kMaxDelay. A success clears the client and its count for that account;
// the client's counts for other accounts stay, so signing in to one's own
// account does not buy more guesses at another's. A key without a failure
// for kForget is forgotten.
//
// Failures against one account from many clients hold nobody back: a
// wrong password from one client never delays the right one from another.
// They are counted per account only to raise an alarm: Failure answers
// the account's count when it reaches kAccountAlarm and every kAccountAlarm
// failures after, for the caller to log.
//
// The table holds at most kMaxKeys keys (the stalest go first), and a key
// at most kMaxNameBytes of a name (NameText), so a flood of names,
// addresses or megabyte names cannot grow it. Thread-safe (one lock, no
// I/O).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace torvane::web {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr int kAccountAlarm = 20;
  static constexpr size_t kMaxKeys = 10000;
  static constexpr size_t kMaxNameBytes = 256;

  // A posted name as the keys and the log hold it: at most kMaxNameBytes of
  // it, and its length when it was cut.
  static std::string NameText(const std::string& name);

  explicit LoginThrottle(base::Clock& clock) : clock_(clock) {}

  // How long an attempt must still wait; none when it may go ahead.
  // Counts nothing.
  std::optional<std::chrono::seconds> Wait(const std::string& clientIP, const std::string& username);
  // Starts an attempt: the wait when it must not go ahead (then nothing is
  // counted), else none, and the attempt counts as a failure of the client
  // and of the pair until Success.
  std::optional<std::chrono::seconds> Begin(const std::string& clientIP, const std::string& username);
  // The attempt begun failed: counts it against the account; answers the
  // account's failure count when an alarm is due.
  std::optional<int> Failure(const std::string& username);
  void Success(const std::string& clientIP, const std::string& username);
  // Keys counted now.
  size_t Size();

 private:
  struct entry {
    int failures = 0;
    base::SteadyTime last{};
  };
  std::chrono::seconds delayOf(const entry& e) const;
  std::optional<std::chrono::seconds> waitLocked(const std::string& client, const std::string& username,
                                                 base::SteadyTime now) const;
  int bump(const std::string& key, base::SteadyTime now);
  void prune(base::SteadyTime now, const std::string& keep1, const std::string& keep2, const std::string& keep3);

  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;  // guarded by mu_
};

}  // namespace torvane::web
