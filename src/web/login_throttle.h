// Login throttle: a growing delay after failed logins, per client and per
// (client, account).
//
// A client is what netutil::ClientKey makes of the source address (one
// IPv4 address, one IPv6 /64, or the whole loopback range), except that an
// IPv6 prefix many of whose clients failed counts as one client: once a
// /56 holds kGroupClients client /64s, every attempt from it counts at the
// /56, and once kGroupClients /56s of a /48 hold clients, at the /48, for
// as long as that wider key lives. A /48 is one site and a /56 one
// home in the usual assignments, so a host that walks through the
// addresses of its own network gets no fresh free failures for each /64,
// and cannot fill the table with them either. An attempt is judged by
// every key that holds its address (the /64, /56 and /48 alike).
//
// An attempt counts as a failure from the moment it begins (Begin, before
// the password is checked) until it succeeds, so attempts sent in parallel
// are judged no faster than one after the other. After kFreeFailures
// failures of one key, each further attempt must wait
// 2^(failures - kFreeFailures) seconds after the last attempt, at most
// kMaxDelay. A success clears the client and its count for that account;
// the client's counts for other accounts stay, so signing in to one's own
// account does not buy more guesses at another's. A key without a failure
// for kForget is forgotten.
//
// A client holds counts for at most kClientNames accounts. An attempt at
// a further name is not refused for that: it counts on the client's count
// of other names, which a success does not clear (so the cap buys no
// guesses either), and whose delay holds every attempt of the client. A
// right password thus waits only while its client's delay or its (client,
// account) delay runs.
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
// account) count and the account's window. The table holds at most
// kMaxKeys keys, and a key at most kMaxNameBytes of a name (NameText).
// A full table never refuses anyone: a client that has not failed is not
// held back for what other clients did. It drops the keys that matter
// least to make room, keeping the ones that hold a client back: first
// those that no longer matter (a count left alone for kForget, an ended
// alarm window), then, a batch of kEvictBatch at a time, counts still
// within the free failures and alarm windows that have counted fewer,
// fewest failures and oldest first; only when nothing else is left, counts
// whose delay has run (fewest failures first), then those whose delay
// still runs (the one that ends first), and last of all alarm windows past
// the free failures. A delayed client therefore stays delayed while
// clients are still within their free failures, and an account guessed at
// keeps its count toward the alarm while any count is left to drop. Keys
// that no longer matter are swept at most once a kSweepEvery besides.
// Begin reports the first full table of a spell. Thread-safe (one lock, no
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
  static constexpr size_t kClientNames = 32;
  static constexpr size_t kGroupClients = 8;
  static constexpr size_t kMaxKeys = 10000;
  static constexpr size_t kEvictBatch = kMaxKeys / 10;
  static constexpr std::chrono::minutes kSweepEvery{1};
  static constexpr size_t kMaxNameBytes = 256;

  // A posted name as the keys and the log hold it: at most kMaxNameBytes of
  // it, and its length when it was cut.
  static std::string NameText(const std::string& name);

  // A much-guessed account, as the caller logs it.
  struct Alarm {
    std::string account;               // NameText of the name
    int failures = 0;                  // failed and refused attempts in the window
    std::vector<std::string> clients;  // client keys, in order seen
    bool moreClients = false;          // clients past kAlarmClients were seen too
  };

  // Whose failures hold an attempt back.
  enum class Hold {
    Client,   // the client's, at any account
    Account,  // the client's at this account
  };
  // What Begin made of an attempt.
  struct Verdict {
    // Set when the attempt must not go ahead: how long to wait.
    std::optional<std::chrono::seconds> wait;
    // Refused: whose failures hold it back, and the client key that holds
    // them ("loopback", an IPv4 address or an IPv6 prefix).
    Hold hold = Hold::Client;
    std::string client;
    // The alarm the refused attempt raised, for the caller to log.
    std::optional<Alarm> alarm;
    // The table was full and keys were dropped to make room for this
    // attempt; set on the first time after the table last had room.
    bool full = false;
    // Live keys when the table was found full, and how many were dropped.
    size_t keys = 0;
    size_t dropped = 0;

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
    // Failures at names past kClientNames; a success does not clear them.
    count others;
    // Its failures per account, by NameText.
    std::unordered_map<std::string, count> names;
    // The /56 and /48 that count this key among their clients (none for a
    // key that is no IPv6 /64 or /56).
    std::vector<std::string> wider;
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
  // The keys that may hold an address, narrowest first: the client key of
  // netutil::ClientKey, then for IPv6 its /56 and /48.
  static std::vector<std::string> keysOf(const std::string& clientIP);
  // Whether a count or a window still matters at now.
  static bool live(const count& c, base::SteadyTime now);
  static bool open(const account& a, base::SteadyTime now);
  std::chrono::seconds delayOf(const count& c) const;
  // The key an attempt from the address counts at: the widest of its keys
  // that exists or holds kGroupClients clients, else the narrowest.
  std::string countingKeyLocked(const std::vector<std::string>& keys) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The wait an attempt at the name from an address with these keys must
  // keep, and what holds it; none when it may go ahead. Counts nothing.
  std::optional<std::chrono::seconds> judgeLocked(const std::vector<std::string>& keys, const std::string& name,
                                                  base::SteadyTime now, Verdict* verdict) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes room for `need` more keys, never dropping the client `keep`, its
  // count for `name` or the account `name`. Returns how many were dropped.
  size_t makeRoomLocked(size_t need, const std::string& keep, const std::string& name, base::SteadyTime now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops every key that no longer matters, and notes when the next one
  // may stop mattering.
  void sweepLocked(base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::unordered_map<std::string, client>::iterator addClientLocked(const std::string& key,
                                                                    std::vector<std::string> wider)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::unordered_map<std::string, client>::iterator dropClientLocked(
      std::unordered_map<std::string, client>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<Alarm> countLocked(account& a, std::string client, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, client> clients_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, account> accounts_ ABSL_GUARDED_BY(mu_);
  // Client keys held under each /56, and /56s holding any under each /48;
  // at most two entries per client key.
  std::unordered_map<std::string, size_t> crowd_ ABSL_GUARDED_BY(mu_);
  // Clients, their counts per account and accounts, expired ones included
  // until a sweep drops them.
  size_t keys_ ABSL_GUARDED_BY(mu_) = 0;
  // No key held stops mattering before this; a full table is swept again
  // only from then on.
  base::SteadyTime nextExpiry_ ABSL_GUARDED_BY(mu_){};
  base::SteadyTime lastSweep_ ABSL_GUARDED_BY(mu_){};
  bool fullNoted_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace torvane::web
