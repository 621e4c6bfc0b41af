#include "ipfix/tracker.h"

#include <algorithm>
#include <string_view>

#include "base/periodic.h"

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

struct Resolved {
  uint32_t asn = 0;
  std::string name;
};
using BatchCache = absl::flat_hash_map<uint32_t, Resolved>;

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

std::string_view directionText(FlowDirection d) {
  return d == FlowDirection::Inbound ? "inbound" : "outbound";
}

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

FlowTracker::FlowTracker(int windowSec, base::Clock& clock, bool startRotation,
                         FlowTrackerLimits limits, size_t shards)
    : windowSec_(windowSec > 0 ? windowSec : 10),
      clock_(clock),
      limits_(limits),
      windowStart_(clock.SteadyNow()) {
  const size_t k = std::max<size_t>(1, shards);
  shardLimits_ = FlowTrackerLimits{shareOf(limits.MaxPairs, k), shareOf(limits.MaxIPs, k),
                                   shareOf(limits.MaxASNs, k), shareOf(limits.MaxPorts, k)};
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

void FlowTracker::RecordFlows(FlowBatch flows, size_t shard) {
  if (flows.empty()) return;
  Shard& sh = *shards_.at(shard);
  const FlowTrackerLimits& limits_ = shardLimits_;

  // Every resolver call happens here, before the lock, once per address.
  BatchCache cache;
  const bool haveCache = static_cast<bool>(resolver_);
  if (haveCache) {
    auto resolve = [&](uint32_t ip) {
      if (cache.contains(ip)) return;
      auto [asn, name] = resolver_(IPv4String(ip));
      cache.emplace(ip, Resolved{asn, std::move(name)});
    };
    for (const Flow& f : flows) {
      resolve(f.SrcIP);
      resolve(f.DstIP);
    }
  }
  auto cached = [&](uint32_t ip) -> const Resolved* {
    if (!haveCache) return nullptr;
    auto it = cache.find(ip);
    return it == cache.end() ? nullptr : &it->second;
  };

  base::MutexLock lock(&sh.mu);
  Window& w = *sh.current;

  for (const auto& [ip, r] : cache) {
    if (r.asn != 0 && !w.names.contains(r.asn) && w.names.size() < limits_.MaxASNs) {
      w.names.emplace(r.asn, r.name);
    }
  }

  auto updateIP = [&](uint32_t ip, const Flow& f, bool asSource) {
    if (ip == 0) return;  // 0.0.0.0: not exported
    auto it = w.ips.find(ip);
    if (it == w.ips.end()) {
      if (w.ips.size() >= limits_.MaxIPs) {
        w.overflow.IPUpdates++;
        w.overflow.IPPackets += f.Packets;
        return;
      }
      it = w.ips.try_emplace(ip).first;
      if (const Resolved* r = cached(ip); r != nullptr && r->asn != 0) it->second.asn = r->asn;
    }
    IPAcc& a = it->second;
    if (f.DstPort != 0) {
      auto pit = a.ports.find(f.DstPort);
      if (pit != a.ports.end()) {
        pit->second += f.Packets;
      } else if (w.portEntries < limits_.MaxPorts) {
        a.ports.emplace(f.DstPort, f.Packets);
        w.portEntries++;
      } else {
        w.overflow.PortUpdates++;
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
  };

  auto updateASN = [&](uint32_t asn, const Flow& f, uint32_t endIP) {
    auto it = w.asns.find(asn);
    if (it == w.asns.end()) {
      if (w.asns.size() >= limits_.MaxASNs) {
        w.overflow.ASNUpdates++;
        w.overflow.ASNPackets += f.Packets;
        return;
      }
      it = w.asns.try_emplace(asn).first;
      if (const Resolved* r = cached(endIP); r != nullptr) {
        it->second.nameAS = r->asn;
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
  };

  for (const Flow& f : flows) {
    const Resolved* srcR = cached(f.SrcIP);
    const Resolved* dstR = cached(f.DstIP);

    PairKey key{f.SrcIP, f.DstIP, f.DstPort, f.Protocol};
    auto pit = w.pairs.find(key);
    if (pit == w.pairs.end() && w.pairs.size() < limits_.MaxPairs) {
      PairAcc p;
      p.direction = f.Direction == FlowDirection::Inbound ? FlowDirection::Inbound
                                                          : FlowDirection::Outbound;
      p.srcAS = f.SrcAS;
      p.dstAS = f.DstAS;
      if (srcR != nullptr) {
        if (p.srcAS == 0 && srcR->asn != 0) p.srcAS = srcR->asn;
        p.srcNameAS = srcR->asn;
        p.srcNamed = true;
      }
      if (dstR != nullptr) {
        if (p.dstAS == 0 && dstR->asn != 0) p.dstAS = dstR->asn;
        p.dstNameAS = dstR->asn;
        p.dstNamed = true;
      }
      pit = w.pairs.emplace(key, p).first;
    }
    if (pit != w.pairs.end()) {
      pit->second.packets += f.Packets;
      pit->second.octets += f.Octets;
      pit->second.flows++;
    } else {
      w.overflow.PairFlows++;
      w.overflow.PairPackets += f.Packets;
    }

    uint32_t srcAS = f.SrcAS;
    if (srcAS == 0 && srcR != nullptr) srcAS = srcR->asn;
    uint32_t dstAS = f.DstAS;
    if (dstAS == 0 && dstR != nullptr) dstAS = dstR->asn;

    updateIP(f.SrcIP, f, true);
    updateIP(f.DstIP, f, false);

    if (srcAS != 0) updateASN(srcAS, f, f.SrcIP);
    if (dstAS != 0 && dstAS != srcAS) updateASN(dstAS, f, f.DstIP);

    if (f.Direction == FlowDirection::Inbound) {
      w.total.InboundPackets += f.Packets;
      w.total.InboundOctets += f.Octets;
    } else {
      w.total.OutboundPackets += f.Packets;
      w.total.OutboundOctets += f.Octets;
    }
    w.total.TotalFlows++;
  }
}

std::unique_ptr<FlowTracker::Window> FlowTracker::mergedCurrent() const {
  std::unique_ptr<Window> out;
  for (const auto& sh : shards_) {
    base::ReaderMutexLock lock(&sh->mu);
    if (!out) {
      out = std::make_unique<Window>(*sh->current);
    } else {
      mergeWindow(*out, *sh->current);
    }
  }
  return out;
}

FlowTracker::Frozen FlowTracker::freeze() const {
  Frozen f;
  {
    base::ReaderMutexLock lock(&mu_);
    f.previous = previous_;
    f.elapsed = base::ToSeconds(clock_.SteadyNow() - windowStart_);
  }
  f.current = mergedCurrent();
  return f;
}

TopFlowsSnapshot FlowTracker::GetSnapshot(int topN) const {
  TopFlowsSnapshot snap;
  if (topN <= 0) {
    // Totals only: nothing to copy but two small records.
    double elapsed = 0;
    {
      base::ReaderMutexLock lock(&mu_);
      if (previous_) addTotals(snap.Total, previous_->total);
      elapsed = base::ToSeconds(clock_.SteadyNow() - windowStart_);
    }
    for (const auto& sh : shards_) {
      base::ReaderMutexLock lock(&sh->mu);
      addTotals(snap.Total, sh->current->total);
    }
    if (elapsed < 1) elapsed = windowSec_;
    snap.WindowSeconds = elapsed + windowSec_;
    return snap;
  }

  const Frozen fr = freeze();
  const Window* prev = fr.previous.get();
  const Window* cur = fr.current.get();
  double elapsed = fr.elapsed < 1 ? windowSec_ : fr.elapsed;
  snap.WindowSeconds = elapsed + windowSec_;
  if (prev) addTotals(snap.Total, prev->total);
  addTotals(snap.Total, cur->total);
  const size_t n = static_cast<size_t>(topN);

  // Pairs: the previous window's record wins for the descriptive fields.
  {
    absl::flat_hash_map<PairKey, PairAcc> merged;
    if (prev) merged = prev->pairs;
    for (const auto& [k, v] : cur->pairs) {
      auto [it, inserted] = merged.try_emplace(k, v);
      if (!inserted) {
        it->second.packets += v.packets;
        it->second.octets += v.octets;
        it->second.flows += v.flows;
      }
    }
    std::vector<std::pair<PairKey, PairAcc>> list(merged.begin(), merged.end());
    const size_t take = std::min(n, list.size());
    std::partial_sort(list.begin(), list.begin() + take, list.end(),
                      [](const auto& a, const auto& b) { return a.second.packets > b.second.packets; });
    snap.TopFlows.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      const auto& [k, v] = list[i];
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
      if (v.srcNamed) s.SrcASName = nameOf(v.srcNameAS, prev, cur);
      if (v.dstNamed) s.DstASName = nameOf(v.dstNameAS, prev, cur);
      snap.TopFlows.push_back(std::move(s));
    }
  }

  // Addresses: counters merged for all, ports only for the chosen few.
  {
    struct Merged {
      uint32_t ip;
      IPAcc sum;  // counters and AS only; ports stay in the windows
      const IPAcc* inPrev;
      const IPAcc* inCur;
    };
    absl::flat_hash_map<uint32_t, size_t> index;
    std::vector<Merged> all;
    auto add = [&](const Window* w, bool isPrev) {
      for (const auto& [ip, a] : w->ips) {
        auto [it, inserted] = index.try_emplace(ip, all.size());
        if (inserted) {
          Merged m{ip, {}, nullptr, nullptr};
          m.sum.asn = a.asn;
          all.push_back(std::move(m));
        }
        Merged& m = all[it->second];
        m.sum.inPackets += a.inPackets;
        m.sum.inOctets += a.inOctets;
        m.sum.outPackets += a.outPackets;
        m.sum.outOctets += a.outOctets;
        m.sum.inFlows += a.inFlows;
        m.sum.outFlows += a.outFlows;
        (isPrev ? m.inPrev : m.inCur) = &a;
      }
    };
    if (prev) add(prev, true);
    add(cur, false);

    auto build = [&](const Merged& m) {
      IPStats s;
      s.IP = IPv4String(m.ip);
      s.InboundPackets = m.sum.inPackets;
      s.InboundOctets = m.sum.inOctets;
      s.OutboundPackets = m.sum.outPackets;
      s.OutboundOctets = m.sum.outOctets;
      s.InboundFlows = m.sum.inFlows;
      s.OutboundFlows = m.sum.outFlows;
      s.ASN = m.sum.asn;
      if (s.ASN != 0) s.ASNName = nameOf(s.ASN, prev, cur);
      for (const IPAcc* a : {m.inPrev, m.inCur}) {
        if (a == nullptr) continue;
        for (const auto& [port, packets] : a->ports) s.PortDist[port] += packets;
      }
      return s;
    };
    auto top = [&](auto key, std::vector<IPStats>& out) {
      std::vector<const Merged*> sel;
      for (const Merged& m : all) {
        if (key(m) > 0) sel.push_back(&m);
      }
      const size_t take = std::min(n, sel.size());
      std::partial_sort(sel.begin(), sel.begin() + take, sel.end(),
                        [&](const Merged* a, const Merged* b) { return key(*a) > key(*b); });
      out.reserve(take);
      for (size_t i = 0; i < take; ++i) out.push_back(build(*sel[i]));
    };
    top([](const Merged& m) { return m.sum.inPackets; }, snap.TopInbound);
    top([](const Merged& m) { return m.sum.outPackets; }, snap.TopOutbound);
  }

  // Autonomous systems.
  {
    absl::flat_hash_map<uint32_t, ASNAcc> merged;
    if (prev) merged = prev->asns;
    for (const auto& [asn, v] : cur->asns) {
      auto [it, inserted] = merged.try_emplace(asn, v);
      if (!inserted) {
        it->second.inPackets += v.inPackets;
        it->second.inOctets += v.inOctets;
        it->second.outPackets += v.outPackets;
        it->second.outOctets += v.outOctets;
        it->second.flows += v.flows;
      }
    }
    std::vector<std::pair<uint32_t, ASNAcc>> list(merged.begin(), merged.end());
    const size_t take = std::min(n, list.size());
    std::partial_sort(list.begin(), list.begin() + take, list.end(), [](const auto& a, const auto& b) {
      return a.second.inPackets + a.second.outPackets > b.second.inPackets + b.second.outPackets;
    });
    snap.TopASNs.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      const auto& [asn, v] = list[i];
      ASNStats s;
      s.ASN = asn;
      if (v.named) s.ASNName = nameOf(v.nameAS, prev, cur);
      s.InboundPackets = v.inPackets;
      s.InboundOctets = v.inOctets;
      s.OutboundPackets = v.outPackets;
      s.OutboundOctets = v.outOctets;
      s.FlowCount = v.flows;
      snap.TopASNs.push_back(std::move(s));
    }
  }
  return snap;
}

std::unordered_map<std::string, IPStats> FlowTracker::GetAllIPStats() const {
  const Frozen fr = freeze();
  const Window* prev = fr.previous.get();
  const Window* cur = fr.current.get();
  absl::flat_hash_map<uint32_t, IPStats> byIP;
  auto add = [&](const Window* w) {
    for (const auto& [ip, a] : w->ips) {
      auto [it, inserted] = byIP.try_emplace(ip);
      IPStats& s = it->second;
      if (inserted) {
        s.IP = IPv4String(ip);
        s.ASN = a.asn;
        if (s.ASN != 0) s.ASNName = nameOf(s.ASN, prev, cur);
      }
      addIPCounters(s, a);
    }
  };
  if (prev) add(prev);
  add(cur);
  std::unordered_map<std::string, IPStats> out;
  out.reserve(byIP.size());
  for (auto& [ip, s] : byIP) {
    std::string key = s.IP;
    out.emplace(std::move(key), std::move(s));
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
  // Each shard's window is swapped for an empty one under its own lock; the
  // merge runs outside every lock.
  std::unique_ptr<Window> closed;
  for (auto& sh : shards_) {
    auto fresh = std::make_unique<Window>();
    {
      base::MutexLock lock(&sh->mu);
      sh->current.swap(fresh);
    }
    if (!closed) {
      closed = std::move(fresh);
    } else {
      mergeWindow(*closed, *fresh);
    }
  }
  {
    base::MutexLock lock(&mu_);
    old = std::move(previous_);
    previous_ = std::shared_ptr<const Window>(std::move(closed));
    windowStart_ = clock_.SteadyNow();
  }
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

}  // namespace torvane::ipfix
