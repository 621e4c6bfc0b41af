// The own network's prefixes, which decide the direction of every flow.
//
// Readers never lock: UpdatePrefixes builds an immutable snapshot (sorted,
// merged address intervals per family) and swaps it in atomically, so a
// reader sees either the old list or the new one. The read task takes one
// snapshot per message and answers every flow of it by binary search.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netutil/cidr.h"

namespace torvane::ipfix {

class NetworkMatcher {
 public:
  class Snapshot {
   public:
    // Number of prefixes that parsed, duplicates and overlaps included.
    size_t Count() const { return count_; }
    bool Contains(uint32_t ipv4) const;
    bool Contains(const netutil::Addr& addr) const;

   private:
    friend class NetworkMatcher;
    std::vector<std::pair<uint32_t, uint32_t>> v4_;                  // [first, last], disjoint, sorted
    std::vector<std::pair<netutil::Uint128, netutil::Uint128>> v6_;  // likewise
    size_t count_ = 0;
  };

  NetworkMatcher();

  // Replaces the whole list; texts that do not read as CIDR are skipped.
  void UpdatePrefixes(std::span<const std::string> cidrs);
  void UpdatePrefixes(std::initializer_list<std::string> cidrs) {
    UpdatePrefixes(std::span<const std::string>(cidrs.begin(), cidrs.size()));
  }

  // An IPv4 address in host order is tested against the IPv4 prefixes only
  // (including IPv6-written prefixes of IPv4-mapped networks).
  bool Contains(uint32_t ipv4) const { return Load()->Contains(ipv4); }
  bool Contains(const netutil::Addr& addr) const { return Load()->Contains(addr); }
  // Address text; false when it does not read as an address.
  bool Contains(std::string_view ip) const;
  size_t Count() const { return Load()->Count(); }

  std::shared_ptr<const Snapshot> Load() const { return snapshot_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace torvane::ipfix
