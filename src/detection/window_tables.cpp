#include "detection/window_tables.h"

#include <algorithm>
#include <utility>

namespace torvane::detection {

namespace {

// absl frees a table's array on clear() once it is large; erasing in place
// keeps it, which is what a scratch table reused every batch wants.
template <typename Map>
void clearKeep(Map& m) {
  if (m.empty()) return;
  if (m.capacity() < 128) {
    m.clear();
  } else {
    m.erase(m.begin(), m.end());
  }
}

template <typename Map>
void addAll(Map& into, const Map& from) {
  for (const auto& [k, v] : from) into[k] += v;
}

template <typename K>
std::vector<std::pair<K, uint64_t>> rank(const absl::flat_hash_map<K, uint64_t>& table, size_t n) {
  std::vector<std::pair<K, uint64_t>> kv(table.begin(), table.end());
  auto better = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  if (n < kv.size()) {
    std::partial_sort(kv.begin(), kv.begin() + static_cast<ptrdiff_t>(n), kv.end(), better);
    kv.resize(n);
  } else {
    std::sort(kv.begin(), kv.end(), better);
  }
  return kv;
}

}  // namespace

void WindowTables::Reset() {
  packets = 0;
  octets = 0;
  clearKeep(counterparts);
  clearKeep(protocols);
  clearKeep(ports);
  clearKeep(srcPorts);
  clearKeep(tcpFlags);
}

void WindowTables::AddCounterpart(uint32_t ip, uint64_t n) {
  if (counterparts.size() < kMaxCounterparts) {
    counterparts[ip] += n;
    return;
  }
  if (auto it = counterparts.find(ip); it != counterparts.end()) it->second += n;
}

void WindowTables::MergeFrom(const WindowTables& other) {
  packets += other.packets;
  octets += other.octets;
  if (counterparts.empty() && other.counterparts.size() <= kMaxCounterparts) {
    counterparts = other.counterparts;
  } else {
    for (const auto& [ip, n] : other.counterparts) AddCounterpart(ip, n);
  }
  addAll(protocols, other.protocols);
  addAll(ports, other.ports);
  addAll(srcPorts, other.srcPorts);
  addAll(tcpFlags, other.tcpFlags);
}

void BatchFold::Fold(ipfix::FlowBatch flows) {
  for (size_t i = 0; i < used_; ++i) slots_[i].Reset();
  index_.clear();
  used_ = 0;
  for (const ipfix::Flow& f : flows) {
    const PackedKey key = PackKey(LocalAddress(f), f.Direction);
    auto [it, inserted] = index_.try_emplace(key, static_cast<uint32_t>(used_));
    if (inserted) {
      if (used_ == slots_.size()) {
        slots_.emplace_back();
        keys_.push_back(key);
      } else {
        keys_[used_] = key;
      }
      ++used_;
    }
    WindowTables& t = slots_[it->second];
    const uint64_t p = f.Packets;
    t.packets += p;
    t.octets += f.Octets;
    t.AddCounterpart(CounterpartAddress(f), p);
    t.protocols[f.Protocol] += p;
    t.tcpFlags[f.TCPFlags] += p;
    if (layout_ == PortLayout::BothSides) {
      t.ports[f.DstPort] += p;
      t.srcPorts[f.SrcPort] += p;
    } else if (f.Direction == ipfix::FlowDirection::Inbound) {
      t.ports[f.DstPort] += p;
      t.srcPorts[f.SrcPort] += p;
    } else {
      t.ports[f.SrcPort] += p;
    }
  }
}

std::vector<std::string> topNKeys(const absl::flat_hash_map<std::string, uint64_t>& table, size_t n) {
  std::vector<std::string> out;
  for (auto& [k, v] : rank(table, n)) out.push_back(std::move(k));
  return out;
}

std::vector<std::string> TopCounterpartIPs(const CounterpartTable& table, size_t n) {
  std::vector<std::string> out;
  for (const auto& [ip, v] : rank(table, n)) out.push_back(ipfix::IPv4String(ip));
  return out;
}

}  // namespace torvane::detection
