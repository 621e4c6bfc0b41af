#include "web/login_throttle.h"

#include <algorithm>
#include <vector>

namespace torvane::web {

namespace {
std::string ipKey(const std::string& ip) { return "ip:" + ip; }
std::string userKey(const std::string& name) { return "user:" + name; }
}  // namespace

bool LoginThrottle::IsLoopback(const std::string& ip) {
  return ip == "::1" || ip.rfind("127.", 0) == 0 || ip == "::ffff:127.0.0.1";
}

std::chrono::seconds LoginThrottle::delayOf(const entry& e) const {
  if (e.failures < kFreeFailures) return std::chrono::seconds(0);
  int shift = std::min(e.failures - kFreeFailures, 16);
  return std::min(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(kMaxDelay));
}

std::optional<std::chrono::seconds> LoginThrottle::Wait(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  std::chrono::seconds wait{0};
  auto consider = [&](const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto until = it->second.last + delayOf(it->second);
    if (until > now) {
      wait = std::max(wait, std::chrono::ceil<std::chrono::seconds>(until - now));
    }
  };
  consider(ipKey(clientIP));
  if (!IsLoopback(clientIP)) consider(userKey(username));
  if (wait.count() == 0) return std::nullopt;
  return wait;
}

void LoginThrottle::bump(const std::string& key, base::SteadyTime now) {
  auto& e = entries_[key];
  if (e.failures > 0 && now - e.last >= kForget) e.failures = 0;
  ++e.failures;
  e.last = now;
}

void LoginThrottle::prune(base::SteadyTime now, const std::string& keep1, const std::string& keep2) {
  if (entries_.size() <= kMaxKeys) return;
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last >= kForget; });
  if (entries_.size() <= kMaxKeys) return;
  // Down to nine tenths at once, the stalest first, so a flood of new
  // names costs one sort per thousand keys rather than one per key. The
  // keys of the failure being counted stay.
  std::vector<std::pair<base::SteadyTime, std::string>> byAge;
  byAge.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    if (key != keep1 && key != keep2) byAge.emplace_back(e.last, key);
  }
  size_t drop = std::min(byAge.size(), entries_.size() - kMaxKeys * 9 / 10);
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
  for (size_t i = 0; i < drop; ++i) entries_.erase(byAge[i].second);
}

void LoginThrottle::Failure(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  std::string ip = ipKey(clientIP);
  std::string user = userKey(username);
  bump(ip, now);
  // A failure from loopback does not count against the account: only the
  // network's failures hold an account back, and never on loopback.
  if (!IsLoopback(clientIP)) bump(user, now);
  prune(now, ip, user);
}

size_t LoginThrottle::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LoginThrottle::Success(const std::string& clientIP, const std::string& username) {
  std::lock_guard lock(mu_);
  entries_.erase(ipKey(clientIP));
  entries_.erase(userKey(username));
}

}  // namespace torvane::web
