#include "ipfix/tracker.h"

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <string_view>

#include "base/periodic.h"
#include "base/shard_windows.h"

namespace torvane::ipfix {

namespace {

struct PairKey {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t dstPort = 0;
  uint8_t protocol = 0;

  bool operator==(const PairKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const PairKey& k) {
    return H::combine(std::move(h), k.src, k.dst, k.dstPort, k.protocol);
  }
};

struct PairAcc {
  uint64_t packets = 0;
  uint64_t octets = 0;
  uint64_t flows = 0;
  uint32_t srcAS = 0;
  uint32_t dstAS = 0;
  // The resolver's AS of each end; its organisation is the pair's AS name.
  uint32_t srcNameAS = 0;
  uint32_t dstNameAS = 0;
  bool srcNamed = false;  // the resolver was asked about the end
  bool dstNamed = false;
  FlowDirection direction = FlowDirection::Inbound;
};

struct IPAcc {
  uint64_t inPackets = 0;
  uint64_t inOctets = 0;
  uint64_t outPackets = 0;
  uint64_t outOctets = 0;
  uint64_t inFlows = 0;
  uint64_t outFlows = 0;
  uint32_t asn = 0;
  absl::flat_hash_map<uint16_t, uint64_t> ports;
};

struct ASNAcc {
  uint64_t inPackets = 0;
  uint64_t inOctets = 0;
  uint64_t outPackets = 0;
  uint64_t outOctets = 0;
  uint64_t flows = 0;
  uint32_t nameAS = 0;
  bool named = false;
};

// Per-thread scratch of a batch's AS answers: the batch's distinct
// addresses, the resolver's answers and an open-addressing index over them,
// reused so that a batch allocates nothing once they have grown.
struct BatchCache {
  std::vector<uint32_t> addrs;
  std::vector<ResolvedAS> answers;
  std::vector<uint32_t> slots;  // index + 1 into addrs, 0 = empty
  uint32_t mask = 0;

  static uint32_t hash(uint32_t ip) { return ip * 0x9E3779B1u; }

