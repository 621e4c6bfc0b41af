#include "ipfix/network_matcher.h"

#include <algorithm>

namespace torvane::ipfix {

namespace {

// Sorts and merges overlapping or adjacent intervals.
template <typename T>
void mergeIntervals(std::vector<std::pair<T, T>>& v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  size_t out = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    auto& cur = v[out];
    if (v[i].first <= cur.second || v[i].first - 1 == cur.second) {
      cur.second = std::max(cur.second, v[i].second);
    } else {
      v[++out] = v[i];
    }
  }
  v.resize(out + 1);
}

template <typename T>
bool inIntervals(const std::vector<std::pair<T, T>>& v, T x) {
  // First interval whose start is above x; the one before it may hold x.
  auto it =
      std::upper_bound(v.begin(), v.end(), x, [](T value, const std::pair<T, T>& iv) { return value < iv.first; });
  if (it == v.begin()) return false;
  --it;
  return x <= it->second;
}

}  // namespace

bool NetworkMatcher::Snapshot::Contains(uint32_t ipv4) const {
  if (v4_.size() == 1) return ipv4 >= v4_[0].first && ipv4 <= v4_[0].second;
  return inIntervals(v4_, ipv4);
}

bool NetworkMatcher::Snapshot::Contains(const netutil::Addr& addr) const {
  if (addr.Is4()) return Contains(addr.V4());
  return inIntervals(v6_, addr.V6());
}

NetworkMatcher::NetworkMatcher() : snapshot_(std::make_shared<const Snapshot>()) {}

void NetworkMatcher::UpdatePrefixes(std::span<const std::string> cidrs) {
  auto snap = std::make_shared<Snapshot>();
  for (const std::string& text : cidrs) {
    auto prefix = netutil::Prefix::Parse(text);
    if (!prefix) continue;
    ++snap->count_;
    if (prefix->Is4()) {
      snap->v4_.emplace_back(prefix->First().V4(), prefix->Last().V4());
    } else {
      snap->v6_.emplace_back(prefix->First().V6(), prefix->Last().V6());
    }
  }
  mergeIntervals(snap->v4_);
  mergeIntervals(snap->v6_);
  snapshot_.store(std::move(snap), std::memory_order_release);
}

bool NetworkMatcher::Contains(std::string_view ip) const {
  auto addr = netutil::Addr::Parse(ip);
  return addr && Contains(*addr);
}

}  // namespace torvane::ipfix
