// The networks that are never source-blocked.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "models/protection.h"
#include "netutil/cidr.h"

namespace torvane::mitigation {

class WhitelistMatcher {
 public:
  WhitelistMatcher() = default;

  // Replaces the networks with those of the entries: a CIDR prefix (host
  // bits cleared), else a bare address as a single-address network; other
  // texts are passed over.
  void Reload(const std::vector<models::WhitelistEntry>& entries);
  // Whether the address lies in one of the networks; false for a text that
  // is no address.
  bool Contains(const std::string& ip) const;
  size_t Count() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<netutil::Prefix> networks_;
};

}  // namespace torvane::mitigation