  void reset(size_t flows) {
    addrs.clear();
    size_t cap = 16;
    while (cap < flows * 4) cap <<= 1;  // two addresses a flow, half full at most
    slots.assign(cap, 0);
    mask = static_cast<uint32_t>(cap - 1);
  }
  void add(uint32_t ip) {
    for (uint32_t h = hash(ip) & mask;; h = (h + 1) & mask) {
      if (slots[h] == 0) {
        addrs.push_back(ip);
        slots[h] = static_cast<uint32_t>(addrs.size());
        return;
      }
      if (addrs[slots[h] - 1] == ip) return;
    }
  }
  const ResolvedAS* find(uint32_t ip) const {
    for (uint32_t h = hash(ip) & mask;; h = (h + 1) & mask) {
      if (slots[h] == 0) return nullptr;
      if (addrs[slots[h] - 1] == ip) return &answers[slots[h] - 1];
    }
  }
};

BatchCache& batchCache() {
  thread_local BatchCache c;
  return c;
}

void addTotals(TotalStats& into, const TotalStats& from) {
  into.InboundPackets += from.InboundPackets;
  into.InboundOctets += from.InboundOctets;
  into.OutboundPackets += from.OutboundPackets;
  into.OutboundOctets += from.OutboundOctets;
  into.TotalFlows += from.TotalFlows;
}

void addOverflow(OverflowStats& into, const OverflowStats& from) {
  into.PairFlows += from.PairFlows;
  into.PairPackets += from.PairPackets;
  into.IPUpdates += from.IPUpdates;
  into.IPPackets += from.IPPackets;
  into.ASNUpdates += from.ASNUpdates;
  into.ASNPackets += from.ASNPackets;
  into.PortUpdates += from.PortUpdates;
}

std::string_view directionText(FlowDirection d) { return d == FlowDirection::Inbound ? "inbound" : "outbound"; }

}  // namespace

struct FlowTracker::Window {
  absl::flat_hash_map<PairKey, PairAcc> pairs;
  absl::flat_hash_map<uint32_t, IPAcc> ips;
  absl::flat_hash_map<uint32_t, ASNAcc> asns;
  absl::flat_hash_map<uint32_t, std::string> names;  // resolver AS -> organisation
  size_t portEntries = 0;
  TotalStats total;
  OverflowStats overflow;
};

namespace {

using Window = FlowTracker::Window;

// Organisation of a resolver AS, looked up in the previous window first.
std::string nameOf(uint32_t asn, const Window* prev, const Window* cur) {
  if (prev != nullptr) {
    if (auto it = prev->names.find(asn); it != prev->names.end()) return it->second;
  }
  if (cur != nullptr) {
    if (auto it = cur->names.find(asn); it != cur->names.end()) return it->second;
  }
  return {};
}

void addIPCounters(IPStats& s, const IPAcc& a) {
  s.InboundPackets += a.inPackets;
  s.InboundOctets += a.inOctets;
  s.OutboundPackets += a.outPackets;
  s.OutboundOctets += a.outOctets;
  s.InboundFlows += a.inFlows;
  s.OutboundFlows += a.outFlows;
  for (const auto& [port, packets] : a.ports) s.PortDist[port] += packets;
}

// Adds a window recorded by another shard. Descriptive fields stay those of
// `into` where both hold the key.
void mergeWindow(Window& into, const Window& from) {
  for (const auto& [k, v] : from.pairs) {
    auto [it, inserted] = into.pairs.try_emplace(k, v);
    if (!inserted) {
      it->second.packets += v.packets;
      it->second.octets += v.octets;
      it->second.flows += v.flows;
    }
  }
  for (const auto& [ip, a] : from.ips) {
    auto [it, inserted] = into.ips.try_emplace(ip, a);
    if (inserted) continue;
    IPAcc& m = it->second;
    m.inPackets += a.inPackets;
    m.inOctets += a.inOctets;
    m.outPackets += a.outPackets;
    m.outOctets += a.outOctets;
    m.inFlows += a.inFlows;
    m.outFlows += a.outFlows;
    if (m.asn == 0) m.asn = a.asn;
    for (const auto& [port, packets] : a.ports) m.ports[port] += packets;
  }
  for (const auto& [asn, a] : from.asns) {
    auto [it, inserted] = into.asns.try_emplace(asn, a);
    if (inserted) continue;
    ASNAcc& m = it->second;
    m.inPackets += a.inPackets;
    m.inOctets += a.inOctets;
    m.outPackets += a.outPackets;
    m.outOctets += a.outOctets;
    m.flows += a.flows;
    if (!m.named && a.named) {
      m.nameAS = a.nameAS;
      m.named = true;
    }
  }
  for (const auto& [asn, name] : from.names) into.names.try_emplace(asn, name);
  into.portEntries += from.portEntries;
  addTotals(into.total, from.total);
  addOverflow(into.overflow, from.overflow);
}

size_t shareOf(size_t limit, size_t shards) { return (limit + shards - 1) / shards; }

}  // namespace

FlowTracker::FlowTracker(int windowSec, base::Clock& clock, bool startRotation, FlowTrackerLimits limits, size_t shards)
    : windowSec_(windowSec > 0 ? windowSec : 10), clock_(clock), limits_(limits), windowStart_(clock.SteadyNow()) {
  const size_t k = std::max<size_t>(1, shards);
  shardLimits_ = FlowTrackerLimits{shareOf(limits.MaxPairs, k), shareOf(limits.MaxIPs, k), shareOf(limits.MaxASNs, k),
                                   shareOf(limits.MaxPorts, k)};
  for (size_t i = 0; i < k; ++i) {
    auto sh = std::make_unique<Shard>();
    sh->current = std::make_unique<Window>();
    shards_.push_back(std::move(sh));
  }
  if (startRotation) {
    rotation_ = std::jthread([this](std::stop_token stop) { rotateLoop(std::move(stop)); });
  }
}

FlowTracker::~FlowTracker() {
  if (rotation_.joinable()) {
    rotation_.request_stop();
    rotation_.join();
  }
}

void FlowTracker::SetASNResolver(ASNResolver resolver) { resolver_ = std::move(resolver); }

namespace {

// The AS answers of a batch's distinct addresses, asked of the resolver once
// and before any lock; null without a resolver.
const BatchCache* resolveBatch(const ASNResolver& resolver, FlowBatch flows) {
  if (!resolver) return nullptr;
  BatchCache& cache = batchCache();
  cache.reset(flows.size());
  for (const Flow& f : flows) {
    cache.add(f.SrcIP);
    cache.add(f.DstIP);
  }
  cache.answers.assign(cache.addrs.size(), ResolvedAS{});
  resolver(cache.addrs, cache.answers);
  return &cache;
}

// Counts one batch into a shard's current window; the caller holds the
// shard's lock for the writer's life. Each flow adds to its pair, to both of
// its ends, to their ASes and to the totals; an entry that would pass a
// table's limit is counted as overflow instead.
class WindowWriter {
 public:
  WindowWriter(Window& w, const FlowTrackerLimits& limits, const BatchCache* cache)
      : w_(w), limits_(limits), cache_(cache) {}

  // The organisations of the batch's resolved ASes.
  void addNames() {
    if (cache_ == nullptr) return;
    for (const ResolvedAS& r : cache_->answers) {
      if (r.ASN != 0 && w_.names.size() < limits_.MaxASNs && !w_.names.contains(r.ASN)) {
        w_.names.emplace(r.ASN, std::string(r.Name));
      }
    }
  }

  // Fetches the table slots a flow will touch, so that the CPU cache misses
  // of a flow a few places ahead overlap the counting of this one.
  void prefetch(const Flow& f) const {
    w_.pairs.prefetch(PairKey{f.SrcIP, f.DstIP, f.DstPort, f.Protocol});
    w_.ips.prefetch(f.SrcIP);
    w_.ips.prefetch(f.DstIP);
  }

