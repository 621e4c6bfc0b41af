// What the peer tests share: a wait on a condition, a loopback address,
// options that link managers within a fraction of a second, and an inbox of
// what a manager's handler received.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/manager.h"

namespace torvane::peer::test {

inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline std::string local(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// Links on loopback that come up, report and retry within a fraction of a
// second; keyed when `key` is set.
inline ManagerOptions quickOptions(const std::string& key = "") {
  using namespace std::chrono_literals;
  ManagerOptions o;
  o.listenHost = "127.0.0.1";
  o.discoveryInterval = 100ms;
  o.statusInterval = 50ms;
  o.conn.minBackoff = 20ms;
  o.conn.maxBackoff = 200ms;
  o.conn.heartbeatInterval = 50ms;
  o.sharedKey = key;
  return o;
}

// What a manager's handler received.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;
  PeerMessageHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  size_t count(const std::string& type) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const Message& m) { return m.Type == type; }));
  }
  std::optional<Message> last(const std::string& type) {
    std::lock_guard lock(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->Type == type) return *it;
    return std::nullopt;
  }
  // The type of the last order (block or unblock) for a target.
  std::string lastOrder(const std::string& target) {
    std::lock_guard lock(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->TargetIP == target && (it->Type == kTypeBlock || it->Type == kTypeUnblock)) return it->Type;
    return "";
  }
};

}  // namespace torvane::peer::test
