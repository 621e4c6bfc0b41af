#include "recorders/period_volumes.h"

#include <algorithm>

#include "recorders/bandwidth_accounting.h"
#include "storage/downsample.h"

namespace torvane::recorders {

namespace {

// Counters saturate rather than wrap: a sum that no longer fits reads as
// the largest value, never as a small one.
void add(uint64_t& into, uint64_t v) { into = into + v < into ? UINT64_MAX : into + v; }

void addTotals(ipfix::TotalStats& into, const ipfix::TotalStats& from) {
  add(into.InboundPackets, from.InboundPackets);
  add(into.InboundOctets, from.InboundOctets);
  add(into.OutboundPackets, from.OutboundPackets);
  add(into.OutboundOctets, from.OutboundOctets);
  add(into.TotalFlows, from.TotalFlows);
}

}  // namespace

PeriodVolumes::PeriodVolumes(ipfix::FlowTracker& tracker, base::Duration period, bool perAddress)
    : tracker_(tracker), period_(period), perAddress_(perAddress), maxAddresses_(tracker.Limits().MaxIPs) {
  listener_ = tracker_.AddWindowListener([this](const ipfix::ClosedWindow& w) { Add(w); });
}

PeriodVolumes::~PeriodVolumes() { tracker_.RemoveWindowListener(listener_); }

void PeriodVolumes::Add(const ipfix::ClosedWindow& w) {
  // A window that ends exactly on a boundary belongs to the period it
  // closes, not to the next one.
  base::Time start = storage::WindowStart(w.End - std::chrono::milliseconds(1), period_);
  base::MutexLock lock(&mu_);
  // A window that closed while its period was being taken counts in the
  // next one: a period is handed over once, so its row is never replaced
  // by a later one holding only that window.
  if (taken_ && start <= lastTaken_) start = lastTaken_ + period_;
  auto it = std::find_if(open_.begin(), open_.end(), [&](const PeriodVolume& p) { return p.Start == start; });
  if (it == open_.end()) {
    // Clocks may step back: keep the periods in order whatever arrives.
    it = std::find_if(open_.begin(), open_.end(), [&](const PeriodVolume& p) { return p.Start > start; });
    it = open_.insert(it, PeriodVolume{start, {}, {}, 0});
    if (open_.size() > kMaxOpenPeriods) {
      const bool dropFirst = it != open_.begin();
      open_.pop_front();
      if (!dropFirst) return;  // the window was older than everything kept
    }
  }
  PeriodVolume& p = *it;
  addTotals(p.Total, w.Total);
  if (!perAddress_) return;
  for (const ipfix::WindowAddress& a : w.Addresses) {
    auto found = p.Addresses.find(a.IP);
    if (found == p.Addresses.end()) {
      if (p.Addresses.size() >= maxAddresses_) {
        ++p.LeftOut;
        continue;
      }
      found = p.Addresses.try_emplace(a.IP).first;
    }
    AddressVolume& v = found->second;
    add(v.InPackets, a.InboundPackets);
    add(v.InOctets, a.InboundOctets);
    add(v.OutPackets, a.OutboundPackets);
    add(v.OutOctets, a.OutboundOctets);
    add(v.InFlows, a.InboundFlows);
    add(v.OutFlows, a.OutboundFlows);
    v.PeakInBps = std::max(v.PeakInBps, PeakBitsPerSecond(a.InboundOctets, w.Seconds));
    v.PeakOutBps = std::max(v.PeakOutBps, PeakBitsPerSecond(a.OutboundOctets, w.Seconds));
  }
}

std::vector<PeriodVolume> PeriodVolumes::TakeEnded(base::Time now) {
  std::vector<PeriodVolume> out;
  base::MutexLock lock(&mu_);
  while (!open_.empty() && open_.front().Start + period_ <= now) {
    lastTaken_ = open_.front().Start;
    taken_ = true;
    out.push_back(std::move(open_.front()));
    open_.pop_front();
  }
  return out;
}

std::vector<PeriodVolume> PeriodVolumes::Open() const {
  base::MutexLock lock(&mu_);
  return {open_.begin(), open_.end()};
}

}  // namespace torvane::recorders