  void count(const Flow& f) {
    const ResolvedAS* srcR = cached(f.SrcIP);
    const ResolvedAS* dstR = cached(f.DstIP);
    countPair(f, srcR, dstR);

    uint32_t srcAS = f.SrcAS;
    if (srcAS == 0 && srcR != nullptr) srcAS = srcR->ASN;
    uint32_t dstAS = f.DstAS;
    if (dstAS == 0 && dstR != nullptr) dstAS = dstR->ASN;

    countIP(f.SrcIP, f, true);
    countIP(f.DstIP, f, false);
    if (srcAS != 0) countASN(srcAS, f, f.SrcIP);
    if (dstAS != 0 && dstAS != srcAS) countASN(dstAS, f, f.DstIP);
    countTotals(f);
  }

 private:
  const ResolvedAS* cached(uint32_t ip) const { return cache_ != nullptr ? cache_->find(ip) : nullptr; }

  void countPair(const Flow& f, const ResolvedAS* srcR, const ResolvedAS* dstR) {
    PairKey key{f.SrcIP, f.DstIP, f.DstPort, f.Protocol};
    auto it = w_.pairs.find(key);
    if (it == w_.pairs.end() && w_.pairs.size() < limits_.MaxPairs) {
      PairAcc p;
      p.direction = f.Direction == FlowDirection::Inbound ? FlowDirection::Inbound : FlowDirection::Outbound;
      p.srcAS = f.SrcAS;
      p.dstAS = f.DstAS;
      if (srcR != nullptr) {
        if (p.srcAS == 0 && srcR->ASN != 0) p.srcAS = srcR->ASN;
        p.srcNameAS = srcR->ASN;
        p.srcNamed = true;
      }
      if (dstR != nullptr) {
        if (p.dstAS == 0 && dstR->ASN != 0) p.dstAS = dstR->ASN;
        p.dstNameAS = dstR->ASN;
        p.dstNamed = true;
      }
      it = w_.pairs.emplace(key, p).first;
    }
    if (it == w_.pairs.end()) {
      w_.overflow.PairFlows++;
      w_.overflow.PairPackets += f.Packets;
      return;
    }
    it->second.packets += f.Packets;
    it->second.octets += f.Octets;
    it->second.flows++;
  }

  void countIP(uint32_t ip, const Flow& f, bool asSource) {
    if (ip == 0) return;  // 0.0.0.0: not exported
    auto it = w_.ips.find(ip);
    if (it == w_.ips.end()) {
      if (w_.ips.size() >= limits_.MaxIPs) {
        w_.overflow.IPUpdates++;
        w_.overflow.IPPackets += f.Packets;
        return;
      }
      it = w_.ips.try_emplace(ip).first;
      if (const ResolvedAS* r = cached(ip); r != nullptr && r->ASN != 0) it->second.asn = r->ASN;
    }
    IPAcc& a = it->second;
    if (f.DstPort != 0) {
      auto pit = a.ports.find(f.DstPort);
      if (pit != a.ports.end()) {
        pit->second += f.Packets;
      } else if (w_.portEntries < limits_.MaxPorts) {
        a.ports.emplace(f.DstPort, f.Packets);
        w_.portEntries++;
      } else {
        w_.overflow.PortUpdates++;
      }
    }
    if (asSource) {
      a.outPackets += f.Packets;
      a.outOctets += f.Octets;
      a.outFlows++;
    } else {
      a.inPackets += f.Packets;
      a.inOctets += f.Octets;
      a.inFlows++;
    }
  }

  void countASN(uint32_t asn, const Flow& f, uint32_t endIP) {
    auto it = w_.asns.find(asn);
    if (it == w_.asns.end()) {
      if (w_.asns.size() >= limits_.MaxASNs) {
        w_.overflow.ASNUpdates++;
        w_.overflow.ASNPackets += f.Packets;
        return;
      }
      it = w_.asns.try_emplace(asn).first;
      if (const ResolvedAS* r = cached(endIP); r != nullptr) {
        it->second.nameAS = r->ASN;
        it->second.named = true;
      }
    }
    ASNAcc& a = it->second;
    if (f.Direction == FlowDirection::Inbound) {
      a.inPackets += f.Packets;
      a.inOctets += f.Octets;
    } else {
      a.outPackets += f.Packets;
      a.outOctets += f.Octets;
    }
    a.flows++;
  }

  void countTotals(const Flow& f) {
    if (f.Direction == FlowDirection::Inbound) {
      w_.total.InboundPackets += f.Packets;
      w_.total.InboundOctets += f.Octets;
    } else {
      w_.total.OutboundPackets += f.Packets;
      w_.total.OutboundOctets += f.Octets;
    }
    w_.total.TotalFlows++;
  }

