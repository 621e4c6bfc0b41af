// Which addresses a block may name, whichever channel asked for it.
//
// A block goes to the routers as a blackhole route or as FlowSpec source
// filters, so it may only target a single address that this network owns:
// one inside the network prefixes or a protected prefix (the owner answers
// that through the scope), and never a loopback, link-local, multicast,
// unspecified or broadcast address. A request id longer than
// kMaxOrderText bytes is refused too.
//
// Refusals are counted, and logged per channel (base::LogThrottle): the
// first refusal of a channel after kRefusalQuiet without one is logged with
// its reason, and while that channel's refusals keep coming one more per
// kRefusalQuiet, each line saying how many went unlogged before it. A flood
// on one channel leaves the other channels' refusals their own lines.
// Thread-safe; the scope is called without any lock of the guard held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log_throttle.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "netutil/cidr.h"

namespace torvane::mitigation {

inline constexpr size_t kMaxOrderText = 256;
inline constexpr auto kRefusalQuiet = std::chrono::seconds(60);

// Loopback, link-local, multicast, unspecified, "this network" (0.0.0.0/8)
// and the IPv4 broadcast address: never a target of a route.
bool IsSpecialAddress(const netutil::Addr& a);

class BlockGuard {
 public:
  // Whether the address (canonical text) lies inside the network prefixes
  // or a protected prefix. A lookup that fails answers false.
  using Scope = std::function<bool(const std::string& ip)>;

  BlockGuard(logging::Logger logger, base::Clock& clock);

  // Without a scope only the address kinds and text lengths are checked.
  void SetScope(Scope scope);

  // nullopt when a block of the target may go ahead, else why not.
  std::optional<std::string> Refusal(std::string_view targetIP, std::string_view requestID) const;
  // Counts one refusal and logs it when its channel's throttle lets it.
  void Refused(std::string_view channel, std::string_view targetIP, std::string_view requestID,
               std::string_view reason);

  uint64_t RefusedCount() const { return refused_.load(); }

 private:
  logging::Logger logger_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  std::shared_ptr<const Scope> scope_ ABSL_GUARDED_BY(mu_);
  // By channel; the channels are the callers' constants, a handful.
  std::map<std::string, base::LogThrottle, std::less<>> throttles_ ABSL_GUARDED_BY(mu_);

  std::atomic<uint64_t> refused_{0};
};

}  // namespace torvane::mitigation
