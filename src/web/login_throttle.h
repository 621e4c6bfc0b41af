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
// the quieter the attack. An alarm window begins with an attempt at the
// account that goes ahead after its last window ended, and lasts kForget;
// in it every failed attempt (Failure) and every refused one (Begin)
// counts, and the count reaching kAccountAlarm raises an Alarm, for the
// caller to log, at most once per window. The alarm names the clients seen
// in the window, grouped as the throttle groups them, at most
// kAlarmClients of them.
//
// The table is bounded by what clients can add, not by the names they
// post. A refused attempt adds nothing: it counts only on keys that
// exist. An attempt that goes ahead adds at most its client, its (client,
// account) count and the account's window; a client holds counts for at
// most kClientNames accounts at once (an attempt at a further name waits
// until the first of them is forgotten). The table holds at most kMaxKeys
// keys, and a key at most kMaxNameBytes of a name (NameText). Only a key
// that can no longer matter leaves it before Success clears it: a count
// left alone for kForget, an alarm window that has ended. A client being
// delayed or an account counting toward its alarm is never dropped to make
// room: when the table is full of live keys, an attempt that needs a new
// key is refused until the first of them expires (a client not yet
// counted waits; the clients and accounts counted go on as before), and
// Begin says so. Thread-safe (one lock, no I/O).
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
  static constexpr size_t kClientNames = 32;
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

  // What Begin made of an attempt.
  struct Verdict {
    // Set when the attempt must not go ahead: how long to wait.
    std::optional<std::chrono::seconds> wait;
    // The alarm the refused attempt raised, for the caller to log.
    std::optional<Alarm> alarm;
    // The attempt was refused because the table is full of live keys; set
    // on the first such refusal after the table last had room.
    bool full = false;
    // Live keys when the table was found full.
    size_t keys = 0;

    bool refused() const { return wait.has_value(); }
  };

  explicit LoginThrottle(base::Clock& clock) : clock_(clock) {}

  // How long an attempt must still wait; none when it may go ahead.
  // Counts nothing.
  std::optional<std::chrono::seconds> Wait(const std::string& clientIP, const std::string& username)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Starts an attempt. Refused: the wait, and the attempt counts against
  // the account when its alarm window is open. Else the attempt counts as
  // a failure of the client and of the pair until Success, and opens the
  // account's window when none is open.
  Verdict Begin(const std::string& clientIP, const std::string& username) ABSL_LOCKS_EXCLUDED(mu_);
  // The attempt Begin let go ahead failed: counts it against the account;
  // the alarm when one is due.
  std::optional<Alarm> Failure(const std::string& clientIP, const std::string& username) ABSL_LOCKS_EXCLUDED(mu_);
  void Success(const std::string& clientIP, const std::string& username) ABSL_LOCKS_EXCLUDED(mu_);
  // Keys held now: clients, their counts per account, account windows.
  size_t Size() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct count {
    int failures = 0;
    base::SteadyTime last{};
  };
  struct client {
    count own;
    // Its failures per account, by NameText.
    std::unordered_map<std::string, count> names;
  };
  struct account {
    int failures = 0;  // failed and refused attempts in the window
    base::SteadyTime windowStart{};
    bool alarmed = false;
    std::vector<std::string> clients;  // seen in the window until the alarm
    bool moreClients = false;

    // A new window from now, nothing counted.
    void reopen(base::SteadyTime now) {
      *this = account{};
      windowStart = now;
    }
  };
  // Whether a count or a window still matters at now.
  static bool live(const count& c, base::SteadyTime now);
  static bool open(const account& a, base::SteadyTime now);
  std::chrono::seconds delayOf(const count& c) const;
  // The wait an attempt of the client at the name must keep; none when it
  // may go ahead. May drop keys that no longer matter; counts nothing.
  std::optional<std::chrono::seconds> judgeLocked(const std::string& client, const std::string& name,
                                                  base::SteadyTime now, Verdict* verdict)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops every key that no longer matters, and notes when the next one
  // may stop mattering.
  void sweepLocked(base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<Alarm> countLocked(account& a, std::string client, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Clock& clock_;
  base::Mutex mu_;
  std::unordered_map<std::string, client> clients_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, account> accounts_ ABSL_GUARDED_BY(mu_);
  // Clients, their counts per account and accounts, expired ones included
  // until a sweep drops them.
  size_t keys_ ABSL_GUARDED_BY(mu_) = 0;
  // No key held stops mattering before this; a full table is swept again
  // only from then on.
  base::SteadyTime nextExpiry_ ABSL_GUARDED_BY(mu_){};
  bool fullNoted_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace torvane::web