  Window& w_;
  const FlowTrackerLimits& limits_;
  const BatchCache* cache_;
};

}  // namespace

void FlowTracker::RecordFlows(FlowBatch flows, size_t shard) {
  if (flows.empty()) return;
  Shard& sh = *shards_.at(shard);
  const BatchCache* cache = resolveBatch(resolver_, flows);

  base::MutexLock lock(&sh.mu);
  WindowWriter writer(*sh.current, shardLimits_, cache);
  writer.addNames();
  // Under a spoofed flood nearly every lookup misses the CPU cache: the
  // slots of the flow kAhead places on are fetched while this one counts.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, flows.size()); ++i) writer.prefetch(flows[i]);
  for (size_t i = 0; i < flows.size(); ++i) {
    if (i + kAhead < flows.size()) writer.prefetch(flows[i + kAhead]);
    writer.count(flows[i]);
  }
}

namespace {

// Counters of one entry, merged over the shards' current windows (the first
// shard holding the key keeps its descriptive fields, as mergeWindow does)
// and then over the previous window (whose record, when it has one, keeps
// them, as a snapshot's merge does).
void shardMerge(PairAcc& into, const PairAcc& from) {
  into.packets += from.packets;
  into.octets += from.octets;
  into.flows += from.flows;
}
void shardMerge(IPAcc& into, const IPAcc& from) {
  into.inPackets += from.inPackets;
  into.inOctets += from.inOctets;
  into.outPackets += from.outPackets;
  into.outOctets += from.outOctets;
  into.inFlows += from.inFlows;
  into.outFlows += from.outFlows;
  if (into.asn == 0) into.asn = from.asn;
}
void shardMerge(ASNAcc& into, const ASNAcc& from) {
  into.inPackets += from.inPackets;
  into.inOctets += from.inOctets;
  into.outPackets += from.outPackets;
  into.outOctets += from.outOctets;
  into.flows += from.flows;
  if (!into.named && from.named) {
    into.nameAS = from.nameAS;
    into.named = true;
  }
}
PairAcc overPrevious(const PairAcc& prev, const PairAcc* cur) {
  PairAcc out = prev;
  if (cur != nullptr) shardMerge(out, *cur);
  return out;
}
IPAcc overPrevious(const IPAcc& prev, const IPAcc* cur) {
  IPAcc out;
  out.asn = prev.asn;
  shardMerge(out, prev);
  if (cur != nullptr) {
    const uint32_t asn = out.asn;
    shardMerge(out, *cur);
    out.asn = asn;
  }
  return out;
}
ASNAcc overPrevious(const ASNAcc& prev, const ASNAcc* cur) {
  ASNAcc out = prev;
  if (cur != nullptr) {
    const ASNAcc keep = out;
    shardMerge(out, *cur);
    out.nameAS = keep.nameAS;
    out.named = keep.named;
  }
  return out;
}

// What a selection copies of an entry: everything but an address's ports,
// which only the chosen few need.
PairAcc light(const PairAcc& a) { return a; }
ASNAcc light(const ASNAcc& a) { return a; }
IPAcc light(const IPAcc& a) {
  IPAcc out;
  out.inPackets = a.inPackets;
  out.inOctets = a.inOctets;
  out.outPackets = a.outPackets;
  out.outOctets = a.outOctets;
  out.inFlows = a.inFlows;
  out.outFlows = a.outFlows;
  out.asn = a.asn;
  return out;
}

template <typename Key, typename Acc>
using Table = absl::flat_hash_map<Key, Acc>;

// The keys of the m largest nonzero values of a table, into `top` (as a
// heap when the table holds more). False when the table holds more such
// keys than m: then none left out is worth more than the m-th, which is
// added to `bound`.
template <typename Key, typename Acc, typename Value>
bool localTop(const Table<Key, Acc>& table, size_t m, Value value, std::vector<std::pair<uint64_t, Key>>& top,
              uint64_t& bound) {
  top.clear();
  if (m >= table.size()) {  // the whole table: no heap needed
    for (const auto& [k, a] : table) {
      if (value(a) != 0) top.emplace_back(value(a), k);
    }
    return true;
  }
  auto greater = [](const auto& a, const auto& b) { return a.first > b.first; };
  size_t qualifying = 0;
  for (const auto& [k, a] : table) {
    const uint64_t v = value(a);
    if (v == 0) continue;
    ++qualifying;
    if (top.size() < m) {
      top.emplace_back(v, k);
      std::push_heap(top.begin(), top.end(), greater);
    } else if (v > top.front().first) {
      std::pop_heap(top.begin(), top.end(), greater);
      top.back() = {v, k};
      std::push_heap(top.begin(), top.end(), greater);
    }
  }
  if (qualifying <= m) return true;
  bound += top.front().first;
  return false;
}

// The merged records (ports left out) of the candidate keys over the
// previous window and the shards' current windows, by point lookups under
// each shard's read lock. Keys whose value comes to 0 are left out.
template <typename Key, typename Acc, typename Shards, typename TableOf, typename Value>
void mergeCandidates(const absl::flat_hash_set<Key>& candidates, const Window* prev, const Shards& shards,
                     TableOf tableOf, Value value, std::vector<std::pair<Key, Acc>>& out) {
  std::vector<Key> keys(candidates.begin(), candidates.end());
  std::vector<std::optional<Acc>> cur(keys.size());
  for (const auto& sh : shards) {
    base::ReaderMutexLock lock(&sh->mu);
    const Table<Key, Acc>& table = tableOf(*sh->current);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = table.find(keys[i]);
      if (it == table.end()) continue;
      if (cur[i]) {
        shardMerge(*cur[i], it->second);
      } else {
        cur[i] = light(it->second);
      }
    }
  }
  out.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    const Acc* p = nullptr;
    if (prev != nullptr) {
      const auto& table = tableOf(*prev);
      if (auto it = table.find(keys[i]); it != table.end()) p = &it->second;
    }
    if (p != nullptr) {
      out.emplace_back(keys[i], overPrevious(light(*p), cur[i] ? &*cur[i] : nullptr));
    } else if (cur[i]) {
      out.emplace_back(keys[i], *cur[i]);
    } else {
      continue;  // gone with a rotation between the two reads
    }
    if (value(out.back().second) == 0) out.pop_back();
  }
}

