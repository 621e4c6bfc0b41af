// Single-producer, single-consumer ring of flow batches between the
// collector's read task and its dispatch task.
//
// A batch may carry several messages: `ends` holds the end offset of each
// message's flows (empty: the batch is one message). The read task hands a
// shard the parts of all the datagrams of one receive call at once, so the
// shard's fixed costs per batch are shared by many flows.
//
// Batches move in and out by swapping vectors, and the consumer hands each
// handled vector back to the producer through a short list of spares, so
// the flow storage is reused: in steady state neither side allocates. The
// ring is bounded by slots (4,096 batches) and by the flows they hold, so a
// stream of datagrams with tiny records cannot queue gigabytes. A batch that
// meets a full ring is the one dropped (the newest), never a waiting one.
//
// The spares keep their capacity only up to a total (`retainFlows`) and each
// at most kRetainFlows, so a burst of large datagrams that filled every slot
// gives its memory back as the ring drains; past that total a handled batch
// frees its vector and the producer allocates one for the next batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipfix/types.h"

namespace torvane::ipfix {

class FlowRingBuffer {
 public:
  static constexpr size_t kDefaultSlots = 4096;
  static constexpr size_t kDefaultMaxFlows = 4'000'000;
  // A vector that grew past this many flows gives its memory back once it
  // has been handled, so a few huge datagrams do not pin memory in every slot.
  static constexpr size_t kRetainFlows = 1024;
  // Capacity, in flows, that the parked vectors of all slots keep at most.
  static constexpr size_t kDefaultRetainTotal = 256 * 1024;

  // `slots` is rounded up to a power of two.
  explicit FlowRingBuffer(size_t slots = kDefaultSlots, size_t maxFlows = kDefaultMaxFlows,
                          size_t retainFlows = kDefaultRetainTotal);

  // Producer side. On success the batch is queued and `batch` comes back
  // empty (holding a recycled vector); on failure `batch` is left as it was
  // and the drop is counted.
  bool Push(std::vector<Flow>& batch);
  // The same for a batch of several messages; `ends` comes back empty too.
  // A refused batch counts as ends.size() drops (at least one).
  bool Push(std::vector<Flow>& batch, std::vector<uint32_t>& ends);

  // Consumer side: moves the oldest waiting batch into `out` (whose old
  // contents are discarded); false when the ring is empty.
  bool Pop(std::vector<Flow>& out);
  // The same with the batch's message ends (empty: one message).
  bool Pop(std::vector<Flow>& out, std::vector<uint32_t>& ends);

  // Batches waiting (never more than Capacity()).
  size_t Len() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return mask_ + 1; }
  size_t QueuedFlows() const { return queuedFlows_.load(std::memory_order_relaxed); }
  size_t MaxFlows() const { return maxFlows_; }
  // Capacity, in flows, held by the spare vectors waiting for the producer.
  size_t RetainedFlows() const { return retained_.load(std::memory_order_relaxed); }

  // Empties `v`, releasing its memory when it grew past kRetainFlows.
  static void Recycle(std::vector<Flow>& v);

 private:
  struct Slot {
    std::vector<Flow> flows;
    std::vector<uint32_t> ends;
  };
  bool push(std::vector<Flow>& batch, std::vector<uint32_t>* ends);
  bool pop(std::vector<Flow>& out, std::vector<uint32_t>* ends);

  // Handled vectors on their way back to the producer (consumer writes,
  // producer reads).
  static constexpr size_t kSpares = 64;

  size_t mask_;
  size_t maxFlows_;
  size_t retainLimit_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<std::vector<Flow>[]> spares_;
  alignas(64) std::atomic<uint64_t> spareWrite_{0};
  alignas(64) std::atomic<uint64_t> spareRead_{0};
  alignas(64) std::atomic<uint64_t> writePos_{0};
  alignas(64) std::atomic<uint64_t> readPos_{0};
  alignas(64) std::atomic<uint64_t> dropped_{0};
  std::atomic<size_t> queuedFlows_{0};
  std::atomic<size_t> retained_{0};
};

}  // namespace torvane::ipfix
