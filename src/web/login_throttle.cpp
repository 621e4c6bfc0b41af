#include "web/login_throttle.h"

#include <algorithm>
#include <vector>

#include "netutil/addr_class.h"

namespace torvane::web {

namespace {
// Key kinds: a client's failures, its failures against one account, and an
// account's failures from anywhere (only for the alarm). A name may hold any
// byte, so it comes last in its key.
std::string clientKey(const std::string& client) { return "c:" + client; }
std::string pairKey(const std::string& client, const std::string& name) {
  return "p:" + client + "|" + LoginThrottle::NameText(name);
}
std::string accountKey(const std::string& name) { return "a:" + LoginThrottle::NameText(name); }
}  // namespace

std::string LoginThrottle::NameText(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  // Longer than any account's name: its start and its length tell such
  // names apart well enough, and none of them can equal a shorter name.
  return name.substr(0, kMaxNameBytes) + "... (" + std::to_string(name.size()) + " bytes)";
}

std::chrono::seconds LoginThrottle::delayOf(const entry& e) const {
  if (e.failures < kFreeFailures) return std::chrono::seconds(0);
  int shift = std::min(e.failures - kFreeFailures, 16);
  return std::min(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(kMaxDelay));
}

std::optional<std::chrono::seconds> LoginThrottle::waitLocked(const std::string& client, const std::string& username,
                                                              base::SteadyTime now) const {
  std::chrono::seconds wait{0};
  auto consider = [&](const std::string& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto until = it->second.last + delayOf(it->second);
    if (until > now) {
      wait = std::max(wait, std::chrono::ceil<std::chrono::seconds>(until - now));
    }
  };
  consider(clientKey(client));
  consider(pairKey(client, username));
  if (wait.count() == 0) return std::nullopt;
  return wait;
}

std::optional<std::chrono::seconds> LoginThrottle::Wait(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const std::string client = netutil::ClientKey(clientIP);
  base::MutexLock lock(&mu_);
  return waitLocked(client, username, now);
}

std::optional<std::chrono::seconds> LoginThrottle::Begin(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const std::string client = netutil::ClientKey(clientIP);
  base::MutexLock lock(&mu_);
  // The check and the count under one lock: of a burst, only as many
  // attempts go ahead as would one after the other.
  if (auto wait = waitLocked(client, username, now)) return wait;
  const std::string c = clientKey(client);
  const std::string p = pairKey(client, username);
  bumpLocked(c, now);
  bumpLocked(p, now);
  pruneLocked(now, c, p, "");
  return std::nullopt;
}

int LoginThrottle::bumpLocked(const std::string& key, base::SteadyTime now) {
  auto& e = entries_[key];
  if (e.failures > 0 && now - e.last >= kForget) e.failures = 0;
  ++e.failures;
  e.last = now;
  return e.failures;
}

void LoginThrottle::pruneLocked(base::SteadyTime now, const std::string& keep1, const std::string& keep2,
                                const std::string& keep3) {
  if (entries_.size() <= kMaxKeys) return;
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last >= kForget; });
  if (entries_.size() <= kMaxKeys) return;
  // Down to nine tenths at once, the stalest first, so a flood of new
  // names costs one sort per thousand keys rather than one per key. The
  // keys of the failure being counted stay.
  std::vector<std::pair<base::SteadyTime, std::string>> byAge;
  byAge.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    if (key != keep1 && key != keep2 && key != keep3) byAge.emplace_back(e.last, key);
  }
  size_t drop = std::min(byAge.size(), entries_.size() - kMaxKeys * 9 / 10);
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
  for (size_t i = 0; i < drop; ++i) entries_.erase(byAge[i].second);
}

std::optional<LoginThrottle::Alarm> LoginThrottle::Failure(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  std::string client = netutil::ClientKey(clientIP);
  base::MutexLock lock(&mu_);
  const std::string a = accountKey(username);
  entry& e = entries_[a];
  // A window of fixed length from its first attempt: a patient guesser
  // cannot keep one window open, and a burst raises one alarm, not one per
  // kAccountAlarm attempts.
  if (e.failures == 0 || now - e.windowStart >= kForget) e = entry{.windowStart = now};
  ++e.failures;
  e.last = now;
  std::optional<Alarm> alarm;
  if (!e.alarmed) {
    if (std::find(e.clients.begin(), e.clients.end(), client) == e.clients.end()) {
      if (e.clients.size() < kAlarmClients) {
        e.clients.push_back(std::move(client));
      } else {
        e.moreClients = true;
      }
    }
    if (e.failures >= kAccountAlarm) {
      e.alarmed = true;
      alarm = Alarm{NameText(username), e.failures, std::move(e.clients), e.moreClients};
      e.clients.clear();
    }
  }
  pruneLocked(now, a, "", "");
  return alarm;
}

size_t LoginThrottle::Size() {
  base::MutexLock lock(&mu_);
  return entries_.size();
}

void LoginThrottle::Success(const std::string& clientIP, const std::string& username) {
  const std::string client = netutil::ClientKey(clientIP);
  base::MutexLock lock(&mu_);
  entries_.erase(clientKey(client));
  entries_.erase(pairKey(client, username));
}

}  // namespace torvane::web