// The n keys with the largest value summed over the previous window and
// the shards' current windows, exactly, with their merged records (ports
// left out). Each shard is read twice under its read lock: a scan that keeps
// only its local top m, then point lookups of the candidates; nothing else
// is copied. A key outside every local top m is worth at most the sum of
// the m-th values (the bound); when the n-th candidate reaches the bound
// the answer is exact, otherwise m grows and the rounds repeat.
template <typename Key, typename Acc, typename Shards, typename TableOf, typename Value>
std::vector<std::pair<Key, Acc>> exactTop(size_t n, const Window* prev, const Shards& shards, TableOf tableOf,
                                          Value value) {
  std::vector<std::pair<Key, Acc>> out;
  if (n == 0) return out;
  std::vector<std::pair<uint64_t, Key>> top;
  for (size_t m = n;; m *= 16) {
    absl::flat_hash_set<Key> candidates;
    uint64_t bound = 0;
    bool complete = true;
    if (prev != nullptr) {
      complete &= localTop<Key, Acc>(tableOf(*prev), m, value, top, bound);
      for (const auto& [v, k] : top) candidates.insert(k);
    }
    for (const auto& sh : shards) {
      {
        base::ReaderMutexLock lock(&sh->mu);
        complete &= localTop<Key, Acc>(tableOf(*sh->current), m, value, top, bound);
      }
      for (const auto& [v, k] : top) candidates.insert(k);
    }

    mergeCandidates(candidates, prev, shards, tableOf, value, out);
    const size_t take = std::min(n, out.size());
    std::partial_sort(out.begin(), out.begin() + take, out.end(),
                      [&](const auto& a, const auto& b) { return value(a.second) > value(b.second); });
    if (complete || (out.size() >= n && value(out[n - 1].second) >= bound)) {
      out.resize(take);
      return out;
    }
  }
}

// The details a snapshot shows of its chosen entries only: the port
// distributions of the chosen addresses and the organisations of the chosen
// ASes. They are gathered after the choice, so that the shards' locks are
// held only for a few point lookups.
class ChosenDetails {
 public:
  void wantPorts(uint32_t ip) { ports_.try_emplace(ip); }
  void wantName(bool named, uint32_t asn) {
    if (named && asn != 0) names_.try_emplace(asn);
  }

  // The previous window, read without a lock: it no longer changes.
  void collect(const Window& w) {
    for (auto& [ip, dist] : ports_) {
      auto it = w.ips.find(ip);
      if (it == w.ips.end()) continue;
      for (const auto& [port, packets] : it->second.ports) dist[port] += packets;
    }
    collectNames(w);
  }

  // The shards' current windows: only the chosen keys are touched under each
  // read lock, and the ports copied out are summed after it is released.
  template <typename Shards>
  void collectShards(const Shards& shards) {
    std::vector<std::pair<uint16_t, uint64_t>> shardPorts;
    std::vector<std::pair<uint32_t, size_t>> spans;  // ip, end index in shardPorts
    for (const auto& sh : shards) {
      shardPorts.clear();
      spans.clear();
      {
        base::ReaderMutexLock lock(&sh->mu);
        const Window& w = *sh->current;
        for (const auto& [ip, dist] : ports_) {
          auto it = w.ips.find(ip);
          if (it == w.ips.end()) continue;
          for (const auto& [port, packets] : it->second.ports) shardPorts.emplace_back(port, packets);
          spans.emplace_back(ip, shardPorts.size());
        }
        collectNames(w);
      }
      size_t from = 0;
      for (const auto& [ip, end] : spans) {
        auto& dist = ports_[ip];
        for (size_t i = from; i < end; ++i) dist[shardPorts[i].first] += shardPorts[i].second;
        from = end;
      }
    }
  }

  std::string nameOf(uint32_t asn) const {
    auto it = names_.find(asn);
    return it == names_.end() ? std::string() : it->second;
  }
  const std::map<uint16_t, uint64_t>& portsOf(uint32_t ip) { return ports_[ip]; }

