#include "mitigation/block_guard.h"

#include "netutil/addr_class.h"

namespace torvane::mitigation {

namespace {

// Outside text cut for a log line.
std::string cut(std::string_view s, size_t max = 64) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "...(" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

bool IsSpecialAddress(const netutil::Addr& a) {
  switch (netutil::ClassifyAddr(a)) {
    case netutil::AddrClass::Unspecified:
    case netutil::AddrClass::ThisNetwork:
    case netutil::AddrClass::Loopback:
    case netutil::AddrClass::LinkLocal:
    case netutil::AddrClass::Multicast:
    case netutil::AddrClass::Broadcast:
      return true;
    default:
      return false;
  }
}

BlockGuard::BlockGuard(logging::Logger logger, base::Clock& clock) : logger_(std::move(logger)), clock_(clock) {}

void BlockGuard::SetScope(Scope scope) {
  base::MutexLock lock(&mu_);
  scope_ = scope ? std::make_shared<const Scope>(std::move(scope)) : nullptr;
}

std::optional<std::string> BlockGuard::Refusal(std::string_view targetIP, std::string_view requestID) const {
  if (requestID.size() > kMaxOrderText) return "request id longer than " + std::to_string(kMaxOrderText) + " bytes";
  const auto addr = netutil::Addr::Parse(targetIP);
  if (!addr) return "target is not an address";
  if (IsSpecialAddress(*addr)) return "target is a loopback, link-local, multicast or unspecified address";
  std::shared_ptr<const Scope> scope;
  {
    base::MutexLock lock(&mu_);
    scope = scope_;
  }
  if (scope && !(*scope)(addr->String())) return "target is outside the network and protected prefixes";
  return std::nullopt;
}

void BlockGuard::Refused(std::string_view channel, std::string_view targetIP, std::string_view requestID,
                         std::string_view reason) {
  const uint64_t total = refused_.fetch_add(1) + 1;
  const auto now = clock_.SteadyNow();
  std::optional<uint64_t> unlogged;
  {
    base::MutexLock lock(&mu_);
    auto it = throttles_.find(channel);
    if (it == throttles_.end()) it = throttles_.emplace(std::string(channel), base::LogThrottle(kRefusalQuiet)).first;
    unlogged = it->second.Note(now);
  }
  if (!unlogged) return;
  logger_.Warn("Refusing mitigation order",
               {logging::String("channel", channel), logging::String("reason", reason),
                logging::String("ip", cut(targetIP)), logging::String("request_id", cut(requestID)),
                logging::Uint("refused_total", total), logging::Uint("unlogged", *unlogged)});
}

}  // namespace torvane::mitigation
