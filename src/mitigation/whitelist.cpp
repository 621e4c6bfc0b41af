#include "mitigation/whitelist.h"

#include <mutex>

namespace torvane::mitigation {

void WhitelistMatcher::Reload(const std::vector<models::WhitelistEntry>& entries) {
  std::vector<netutil::Prefix> networks;
  networks.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto p = netutil::Prefix::Parse(e.Prefix)) {
      networks.push_back(*p);
      continue;
    }
    auto addr = netutil::Addr::Parse(e.Prefix);
    if (!addr) continue;
    if (addr->Is4()) {
      networks.push_back(netutil::Prefix::FromV4(addr->V4(), 32));
    } else if (auto host = netutil::Prefix::Parse(addr->String() + "/128")) {
      networks.push_back(*host);
    }
  }
  base::MutexLock lock(&mu_);
  networks_ = std::move(networks);
}

bool WhitelistMatcher::Contains(const std::string& ip) const {
  auto addr = netutil::Addr::Parse(ip);
  if (!addr) return false;
  base::ReaderMutexLock lock(&mu_);
  for (const auto& n : networks_) {
    if (n.Contains(*addr)) return true;
  }
  return false;
}

size_t WhitelistMatcher::Count() const {
  base::ReaderMutexLock lock(&mu_);
  return networks_.size();
}

}  // namespace torvane::mitigation