 private:
  // The first window that knows an AS's organisation names it.
  void collectNames(const Window& w) {
    for (auto& [asn, name] : names_) {
      if (named_.contains(asn)) continue;
      if (auto it = w.names.find(asn); it != w.names.end()) {
        name = it->second;
        named_.insert(asn);
      }
    }
  }

  absl::flat_hash_map<uint32_t, std::map<uint16_t, uint64_t>> ports_;
  absl::flat_hash_map<uint32_t, std::string> names_;
  absl::flat_hash_set<uint32_t> named_;
};

FlowPairStats pairStats(const PairKey& k, const PairAcc& v, const ChosenDetails& details) {
  FlowPairStats s;
  s.SrcIP = IPv4String(k.src);
  s.DstIP = IPv4String(k.dst);
  s.Protocol = k.protocol;
  s.DstPort = k.dstPort;
  s.Direction = std::string(directionText(v.direction));
  s.Packets = v.packets;
  s.Octets = v.octets;
  s.FlowCount = v.flows;
  s.SrcAS = v.srcAS;
  s.DstAS = v.dstAS;
  if (v.srcNamed) s.SrcASName = details.nameOf(v.srcNameAS);
  if (v.dstNamed) s.DstASName = details.nameOf(v.dstNameAS);
  return s;
}

IPStats ipStats(uint32_t ip, const IPAcc& a, ChosenDetails& details) {
  IPStats s;
  s.IP = IPv4String(ip);
  s.InboundPackets = a.inPackets;
  s.InboundOctets = a.inOctets;
  s.OutboundPackets = a.outPackets;
  s.OutboundOctets = a.outOctets;
  s.InboundFlows = a.inFlows;
  s.OutboundFlows = a.outFlows;
  s.ASN = a.asn;
  if (s.ASN != 0) s.ASNName = details.nameOf(s.ASN);
  s.PortDist = details.portsOf(ip);
  return s;
}

ASNStats asnStats(uint32_t asn, const ASNAcc& v, const ChosenDetails& details) {
  ASNStats s;
  s.ASN = asn;
  if (v.named) s.ASNName = details.nameOf(v.nameAS);
  s.InboundPackets = v.inPackets;
  s.InboundOctets = v.inOctets;
  s.OutboundPackets = v.outPackets;
  s.OutboundOctets = v.outOctets;
  s.FlowCount = v.flows;
  return s;
}

}  // namespace

FlowTracker::Shown FlowTracker::shown() const {
  base::ReaderMutexLock lock(&mu_);
  if (previous_) {
    // A window shorter than a second (a rotation out of turn) counts over
    // the whole window length, so that it cannot inflate a rate.
    return {previous_, previousSeconds_ < 1 ? windowSec_ : previousSeconds_};
  }
  return {nullptr, std::max<double>(windowSec_, base::ToSeconds(clock_.SteadyNow() - windowStart_))};
}

TopFlowsSnapshot FlowTracker::GetSnapshot(int topN) const {
  TopFlowsSnapshot snap;
  const Shown view = shown();
  const Window* prev = view.previous.get();
  // The shards' current windows take part only before the first rotation.
  const std::span<const std::unique_ptr<Shard>> live =
      prev ? std::span<const std::unique_ptr<Shard>>() : std::span<const std::unique_ptr<Shard>>(shards_);
  if (prev) addTotals(snap.Total, prev->total);
  for (const auto& sh : live) {
    base::ReaderMutexLock lock(&sh->mu);
    addTotals(snap.Total, sh->current->total);
  }
  snap.WindowSeconds = view.seconds;
  if (topN <= 0) return snap;
  const size_t n = static_cast<size_t>(topN);

  auto pairs = exactTop<PairKey, PairAcc>(
      n, prev, live, [](const Window& w) -> const auto& { return w.pairs; },
      [](const PairAcc& a) { return a.packets; });
  auto inbound = exactTop<uint32_t, IPAcc>(
      n, prev, live, [](const Window& w) -> const auto& { return w.ips; }, [](const IPAcc& a) { return a.inPackets; });
  auto outbound = exactTop<uint32_t, IPAcc>(
      n, prev, live, [](const Window& w) -> const auto& { return w.ips; }, [](const IPAcc& a) { return a.outPackets; });
  auto asns = exactTop<uint32_t, ASNAcc>(
      n, prev, live, [](const Window& w) -> const auto& { return w.asns; },
      [](const ASNAcc& a) { return a.inPackets + a.outPackets; });

  ChosenDetails details;
  for (const auto& [k, v] : pairs) {
    details.wantName(v.srcNamed, v.srcNameAS);
    details.wantName(v.dstNamed, v.dstNameAS);
  }
  for (const auto* list : {&inbound, &outbound}) {
    for (const auto& [ip, a] : *list) {
      details.wantPorts(ip);
      details.wantName(true, a.asn);
    }
  }
  for (const auto& [asn, v] : asns) details.wantName(v.named, v.nameAS);
  if (prev) details.collect(*prev);
  details.collectShards(live);

  snap.TopFlows.reserve(pairs.size());
  for (const auto& [k, v] : pairs) snap.TopFlows.push_back(pairStats(k, v, details));
  for (const auto& [ip, a] : inbound) snap.TopInbound.push_back(ipStats(ip, a, details));
  for (const auto& [ip, a] : outbound) snap.TopOutbound.push_back(ipStats(ip, a, details));
  for (const auto& [asn, v] : asns) snap.TopASNs.push_back(asnStats(asn, v, details));
  return snap;
}

