#include "web/login_throttle.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "netutil/addr_class.h"
#include "netutil/cidr.h"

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

std::vector<std::string> LoginThrottle::keysOf(const std::string& clientIP) {
  std::vector<std::string> keys = {netutil::ClientKey(clientIP)};
  auto a = netutil::Addr::Parse(clientIP);
  if (!a || a->Is4() || netutil::IsLoopback(*a)) return keys;
  const std::string text = a->String();
  keys.push_back(netutil::Prefix::MustParse(text + "/56").String());
  keys.push_back(netutil::Prefix::MustParse(text + "/48").String());
  return keys;
}

bool LoginThrottle::live(const count& c, base::SteadyTime now) { return c.failures > 0 && now - c.last < kForget; }

bool LoginThrottle::open(const account& a, base::SteadyTime now) { return now - a.windowStart < kForget; }

std::chrono::seconds LoginThrottle::delayOf(const count& c) const {
  if (c.failures < kFreeFailures) return std::chrono::seconds(0);
  int shift = std::min(c.failures - kFreeFailures, 16);
  return std::min(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(kMaxDelay));
}

std::string LoginThrottle::countingKeyLocked(const std::vector<std::string>& keys) const {
  for (size_t i = keys.size(); i-- > 1;) {
    if (clients_.contains(keys[i])) return keys[i];
    if (auto it = crowd_.find(keys[i]); it != crowd_.end() && it->second >= kGroupClients) return keys[i];
  }
  return keys.front();
}

std::optional<std::chrono::seconds> LoginThrottle::judgeLocked(const std::vector<std::string>& keys,
                                                               const std::string& name, base::SteadyTime now,
                                                               Verdict* verdict) const {
  std::optional<std::chrono::seconds> wait;
  auto hold = [&](const count& c, Hold kind, const std::string& key) {
    if (!live(c, now)) return;
    auto until = c.last + delayOf(c);
    if (until <= now) return;
    auto left = secondsUntil(until, now);
    if (wait && *wait >= left) return;
    wait = left;
    if (verdict != nullptr) {
      verdict->hold = kind;
      verdict->client = key;
    }
  };
  for (const auto& key : keys) {
    auto cit = clients_.find(key);
    if (cit == clients_.end()) continue;
    hold(cit->second.own, Hold::Client, key);
    hold(cit->second.others, Hold::Client, key);
    if (auto nit = cit->second.names.find(name); nit != cit->second.names.end()) {
      hold(nit->second, Hold::Account, key);
    }
  }
  return wait;
}

std::unordered_map<std::string, LoginThrottle::client>::iterator LoginThrottle::addClientLocked(
    const std::string& key, std::vector<std::string> wider) {
  // A /56 counts its clients; a /48 counts its /56s that hold any.
  if (wider.size() == 2 && ++crowd_[wider[0]] == 1) ++crowd_[wider[1]];
  auto it = clients_.try_emplace(key).first;
  it->second.wider = std::move(wider);
  ++keys_;
  return it;
}

