#include "detection/prefix_watch.h"

#include <algorithm>
#include <utility>

namespace torvane::detection {

PrefixWatch::PrefixWatch(int64_t warmupWindows) : warmup_(std::max<int64_t>(warmupWindows, 1)) {}

bool PrefixWatch::Epoch::Watches(uint32_t ip) const {
  // Without own-network prefixes every address makes keys, but none is
  // known to be ours; the protected prefixes are watched in both cases.
  if (networks && networks->Count() != 0 && networks->Contains(ip)) return true;
  return protectedNets && protectedNets->Count() != 0 && protectedNets->Contains(ip);
}

void PrefixWatch::EndWindow(Table networks, Table protectedNets) {
  if (epochs_.empty() || epochs_.back().networks != networks || epochs_.back().protectedNets != protectedNets) {
    if (epochs_.size() >= kMaxChanges) epochs_.clear();
    epochs_.push_back(Epoch{std::move(networks), std::move(protectedNets), windows_});
  }
  ++windows_;
  // An epoch matters while a later one does not yet cover the whole warm-up.
  while (epochs_.size() > 1 && epochs_[1].from <= windows_ - warmup_) epochs_.pop_front();
}

bool PrefixWatch::Warmed(uint32_t ip) const {
  if (epochs_.empty() || epochs_.front().from > windows_ - warmup_) return false;
  return std::all_of(epochs_.begin(), epochs_.end(), [ip](const Epoch& e) { return e.Watches(ip); });
}

}  // namespace torvane::detection
