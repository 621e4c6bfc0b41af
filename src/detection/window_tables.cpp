#include "detection/window_tables.h"

#include <algorithm>
#include <utility>

namespace torvane::detection {

namespace {

// Entries beyond this many are appended without a search.
constexpr size_t kCombineScan = 8;

template <typename V, typename K>
void addSmall(V& list, K key, uint64_t n) {
  const size_t scan = std::min(list.size(), kCombineScan);
  for (size_t i = 0; i < scan; ++i) {
    if (list[i].first == key) {
      list[i].second += n;
      return;
    }
  }
  list.emplace_back(key, n);
}

template <typename Map, typename List>
void addAll(Map& into, const List& from) {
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

void BatchSlot::Reset() {
  flows = 0;
  packets = 0;
  octets = 0;
  counterparts.clear();
  protocols.clear();
  ports.clear();
  srcPorts.clear();
  tcpFlags.clear();
}

void WindowTables::AddCounterpart(uint32_t ip, uint64_t n) {
  if (counterparts.size() < kMaxCounterparts) {
    counterparts[ip] += n;
    return;
  }
  if (auto it = counterparts.find(ip); it != counterparts.end()) it->second += n;
}

void WindowTables::MergeFrom(const BatchSlot& batch) {
  packets += batch.packets;
  octets += batch.octets;
  for (const auto& [ip, n] : batch.counterparts) AddCounterpart(ip, n);
  addAll(protocols, batch.protocols);
  addAll(ports, batch.ports);
  addAll(srcPorts, batch.srcPorts);
  addAll(tcpFlags, batch.tcpFlags);
}

void WindowTables::MergeFrom(const WindowTables& other) {
  packets += other.packets;
  octets += other.octets;
  for (const auto& [ip, n] : other.counterparts) AddCounterpart(ip, n);
  addAll(protocols, other.protocols);
  addAll(ports, other.ports);
  addAll(srcPorts, other.srcPorts);
  addAll(tcpFlags, other.tcpFlags);
}

void BatchFold::Fold(ipfix::FlowBatch flows, const DetectionScope* scope) {
  for (size_t i = 0; i < used_; ++i) slots_[i].Reset();
  index_.clear();
  used_ = 0;
  outFlows_ = 0;
  outPackets_ = 0;
  for (const ipfix::Flow& f : flows) {
    const uint32_t local = LocalAddress(f);
    if (scope != nullptr && !scope->Contains(local)) {
      ++outFlows_;
      outPackets_ += f.Packets;
      continue;
    }
    const PackedKey key = PackKey(local, f.Direction);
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
    BatchSlot& t = slots_[it->second];
    const uint64_t p = f.Packets;
    ++t.flows;
    t.packets += p;
    t.octets += f.Octets;
    addSmall(t.counterparts, CounterpartAddress(f), p);
    addSmall(t.protocols, f.Protocol, p);
    addSmall(t.tcpFlags, f.TCPFlags, p);
    if (layout_ == PortLayout::BothSides || f.Direction == ipfix::FlowDirection::Inbound) {
      addSmall(t.ports, f.DstPort, p);
      addSmall(t.srcPorts, f.SrcPort, p);
    } else {
      addSmall(t.ports, f.SrcPort, p);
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
