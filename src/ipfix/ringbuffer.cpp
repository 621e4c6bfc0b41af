#include "ipfix/ringbuffer.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace torvane::ipfix {

FlowRingBuffer::FlowRingBuffer(size_t slots, size_t maxFlows, size_t retainFlows)
    : mask_(std::bit_ceil(slots == 0 ? size_t{1} : slots) - 1),
      maxFlows_(maxFlows),
      retainLimit_(retainFlows),
      slots_(std::make_unique<Slot[]>(mask_ + 1)),
      spares_(std::make_unique<std::vector<Flow>[]>(kSpares)) {}

bool FlowRingBuffer::Push(std::vector<Flow>& batch) { return push(batch, nullptr); }
bool FlowRingBuffer::Push(std::vector<Flow>& batch, std::vector<uint32_t>& ends) { return push(batch, &ends); }
bool FlowRingBuffer::Pop(std::vector<Flow>& out) { return pop(out, nullptr); }
bool FlowRingBuffer::Pop(std::vector<Flow>& out, std::vector<uint32_t>& ends) { return pop(out, &ends); }

bool FlowRingBuffer::push(std::vector<Flow>& batch, std::vector<uint32_t>* ends) {
  const uint64_t w = writePos_.load(std::memory_order_relaxed);
  const uint64_t r = readPos_.load(std::memory_order_acquire);
  // queuedFlows_ only shrinks behind the producer's back, so reading it
  // here can only err on the side of refusing.
  if (w - r > mask_ || batch.size() > maxFlows_ - std::min(maxFlows_, QueuedFlows())) {
    const size_t messages = ends != nullptr && !ends->empty() ? ends->size() : 1;
    dropped_.fetch_add(messages, std::memory_order_relaxed);
    return false;
  }
  Slot& s = slots_[w & mask_];
  std::vector<Flow>& slot = s.flows;
  slot.swap(batch);
  if (ends != nullptr) {
    s.ends.swap(*ends);
    ends->clear();
  } else {
    s.ends.clear();
  }
  // `batch` now holds the slot's emptied vector; a spare takes its place
  // when one waits.
  batch.clear();
  const uint64_t sr = spareRead_.load(std::memory_order_relaxed);
  if (sr < spareWrite_.load(std::memory_order_acquire)) {
    std::vector<Flow>& spare = spares_[sr % kSpares];
    retained_.fetch_sub(spare.capacity(), std::memory_order_relaxed);
    batch.swap(spare);
    std::vector<Flow>().swap(spare);
    spareRead_.store(sr + 1, std::memory_order_release);
  }
  queuedFlows_.fetch_add(slot.size(), std::memory_order_relaxed);
  writePos_.store(w + 1, std::memory_order_release);
  return true;
}

bool FlowRingBuffer::pop(std::vector<Flow>& out, std::vector<uint32_t>* ends) {
  const uint64_t r = readPos_.load(std::memory_order_relaxed);
  const uint64_t w = writePos_.load(std::memory_order_acquire);
  if (r >= w) return false;
  // The handled vector goes back to the producer as a spare: kept within
  // the total, freed beyond it.
  const size_t cap = out.capacity();
  const uint64_t sw = spareWrite_.load(std::memory_order_relaxed);
  if (cap == 0 || cap > kRetainFlows || retained_.load(std::memory_order_relaxed) + cap > retainLimit_ ||
      sw - spareRead_.load(std::memory_order_acquire) >= kSpares) {
    std::vector<Flow>().swap(out);
  } else {
    out.clear();
    retained_.fetch_add(cap, std::memory_order_relaxed);
    spares_[sw % kSpares].swap(out);
    spareWrite_.store(sw + 1, std::memory_order_release);
  }
  Slot& s = slots_[r & mask_];
  out.swap(s.flows);
  if (ends != nullptr) ends->swap(s.ends);
  queuedFlows_.fetch_sub(out.size(), std::memory_order_relaxed);
  readPos_.store(r + 1, std::memory_order_release);
  return true;
}

size_t FlowRingBuffer::Len() const {
  // Position of the writer first: the reader can only have caught up since,
  // so the difference never exceeds the capacity.
  const uint64_t w = writePos_.load(std::memory_order_acquire);
  const uint64_t r = readPos_.load(std::memory_order_acquire);
  return w > r ? static_cast<size_t>(w - r) : 0;
}

void FlowRingBuffer::Recycle(std::vector<Flow>& v) {
  if (v.capacity() > kRetainFlows) {
    std::vector<Flow>().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace torvane::ipfix
