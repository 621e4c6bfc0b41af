#include "web/login_throttle.h"

#include <algorithm>
#include <vector>

#include "netutil/addr_class.h"

namespace torvane::web {

namespace {

std::chrono::seconds secondsUntil(base::SteadyTime until, base::SteadyTime now) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(until - now));
}

}  // namespace

std::string LoginThrottle::NameText(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  // Longer than any account's name: its start and its length tell such
  // names apart well enough, and none of them can equal a shorter name.
  return name.substr(0, kMaxNameBytes) + "... (" + std::to_string(name.size()) + " bytes)";
}

bool LoginThrottle::live(const count& c, base::SteadyTime now) { return c.failures > 0 && now - c.last < kForget; }

bool LoginThrottle::open(const account& a, base::SteadyTime now) { return now - a.windowStart < kForget; }

std::chrono::seconds LoginThrottle::delayOf(const count& c) const {
  if (c.failures < kFreeFailures) return std::chrono::seconds(0);
  int shift = std::min(c.failures - kFreeFailures, 16);
  return std::min(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(kMaxDelay));
}

std::optional<std::chrono::seconds> LoginThrottle::judgeLocked(const std::string& client, const std::string& name,
                                                               base::SteadyTime now, Verdict* verdict) {
  // The delays of the client and of its count for this account.
  std::optional<std::chrono::seconds> wait;
  auto hold = [&](const count& c) {
    if (!live(c, now)) return;
    auto until = c.last + delayOf(c);
    if (until > now) wait = std::max(wait.value_or(std::chrono::seconds(0)), secondsUntil(until, now));
  };
  auto cit = clients_.find(client);
  if (cit != clients_.end()) {
    hold(cit->second.own);
    auto nit = cit->second.names.find(name);
    if (nit != cit->second.names.end()) hold(nit->second);
  }
  if (wait) return wait;

  // A name new to a known client comes out of that client's share.
  if (cit != clients_.end() && !cit->second.names.contains(name)) {
    auto& names = cit->second.names;
    keys_ -= std::erase_if(names, [&](const auto& kv) { return !live(kv.second, now); });
    if (names.size() >= kClientNames) {
      auto first = std::min_element(names.begin(), names.end(),
                                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      return secondsUntil(first->second.last + kForget, now);
    }
  }

  // Room for the keys the attempt adds: made by dropping only keys that no
  // longer matter, else the attempt waits until the first of them expires.
  auto needed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto c = clients_.find(client);
    size_t n = c == clients_.end() ? 2 : (c->second.names.contains(name) ? 0 : 1);
    return n + (accounts_.contains(name) ? 0 : 1);
  };
  size_t need = needed();
  if (need == 0) return std::nullopt;
  if (keys_ + need > kMaxKeys && now >= nextExpiry_) {
    sweepLocked(now);
    need = needed();
  }
  if (keys_ + need <= kMaxKeys) {
    if (verdict != nullptr) fullNoted_ = false;
    return std::nullopt;
  }
  if (verdict != nullptr) {
    verdict->full = !fullNoted_;
    verdict->keys = keys_;
    fullNoted_ = true;
  }
  return secondsUntil(nextExpiry_, now);
}

void LoginThrottle::sweepLocked(base::SteadyTime now) {
  base::SteadyTime next = now + kForget;
  for (auto cit = clients_.begin(); cit != clients_.end();) {
    auto& c = cit->second;
    for (auto nit = c.names.begin(); nit != c.names.end();) {
      if (live(nit->second, now)) {
        next = std::min(next, nit->second.last + kForget);
        ++nit;
      } else {
        nit = c.names.erase(nit);
        --keys_;
      }
    }
    if (live(c.own, now)) next = std::min(next, c.own.last + kForget);
    if (!live(c.own, now) && c.names.empty()) {
      cit = clients_.erase(cit);
      --keys_;
    } else {
      ++cit;
    }
  }
  for (auto ait = accounts_.begin(); ait != accounts_.end();) {
    if (open(ait->second, now)) {
      next = std::min(next, ait->second.windowStart + kForget);
      ++ait;
    } else {
      ait = accounts_.erase(ait);
      --keys_;
    }
  }
  nextExpiry_ = next;
}

