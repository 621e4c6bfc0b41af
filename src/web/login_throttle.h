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
// They are counted per account only to raise an alarm, and the attempts
// the throttle refused count too: else the better it holds an attack back,
// the quieter the attack. Failure counts one attempt, failed or refused,
// and answers an Alarm, for the caller to log, when the account's count in
// its alarm window reaches kAccountAlarm; at most once per window. A window
// begins with an account's first attempt after its last window ended, and
// lasts kForget. The alarm names the clients seen in the window, grouped as
// the throttle groups them, at most kAlarmClients of them.
//
// The table holds at most kMaxKeys keys (the stalest go first), and a key
// at most kMaxNameBytes of a name (NameText), so a flood of names,
// addresses or megabyte names cannot grow it. Thread-safe (one lock, no
// I/O).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace torvane::web {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr int kAccountAlarm = 20;
  static constexpr size_t kAlarmClients = 8;
  static constexpr size_t kMaxKeys = 10000;
  static constexpr size_t kMaxNameBytes = 256;

  // A posted name as the keys and the log hold it: at most kMaxNameBytes of
  // it, and its length when it was cut.
  static std::string NameText(const std::string& name);

  // A much-guessed account, as the caller logs it.
  struct Alarm {
    std::string account;               // NameText of the name
    int failures = 0;                  // failed and refused attempts in the window
    std::vector<std::string> clients;  // netutil::ClientKey texts, in order seen
    bool moreClients = false;          // clients past kAlarmClients were seen too
  };

  explicit LoginThrottle(base::Clock& clock) : clock_(clock) {}

  // How long an attempt must still wait; none when it may go ahead.
  // Counts nothing.
  std::optional<std::chrono::seconds> Wait(const std::string& clientIP, const std::string& username)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Starts an attempt: the wait when it must not go ahead (then nothing is
  // counted but what the caller hands to Failure), else none, and the
  // attempt counts as a failure of the client and of the pair until
  // Success.
  std::optional<std::chrono::seconds> Begin(const std::string& clientIP, const std::string& username)
      ABSL_LOCKS_EXCLUDED(mu_);
  // The attempt failed, or Begin refused it: counts it against the account;
  // the alarm when one is due.
  std::optional<Alarm> Failure(const std::string& clientIP, const std::string& username) ABSL_LOCKS_EXCLUDED(mu_);
  void Success(const std::string& clientIP, const std::string& username) ABSL_LOCKS_EXCLUDED(mu_);
  // Keys counted now.
  size_t Size() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct entry {
    int failures = 0;
    base::SteadyTime last{};
    // Account keys only: the alarm window's start, whether it raised its
    // alarm, and the clients seen in it until then.
    base::SteadyTime windowStart{};
    bool alarmed = false;
    std::vector<std::string> clients;
    bool moreClients = false;
  };
  std::chrono::seconds delayOf(const entry& e) const;
  std::optional<std::chrono::seconds> waitLocked(const std::string& client, const std::string& username,
                                                 base::SteadyTime now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  int bumpLocked(const std::string& key, base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void pruneLocked(base::SteadyTime now, const std::string& keep1, const std::string& keep2, const std::string& keep3)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Clock& clock_;
  base::Mutex mu_;
  std::unordered_map<std::string, entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::web
