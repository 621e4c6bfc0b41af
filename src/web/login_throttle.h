// Login throttle: a growing delay after failed logins, per client address
// and per account.
//
// After kFreeFailures failures of one key, each further attempt must wait
// 2^(failures - kFreeFailures) seconds after the last failure, at most
// kMaxDelay. A success clears the address and the account; a key without
// a failure for kForget is forgotten. The table holds at most kMaxKeys
// keys (the stalest go first), so a flood of names cannot grow it.
//
// Loopback clients are never held back by the account's count, so failures
// from the network cannot keep the real admin out on the node itself; they
// still wait on their own address's count, which only they can raise.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace torvane::web {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kMaxKeys = 10000;

  explicit LoginThrottle(base::Clock& clock) : clock_(clock) {}

  // How long the attempt must still wait; none when it may go ahead.
  std::optional<std::chrono::seconds> Wait(const std::string& clientIP, const std::string& username);
  void Failure(const std::string& clientIP, const std::string& username);
  void Success(const std::string& clientIP, const std::string& username);

  static bool IsLoopback(const std::string& ip);
  // Keys counted now.
  size_t Size();

 private:
  struct entry {
    int failures = 0;
    base::SteadyTime last{};
  };
  std::chrono::seconds delayOf(const entry& e) const;
  void bump(const std::string& key, base::SteadyTime now);
  void prune(base::SteadyTime now, const std::string& keep1, const std::string& keep2);

  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;  // guarded by mu_
};

}  // namespace torvane::web