std::unordered_map<std::string, LoginThrottle::client>::iterator LoginThrottle::dropClientLocked(
    std::unordered_map<std::string, client>::iterator it) {
  const auto& wider = it->second.wider;
  if (wider.size() == 2) {
    if (auto c56 = crowd_.find(wider[0]); c56 != crowd_.end() && --c56->second == 0) {
      crowd_.erase(c56);
      if (auto c48 = crowd_.find(wider[1]); c48 != crowd_.end() && --c48->second == 0) crowd_.erase(c48);
    }
  }
  keys_ -= 1 + it->second.names.size();
  return clients_.erase(it);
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
    for (const count* k : {&c.own, &c.others}) {
      if (live(*k, now)) next = std::min(next, k->last + kForget);
    }
    if (!live(c.own, now) && !live(c.others, now) && c.names.empty()) {
      cit = dropClientLocked(cit);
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
  lastSweep_ = now;
}

size_t LoginThrottle::makeRoomLocked(size_t need, const std::string& keep, const std::string& name,
                                     base::SteadyTime now) {
  const size_t before = keys_;
  if (now >= nextExpiry_) sweepLocked(now);
  if (keys_ + need <= kMaxKeys) return before - keys_;

  // How much a key matters, least first: no longer at all; within the free
  // failures, by its failures; a delay that has run, by its failures; a
  // delay that still runs, by the time it has left; an alarm window past
  // the free failures, by its failures. The older of two alike goes first.
  using Rank = std::tuple<int, double, base::SteadyTime>;
  auto rankOf = [&](const count& c) -> Rank {
    if (!live(c, now)) return {0, 0.0, c.last};
    if (c.failures < kFreeFailures) return {1, double(c.failures) / kFreeFailures, c.last};
    auto until = c.last + delayOf(c);
    if (until <= now) return {2, double(c.failures), c.last};
    return {3, std::chrono::duration<double>(until - now).count(), c.last};
  };
  struct Candidate {
    Rank rank;
    enum class Kind { Name, Client, Account } kind;
    const std::string* key;   // client or account
    const std::string* name;  // of a client's count per account
  };
  std::vector<Candidate> candidates;
  candidates.reserve(keys_);
  for (const auto& [key, c] : clients_) {
    const bool kept = key == keep;
    for (const auto& [n, cnt] : c.names) {
      if (kept && n == name) continue;
      candidates.push_back({rankOf(cnt), Candidate::Kind::Name, &key, &n});
    }
    // A client goes only once its counts per account are gone.
    if (!kept && c.names.empty()) {
      candidates.push_back({std::max(rankOf(c.own), rankOf(c.others)), Candidate::Kind::Client, &key, nullptr});
    }
  }
  for (const auto& [key, a] : accounts_) {
    if (key == name) continue;
    // A window that has counted a few failures is on its way to an alarm,
    // and goes after every count: it is what reports an account guessed
    // from more clients than the table holds. One that raised its alarm
    // already goes like a single failure.
    Rank r{0, 0.0, a.windowStart};
    if (open(a, now) && !a.alarmed && a.failures >= kFreeFailures) {
      r = {4, double(a.failures), a.windowStart};
    } else if (open(a, now)) {
      r = {1, double(a.alarmed ? 1 : a.failures) / kFreeFailures, a.windowStart};
    }
    candidates.push_back({r, Candidate::Kind::Account, &key, nullptr});
  }
  // What must go, and a batch of keys that hold nobody back, so that a
  // flood of new clients does not rank the table for each of them.
  const size_t shortBy = keys_ + need - kMaxKeys;
  const size_t light = static_cast<size_t>(
      std::count_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return std::get<0>(c.rank) <= 1; }));
  const size_t drop = std::min(candidates.size(), std::max(shortBy, std::min(kEvictBatch, light)));
  auto less = [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; };
  if (drop < candidates.size()) std::nth_element(candidates.begin(), candidates.begin() + drop, candidates.end(), less);
  for (size_t i = 0; i < drop; ++i) {
    const Candidate& c = candidates[i];
    switch (c.kind) {
      case Candidate::Kind::Name:
        if (auto cit = clients_.find(*c.key); cit != clients_.end()) {
          if (auto nit = cit->second.names.find(*c.name); nit != cit->second.names.end()) {
            cit->second.names.erase(nit);
            --keys_;
          }
        }
        break;
      case Candidate::Kind::Client:
        if (auto cit = clients_.find(*c.key); cit != clients_.end()) dropClientLocked(cit);
        break;
      case Candidate::Kind::Account:
        if (auto ait = accounts_.find(*c.key); ait != accounts_.end()) {
          accounts_.erase(ait);
          --keys_;
        }
        break;
    }
  }
  return before - keys_;
}

