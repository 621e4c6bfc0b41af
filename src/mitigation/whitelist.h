// The networks that are never source-blocked.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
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
  // Taken last by its readers (the mitigation and scrubbing engines under
  // their own locks).
  mutable base::Mutex mu_;
  std::vector<netutil::Prefix> networks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::mitigation
