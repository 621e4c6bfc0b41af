#include "gossip/broadcast_queue.h"

#include <algorithm>
#include <cmath>

namespace gossip {

BroadcastQueue::BroadcastQueue(int retransmitMult, std::function<int()> numNodes, size_t maxQueued)
    : retransmitMult_(retransmitMult), numNodes_(std::move(numNodes)), maxQueued_(maxQueued) {}

int BroadcastQueue::RetransmitLimit() const {
  int n = numNodes_ ? std::max(1, numNodes_()) : 1;
  int scale = static_cast<int>(std::ceil(std::log10(static_cast<double>(n) + 1.0)));
  return std::max(1, retransmitMult_ * scale);
}

void BroadcastQueue::Queue(std::shared_ptr<Broadcast> b) {
  std::vector<std::shared_ptr<Broadcast>> finished;
  {
    base::MutexLock lk(&mu_);
    if (!b->Name().empty()) {
      auto it = std::remove_if(items_.begin(), items_.end(), [&](const Item& i) {
        if (i.b->Name() != b->Name()) return false;
        finished.push_back(i.b);
        return true;
      });
      items_.erase(it, items_.end());
    }
    items_.push_back(Item{std::move(b), 0, nextId_++});
    if (items_.size() > maxQueued_) {
      // Drop the most transmitted, then oldest.
      auto worst = std::max_element(items_.begin(), items_.end(), [](const Item& a, const Item& c) {
        if (a.transmits != c.transmits) return a.transmits < c.transmits;
        return a.id > c.id;
      });
      finished.push_back(worst->b);
      items_.erase(worst);
    }
  }
  for (auto& f : finished) f->Finished();
}

std::vector<std::string> BroadcastQueue::Get(size_t overhead, size_t limit) {
  std::vector<std::string> out;
  std::vector<std::shared_ptr<Broadcast>> finished;
  {
    base::MutexLock lk(&mu_);
    if (items_.empty()) return out;
    int maxTransmits = RetransmitLimit();
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      if (a.transmits != b.transmits) return a.transmits < b.transmits;
      if (a.b->Message().size() != b.b->Message().size()) return a.b->Message().size() > b.b->Message().size();
      return a.id > b.id;
    });
    size_t used = 0;
    for (auto& item : items_) {
      size_t need = overhead + item.b->Message().size();
      if (used + need > limit) continue;
      used += need;
      out.push_back(item.b->Message());
      ++item.transmits;
    }
    auto it = std::remove_if(items_.begin(), items_.end(), [&](const Item& i) {
      if (i.transmits < maxTransmits) return false;
      finished.push_back(i.b);
      return true;
    });
    items_.erase(it, items_.end());
  }
  for (auto& f : finished) f->Finished();
  return out;
}

size_t BroadcastQueue::NumQueued() const {
  base::MutexLock lk(&mu_);
  return items_.size();
}

void BroadcastQueue::Reset() {
  std::vector<Item> items;
  {
    base::MutexLock lk(&mu_);
    items.swap(items_);
  }
  for (auto& i : items) i.b->Finished();
}

}  // namespace gossip