std::optional<std::chrono::seconds> LoginThrottle::Wait(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const auto keys = keysOf(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  return judgeLocked(keys, name, now, nullptr);
}

LoginThrottle::Verdict LoginThrottle::Begin(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const auto keys = keysOf(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  Verdict verdict;
  const std::string key = countingKeyLocked(keys);
  // The check and the count under one lock: of a burst, only as many
  // attempts go ahead as would one after the other.
  if ((verdict.wait = judgeLocked(keys, name, now, &verdict))) {
    // Counted where the account is being counted already, and nowhere
    // else: a refused attempt adds no key.
    auto ait = accounts_.find(name);
    if (ait != accounts_.end() && open(ait->second, now)) verdict.alarm = countLocked(ait->second, key, name);
    return verdict;
  }

  // Keys that no longer matter go at least once a kSweepEvery, full table
  // or not; a sweep costs a pass over the table.
  if (now >= nextExpiry_ && now - lastSweep_ >= kSweepEvery) sweepLocked(now);

  // A name new to the client comes out of its share while it has room,
  // else it counts with the client's other names.
  auto cit = clients_.find(key);
  auto atCap = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (cit == clients_.end()) return false;
    auto& names = cit->second.names;
    if (names.contains(name)) return false;
    keys_ -= std::erase_if(names, [&](const auto& kv) { return !live(kv.second, now); });
    return names.size() >= kClientNames;
  };
  bool other = atCap();
  auto needed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t n = cit == clients_.end() ? 2 : (other || cit->second.names.contains(name) ? 0 : 1);
    return n + (accounts_.contains(name) ? 0 : 1);
  };
  const size_t need = needed();
  if (keys_ + need > kMaxKeys) {
    const size_t held = keys_;
    const size_t dropped = makeRoomLocked(need, key, name, now);
    // Said once a spell: the spell ends when the table has drained well
    // below its bound, not each time a batch made room.
    if (!fullNoted_) {
      verdict.full = true;
      verdict.keys = held;
      verdict.dropped = dropped;
      fullNoted_ = true;
    }
    cit = clients_.find(key);
    other = atCap();
  } else if (need > 0 && keys_ + need <= kMaxKeys - 2 * kEvictBatch) {
    fullNoted_ = false;
  }

  auto bump = [&](count& c) {
    if (c.failures > 0 && now - c.last >= kForget) c.failures = 0;
    ++c.failures;
    c.last = now;
  };
  if (cit == clients_.end()) {
    // A /64 or a /56 key is counted by its /56 and its /48; a /48 by none.
    std::vector<std::string> wider;
    if (keys.size() == 3 && key != keys[2]) wider = {keys[1], keys[2]};
    cit = addClientLocked(key, std::move(wider));
  }
  bump(cit->second.own);
  if (other) {
    bump(cit->second.others);
  } else {
    auto [nit, newName] = cit->second.names.try_emplace(name);
    keys_ += size_t{newName};
    bump(nit->second);
  }
  auto [ait, newAccount] = accounts_.try_emplace(name);
  keys_ += size_t{newAccount};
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
  const auto keys = keysOf(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  const std::string key = countingKeyLocked(keys);
  // Begin opened the window; a success of the same account in between, or
  // a full table, may have closed it again.
  auto ait = accounts_.find(name);
  if (ait == accounts_.end()) {
    if (keys_ + 1 > kMaxKeys) makeRoomLocked(1, key, name, now);
    ait = accounts_.try_emplace(name).first;
    ait->second.reopen(now);
    ++keys_;
  } else if (!open(ait->second, now)) {
    ait->second.reopen(now);
  }
  return countLocked(ait->second, key, name);
}

size_t LoginThrottle::Size() {
  base::MutexLock lock(&mu_);
  return keys_;
}

void LoginThrottle::Success(const std::string& clientIP, const std::string& username) {
  auto now = clock_.SteadyNow();
  const auto keys = keysOf(clientIP);
  const std::string name = NameText(username);
  base::MutexLock lock(&mu_);
  const std::string counting = countingKeyLocked(keys);
  for (const auto& key : keys) {
    auto cit = clients_.find(key);
    if (cit == clients_.end()) continue;
    auto& c = cit->second;
    const size_t had = c.names.erase(name);
    keys_ -= had;
    c.own = count{};
    // Begin counted this attempt with the client's other names: that one
    // failure is undone, the others' stay.
    if (key == counting && had == 0 && c.others.failures > 0) --c.others.failures;
    if (c.names.empty() && !live(c.others, now)) dropClientLocked(cit);
  }
  // A window that this attempt alone opened closes with it.
  if (auto ait = accounts_.find(name); ait != accounts_.end() && ait->second.failures == 0) {
    accounts_.erase(ait);
    --keys_;
  }
}

}  // namespace torvane::web