std::unordered_map<std::string, IPStats> FlowTracker::GetAllIPStats() const {
  const Shown view = shown();
  const Window* prev = view.previous.get();
  const std::span<const std::unique_ptr<Shard>> live =
      prev ? std::span<const std::unique_ptr<Shard>>() : std::span<const std::unique_ptr<Shard>>(shards_);

  // Each shard's address table is copied flat under its lock (counters,
  // then ports, then AS names into three arrays) and merged after.
  Window cur;
  struct Row {
    uint32_t ip;
    IPAcc counters;  // no ports
    size_t portsEnd;
  };
  std::vector<Row> rows;
  std::vector<std::pair<uint16_t, uint64_t>> ports;
  std::vector<std::pair<uint32_t, std::string>> names;
  for (const auto& sh : live) {
    rows.clear();
    ports.clear();
    names.clear();
    {
      base::ReaderMutexLock lock(&sh->mu);
      const Window& w = *sh->current;
      rows.reserve(w.ips.size());
      ports.reserve(w.portEntries);
      names.reserve(w.names.size());
      for (const auto& [ip, a] : w.ips) {
        for (const auto& pp : a.ports) ports.push_back(pp);
        rows.push_back(Row{ip, light(a), ports.size()});
      }
      for (const auto& n : w.names) names.push_back(n);
    }
    size_t from = 0;
    for (const Row& r : rows) {
      auto [it, inserted] = cur.ips.try_emplace(r.ip, r.counters);
      if (!inserted) shardMerge(it->second, r.counters);
      for (size_t i = from; i < r.portsEnd; ++i) it->second.ports[ports[i].first] += ports[i].second;
      from = r.portsEnd;
    }
    for (auto& [asn, name] : names) cur.names.try_emplace(asn, std::move(name));
  }

  absl::flat_hash_map<uint32_t, IPStats> byIP;
  auto add = [&](const Window* w) {
    for (const auto& [ip, a] : w->ips) {
      auto [it, inserted] = byIP.try_emplace(ip);
      IPStats& s = it->second;
      if (inserted) {
        s.IP = IPv4String(ip);
        s.ASN = a.asn;
        if (s.ASN != 0) s.ASNName = nameOf(s.ASN, prev, &cur);
      }
      addIPCounters(s, a);
    }
  };
  if (prev) add(prev);
  add(&cur);
  std::unordered_map<std::string, IPStats> out;
  out.reserve(byIP.size());
  for (auto& [ip, s] : byIP) {
    std::string key = s.IP;
    out.emplace(std::move(key), std::move(s));
  }
  return out;
}

std::map<uint16_t, uint64_t> FlowTracker::PortTotals() const {
  const Shown view = shown();
  std::vector<uint64_t> sums(65536, 0);
  auto add = [&](const Window& w) {
    for (const auto& [ip, a] : w.ips) {
      for (const auto& [port, packets] : a.ports) sums[port] += packets;
    }
  };
  if (view.previous) {
    add(*view.previous);
  } else {
    for (const auto& sh : shards_) {
      base::ReaderMutexLock lock(&sh->mu);
      add(*sh->current);
    }
  }
  std::map<uint16_t, uint64_t> out;
  for (size_t port = 0; port < sums.size(); ++port) {
    if (sums[port] != 0) out.emplace(static_cast<uint16_t>(port), sums[port]);
  }
  return out;
}

OverflowStats FlowTracker::GetOverflow() const {
  OverflowStats o;
  {
    base::ReaderMutexLock lock(&mu_);
    if (previous_) addOverflow(o, previous_->overflow);
  }
  for (const auto& sh : shards_) {
    base::ReaderMutexLock lock(&sh->mu);
    addOverflow(o, sh->current->overflow);
  }
  return o;
}

