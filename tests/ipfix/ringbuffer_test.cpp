// The ring of flow batches: drops the newest when full, keeps order,
// bounds the queued flows, and hands batches across threads intact.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../support/ipfix_builder.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/ringbuffer.h"

namespace torvane::ipfix {
namespace {

std::vector<Flow> batchOf(uint64_t tag, size_t n = 1) {
  std::vector<Flow> b(n);
  for (auto& f : b) f.Packets = tag;
  return b;
}

TEST(FlowRingBuffer, FullRingDropsTheNewestAndKeepsOrder) {
  FlowRingBuffer ring;
  ASSERT_EQ(ring.Capacity(), 4096u);
  for (uint64_t i = 0; i < 4096; ++i) {
    auto b = batchOf(i);
    ASSERT_TRUE(ring.Push(b));
    EXPECT_TRUE(b.empty());
  }
  auto extra = batchOf(9999);
  EXPECT_FALSE(ring.Push(extra));
  EXPECT_EQ(extra.size(), 1u);  // refused batch left with the caller
  EXPECT_EQ(ring.Dropped(), 1u);
  EXPECT_EQ(ring.Len(), 4096u);

  std::vector<Flow> out;
  for (uint64_t i = 0; i < 4096; ++i) {
    ASSERT_TRUE(ring.Pop(out));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].Packets, i);
  }
  EXPECT_FALSE(ring.Pop(out));
  EXPECT_EQ(ring.Len(), 0u);
  // Room again after draining.
  auto again = batchOf(1);
  EXPECT_TRUE(ring.Push(again));
}

TEST(FlowRingBuffer, BoundedByQueuedFlows) {
  FlowRingBuffer ring(16, 100);
  auto a = batchOf(1, 60);
  auto b = batchOf(2, 41);
  auto c = batchOf(3, 40);
  EXPECT_TRUE(ring.Push(a));
  EXPECT_FALSE(ring.Push(b));  // 101 flows would be queued
  EXPECT_TRUE(ring.Push(c));
  EXPECT_EQ(ring.Dropped(), 1u);
  EXPECT_EQ(ring.QueuedFlows(), 100u);
  std::vector<Flow> out;
  ASSERT_TRUE(ring.Pop(out));
  EXPECT_EQ(ring.QueuedFlows(), 40u);
  EXPECT_TRUE(ring.Push(b));
}

TEST(FlowRingBuffer, HugeBatchesGiveTheirMemoryBack) {
  FlowRingBuffer ring(4);
  auto big = batchOf(1, FlowRingBuffer::kRetainFlows * 4);
  ASSERT_TRUE(ring.Push(big));
  std::vector<Flow> out;
  ASSERT_TRUE(ring.Pop(out));
  EXPECT_EQ(out.size(), FlowRingBuffer::kRetainFlows * 4);
  auto small = batchOf(2, 3);
  ASSERT_TRUE(ring.Push(small));
  ASSERT_TRUE(ring.Pop(out));  // the big vector is released, not kept in a slot
  EXPECT_EQ(out.size(), 3u);
  FlowRingBuffer::Recycle(out);
  EXPECT_LE(out.capacity(), FlowRingBuffer::kRetainFlows);
}

// One producer and one consumer thread: every accepted batch arrives once,
// whole and in order; refused ones are exactly the dropped count.
TEST(FlowRingBuffer, ProducerAndConsumerThreads) {
  FlowRingBuffer ring(64);
  constexpr uint64_t kBatches = 200000;
  std::vector<uint64_t> accepted;
  accepted.reserve(kBatches);
  std::thread producer([&] {
    std::vector<Flow> b;
    for (uint64_t i = 0; i < kBatches; ++i) {
      b.assign(1 + i % 5, Flow{});
      for (auto& f : b) f.Packets = i;
      if (ring.Push(b)) accepted.push_back(i);
    }
  });
  std::vector<uint64_t> seen;
  std::vector<Flow> out;
  bool producerDone = false;
  while (true) {
    if (ring.Pop(out)) {
      ASSERT_FALSE(out.empty());
      const uint64_t tag = out[0].Packets;
      ASSERT_EQ(out.size(), 1 + tag % 5);
      for (const auto& f : out) ASSERT_EQ(f.Packets, tag);
      seen.push_back(tag);
      continue;
    }
    if (producerDone) break;
    if (seen.size() + ring.Dropped() == kBatches) {
      producer.join();
      producerDone = true;
    } else {
      std::this_thread::yield();
    }
  }
  if (!producerDone) producer.join();
  EXPECT_EQ(seen, accepted);
  EXPECT_EQ(seen.size() + ring.Dropped(), kBatches);
}

TEST(CollectorRing, FullRingDropsTheNewestMessage) {
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 0;
  Collector col(cfg, logging::Logger::Nop());
  std::vector<uint32_t> order;
  col.SetHandler([&](FlowBatch b) { order.push_back(b[0].SrcIP); });
  for (uint32_t i = 0; i <= 4096; ++i) {
    Flow f;
    f.SrcIP = i;
    col.HandleDatagram(testing::IPFIXMessage(1).Data(256, {testing::EncodeFallbackRecord(f)}).Build());
  }
  StatsSnapshot s = col.Stats();
  EXPECT_EQ(s.PacketsReceived, 4097u);
  EXPECT_EQ(s.FlowsDecoded, 4097u);
  EXPECT_EQ(s.RingBufferLen, 4096);
  EXPECT_EQ(s.RingBufferDropped, 1u);
  while (col.DispatchOne()) {
  }
  ASSERT_EQ(order.size(), 4096u);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(col.Stats().RingBufferLen, 0);
}

}  // namespace
}  // namespace torvane::ipfix
