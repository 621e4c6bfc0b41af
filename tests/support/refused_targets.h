// Block targets that no channel may send to the routers, for nodes whose
// network is 203.0.113.0/24 (and 2001:db8::/32): addresses outside it, and
// loopback, link-local, multicast and unspecified ones.
#pragma once

#include <string>
#include <vector>

namespace torvane::testing {

struct RefusedTarget {
  std::string ip;
  const char* kind;
};

inline const std::vector<RefusedTarget>& RefusedBlockTargets() {
  static const std::vector<RefusedTarget> targets = {
      {"8.8.8.8", "outside"},         {"1.1.1.1", "outside"},     {"10.1.2.3", "outside"},
      {"2001:4860::8888", "outside"}, {"127.0.0.1", "loopback"},  {"::1", "loopback"},
      {"169.254.1.1", "link-local"},  {"fe80::1", "link-local"},  {"224.0.0.1", "multicast"},
      {"ff02::1", "multicast"},       {"0.0.0.0", "unspecified"}, {"::", "unspecified"},
  };
  return targets;
}

}  // namespace torvane::testing