void FlowTracker::Rotate() {
  std::shared_ptr<const Window> old;  // released after the lock
  std::unique_ptr<Window> closed =
      base::CloseShardWindows<Window>(shards_, [](Window& into, const Window& from) { mergeWindow(into, from); });
  std::shared_ptr<const Window> shownNow;
  double seconds = 0;
  {
    base::MutexLock lock(&mu_);
    old = std::move(previous_);
    previous_ = std::shared_ptr<const Window>(std::move(closed));
    shownNow = previous_;
    const base::SteadyTime now = clock_.SteadyNow();
    previousSeconds_ = base::ToSeconds(now - windowStart_);
    seconds = previousSeconds_ < 1 ? windowSec_ : previousSeconds_;
    windowStart_ = now;
  }

  base::MutexLock lock(&listenersMu_);
  if (listeners_.empty()) return;
  ClosedWindow& w = closed_;
  w.End = clock_.Now();
  w.Seconds = seconds;
  w.Total = shownNow->total;
  w.Addresses.clear();
  w.Addresses.reserve(shownNow->ips.size());
  for (const auto& [ip, a] : shownNow->ips) {
    w.Addresses.push_back(WindowAddress{ip, a.inPackets, a.inOctets, a.outPackets, a.outOctets, a.inFlows, a.outFlows});
  }
  for (const auto& [id, listener] : listeners_) listener(w);
}

uint64_t FlowTracker::AddWindowListener(WindowListener listener) {
  base::MutexLock lock(&listenersMu_);
  const uint64_t id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void FlowTracker::RemoveWindowListener(uint64_t id) {
  base::MutexLock lock(&listenersMu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void FlowTracker::rotateLoop(std::stop_token stop) {
  base::RunEvery(std::move(stop), std::chrono::seconds(windowSec_), [this] { Rotate(); });
}

// JSON forms -----------------------------------------------------------------

base::Json ToJson(const FlowPairStats& s) {
  base::Json j = base::Json::object();
  j["src_ip"] = s.SrcIP;
  j["dst_ip"] = s.DstIP;
  j["protocol"] = s.Protocol;
  j["dst_port"] = s.DstPort;
  j["direction"] = s.Direction;
  j["packets"] = s.Packets;
  j["octets"] = s.Octets;
  j["flow_count"] = s.FlowCount;
  if (s.SrcAS != 0) j["src_as"] = s.SrcAS;
  if (s.DstAS != 0) j["dst_as"] = s.DstAS;
  if (!s.SrcASName.empty()) j["src_as_name"] = s.SrcASName;
  if (!s.DstASName.empty()) j["dst_as_name"] = s.DstASName;
  return j;
}

base::Json ToJson(const IPStats& s) {
  base::Json j = base::Json::object();
  j["ip"] = s.IP;
  j["inbound_packets"] = s.InboundPackets;
  j["inbound_octets"] = s.InboundOctets;
  j["outbound_packets"] = s.OutboundPackets;
  j["outbound_octets"] = s.OutboundOctets;
  j["inbound_flows"] = s.InboundFlows;
  j["outbound_flows"] = s.OutboundFlows;
  if (s.ASN != 0) j["asn"] = s.ASN;
  if (!s.ASNName.empty()) j["asn_name"] = s.ASNName;
  if (!s.PortDist.empty()) {
    // Member names in ascending order of their decimal text.
    std::vector<std::pair<std::string, uint64_t>> ports;
    ports.reserve(s.PortDist.size());
    for (const auto& [port, packets] : s.PortDist) ports.emplace_back(std::to_string(port), packets);
    std::sort(ports.begin(), ports.end());
    base::Json pd = base::Json::object();
    for (auto& [name, packets] : ports) pd[name] = packets;
    j["port_dist"] = std::move(pd);
  }
  return j;
}

base::Json ToJson(const ASNStats& s) {
  base::Json j = base::Json::object();
  j["asn"] = s.ASN;
  j["asn_name"] = s.ASNName;
  j["inbound_packets"] = s.InboundPackets;
  j["inbound_octets"] = s.InboundOctets;
  j["outbound_packets"] = s.OutboundPackets;
  j["outbound_octets"] = s.OutboundOctets;
  j["flow_count"] = s.FlowCount;
  return j;
}

base::Json ToJson(const TotalStats& s) {
  base::Json j = base::Json::object();
  j["inbound_packets"] = s.InboundPackets;
  j["inbound_octets"] = s.InboundOctets;
  j["outbound_packets"] = s.OutboundPackets;
  j["outbound_octets"] = s.OutboundOctets;
  j["total_flows"] = s.TotalFlows;
  return j;
}

base::Json ToJson(const TopFlowsSnapshot& s) {
  auto list = [](const auto& items) {
    base::Json a = base::Json::array();
    for (const auto& i : items) a.push_back(ToJson(i));
    return a;
  };
  base::Json j = base::Json::object();
  j["top_flows"] = list(s.TopFlows);
  j["top_inbound"] = list(s.TopInbound);
  j["top_outbound"] = list(s.TopOutbound);
  j["top_asns"] = list(s.TopASNs);
  j["total"] = ToJson(s.Total);
  j["window_seconds"] = base::RealOrZero(s.WindowSeconds);
  return j;
}

std::pair<double, double> WindowGbps(const TopFlowsSnapshot& s) {
  if (s.WindowSeconds <= 0) return {0, 0};
  return {static_cast<double>(s.Total.InboundOctets) * 8 / s.WindowSeconds / 1e9,
          static_cast<double>(s.Total.OutboundOctets) * 8 / s.WindowSeconds / 1e9};
}

}  // namespace torvane::ipfix