std::optional<std::chrono::seconds> LoginThrottle::Wait(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const std::string client = netutil::ClientKey(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  return judgeLocked(client, name, now, nullptr);
}

LoginThrottle::Verdict LoginThrottle::Begin(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  std::string client = netutil::ClientKey(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  Verdict verdict;
  // The check and the count under one lock: of a burst, only as many
  // attempts go ahead as would one after the other.
  if ((verdict.wait = judgeLocked(client, name, now, &verdict))) {
    // Counted where the account is being counted already, and nowhere
    // else: a refused attempt adds no key.
    auto ait = accounts_.find(name);
    if (ait != accounts_.end() && open(ait->second, now)) {
      verdict.alarm = countLocked(ait->second, std::move(client), name);
    }
    return verdict;
  }
  auto bump = [&](count& c) {
    if (c.failures > 0 && now - c.last >= kForget) c.failures = 0;
    ++c.failures;
    c.last = now;
  };
  auto [cit, newClient] = clients_.try_emplace(client);
  auto [nit, newName] = cit->second.names.try_emplace(name);
  auto [ait, newAccount] = accounts_.try_emplace(name);
  keys_ += size_t{newClient} + size_t{newName} + size_t{newAccount};
  bump(cit->second.own);
  bump(nit->second);
  // A window of fixed length from its first attempt: a patient guesser
  // cannot keep one window open, and a burst raises one alarm, not one per
  // kAccountAlarm attempts.
  if (newAccount || !open(ait->second, now)) ait->second.reopen(now);
  return verdict;
}

std::optional<LoginThrottle::Alarm> LoginThrottle::countLocked(account& a, std::string client,
                                                               const std::string& name) {
  ++a.failures;
  if (a.alarmed) return std::nullopt;
  if (std::find(a.clients.begin(), a.clients.end(), client) == a.clients.end()) {
    if (a.clients.size() < kAlarmClients) {
      a.clients.push_back(std::move(client));
    } else {
      a.moreClients = true;
    }
  }
  if (a.failures < kAccountAlarm) return std::nullopt;
  a.alarmed = true;
  Alarm alarm{name, a.failures, std::move(a.clients), a.moreClients};
  a.clients.clear();
  return alarm;
}

std::optional<LoginThrottle::Alarm> LoginThrottle::Failure(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  std::string client = netutil::ClientKey(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  // Begin opened the window; a success of the same account in between may
  // have closed it again.
  auto ait = accounts_.find(name);
  if (ait == accounts_.end()) {
    if (keys_ + 1 > kMaxKeys && now >= nextExpiry_) sweepLocked(now);
    if (keys_ + 1 > kMaxKeys) return std::nullopt;
    ait = accounts_.try_emplace(name).first;
    ait->second.reopen(now);
    ++keys_;
  } else if (!open(ait->second, now)) {
    ait->second.reopen(now);
  }
  return countLocked(ait->second, std::move(client), name);
}

size_t LoginThrottle::Size() {
  base::MutexLock lock(&mu_);
  return keys_;
}

void LoginThrottle::Success(const std::string& clientIP, const std::string& username) {
  const std::string client = netutil::ClientKey(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  if (auto cit = clients_.find(client); cit != clients_.end()) {
    keys_ -= cit->second.names.erase(name);
    cit->second.own = count{};
    if (cit->second.names.empty()) {
      clients_.erase(cit);
      --keys_;
    }
  }
  // A window that this attempt alone opened closes with it.
  if (auto ait = accounts_.find(name); ait != accounts_.end() && ait->second.failures == 0) {
    accounts_.erase(ait);
    --keys_;
  }
}

}  // namespace torvane::web
