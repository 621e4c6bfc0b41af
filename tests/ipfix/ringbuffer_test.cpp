// The ring of flow batches: drops the newest when full, keeps order,
// bounds the queued flows, and hands batches across threads intact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../support/ipfix_builder.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/ringbuffer.h"
#include "../support/udp_sender.h"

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

TEST(FlowRingBuffer, BurstOfLargeBatchesGivesItsCapacityBack) {
  // 64 batches of 1,000 flows fill every slot; once handled, the parked
  // vectors keep no more than the total between them.
  FlowRingBuffer ring(64, 1'000'000, 2'000);
  for (int i = 0; i < 64; ++i) {
    auto b = batchOf(1, 1000);
    ASSERT_TRUE(ring.Push(b));
  }
  std::vector<Flow> out;
  while (ring.Pop(out)) {
  }
  EXPECT_LE(ring.RetainedFlows(), 2'000u);
  // Small batches still cycle without growing it past the total, and the
  // producer gets a handled vector back with each push: no allocation.
  std::vector<Flow> b;
  for (int i = 0; i < 1000; ++i) {
    b.assign(30, Flow{});
    ASSERT_TRUE(ring.Push(b));
    ASSERT_TRUE(b.empty());
    if (i > 0) {
      ASSERT_GE(b.capacity(), 30u) << i;
    }
    ASSERT_TRUE(ring.Pop(out));
    ASSERT_EQ(out.size(), 30u);
  }
  EXPECT_LE(ring.RetainedFlows(), 2'000u);
}

Flow inboundTo(uint32_t dst, uint64_t tag) {
  Flow f;
  f.SrcIP = testing::IPv4("198.51.100.7");
  f.DstIP = dst;
  f.IngressIf = 522;  // one of our interfaces: inbound, local side = destination
  f.Packets = tag;
  return f;
}

TEST(CollectorRing, ShardsTakeAMessageSplitByLocalAddress) {
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 0;
  cfg.HandlerShards = 4;
  Collector col(cfg, logging::Logger::Nop());
  std::vector<std::vector<Flow>> seen(4);
  col.SetShardedHandler(
      [&](size_t shard, FlowBatch b) { seen.at(shard).insert(seen[shard].end(), b.begin(), b.end()); });
  ASSERT_EQ(col.ShardCount(), 4u);
  std::vector<testing::Bytes> records;
  for (uint64_t i = 0; i < 40; ++i) {
    records.push_back(testing::EncodeFallbackRecord(inboundTo(testing::IPv4("203.0.113.0") + i % 10, i + 1)));
  }
  col.HandleDatagram(testing::IPFIXMessage(1).Data(256, records).Build());
  for (size_t k = 0; k < 4; ++k) {
    while (col.DispatchOne(k)) {
    }
  }
  size_t total = 0;
  for (size_t k = 0; k < 4; ++k) {
    uint64_t last = 0;
    for (const Flow& f : seen[k]) {
      EXPECT_EQ(ShardOf(f, 4), k);
      EXPECT_GT(f.Packets, last);  // message order within the shard
      last = f.Packets;
    }
    total += seen[k].size();
  }
  EXPECT_EQ(total, 40u);
  // A plain handler goes back to one shard, in arrival order.
  col.SetHandler([](FlowBatch) {});
  EXPECT_EQ(col.ShardCount(), 1u);
}

TEST(CollectorRing, SleepingShardTasksWakeForEachDatagram) {
  config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.FallbackDomainID = 0;
  cfg.HandlerShards = 3;
  Collector col(cfg, logging::Logger::Nop());
  std::mutex mu;
  std::condition_variable cv;
  uint64_t flows = 0;
  col.SetShardedHandler([&](size_t, FlowBatch b) {
    std::lock_guard lock(mu);
    flows += b.size();
    cv.notify_all();
  });
  col.Start();
  testing::UdpSender tx;
  ASSERT_TRUE(tx.ok());
  // One datagram at a time: each waits until the previous was handled, so
  // the shard tasks have gone idle in between.
  for (uint64_t round = 1; round <= 5; ++round) {
    std::vector<testing::Bytes> records;
    for (uint32_t i = 0; i < 12; ++i)
      records.push_back(testing::EncodeFallbackRecord(inboundTo(testing::IPv4("203.0.113.0") + i, 1)));
    const testing::Bytes msg = testing::IPFIXMessage(1).Data(256, records).Build();
    ASSERT_TRUE(tx.send(msg, col.LocalPort()));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return flows == 12 * round; }));
  }
  col.Stop();
}

TEST(FlowRingBuffer, BatchesOfSeveralMessagesKeepTheirEndsAndDropAsMessages) {
  FlowRingBuffer ring(2);
  struct Case {
    std::vector<uint32_t> ends;
    size_t flows;
  };
  const std::vector<Case> cases = {{{3, 5, 9}, 9}, {{}, 4}};
  for (const Case& c : cases) {
    auto b = batchOf(c.flows, c.flows);
    auto ends = c.ends;
    ASSERT_TRUE(ring.Push(b, ends));
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(ends.empty());
  }
  // Full: a refused batch of three messages counts three drops, one without
  // ends counts one.
  auto b = batchOf(7, 3);
  std::vector<uint32_t> ends = {1, 2, 3};
  EXPECT_FALSE(ring.Push(b, ends));
  EXPECT_EQ(ring.Dropped(), 3u);
  EXPECT_FALSE(ring.Push(b));
  EXPECT_EQ(ring.Dropped(), 4u);
  for (const Case& c : cases) {
    std::vector<Flow> out;
    std::vector<uint32_t> got = {42};
    ASSERT_TRUE(ring.Pop(out, got));
    EXPECT_EQ(out.size(), c.flows);
    EXPECT_EQ(got, c.ends);
  }
  // A batch pushed without ends comes out without, whatever the slot held.
  auto one = batchOf(1, 2);
  ASSERT_TRUE(ring.Push(one));
  std::vector<Flow> out;
  std::vector<uint32_t> got = {7};
  ASSERT_TRUE(ring.Pop(out, got));
  EXPECT_TRUE(got.empty());
}

// Over a real socket: a batch handler gets each shard's parts of the
// datagrams of one receive call with the messages' ends; every message's
// part is whole and in order, and a per-message handler still gets one
// message per call.
TEST(CollectorRing, BatchHandlerGetsWholeMessagesWithTheirEnds) {
  constexpr uint64_t kDatagrams = 200;
  constexpr uint32_t kRecords = 12;
  for (const bool batchHandler : {true, false}) {
    SCOPED_TRACE(batchHandler ? "batch handler" : "per-message handler");
    config::IPFIXConfig cfg;
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.FallbackDomainID = 0;
    cfg.HandlerShards = 2;
    Collector col(cfg, logging::Logger::Nop());
    std::mutex mu;
    std::condition_variable cv;
    uint64_t flows = 0;
    bool wholeMessages = true;
    std::vector<std::vector<uint64_t>> tags(2);  // per shard, in handling order
    auto take = [&](size_t shard, FlowBatch part) {
      // Every message has kRecords flows, all tagged with its number, and
      // each shard gets a fixed share of them.
      const uint64_t tag = part.front().Packets;
      for (const Flow& f : part) wholeMessages = wholeMessages && f.Packets == tag && ShardOf(f, 2) == shard;
      tags[shard].push_back(tag);
    };
    if (batchHandler) {
      col.SetShardedHandler(ShardedBatchHandler([&](size_t shard, FlowBatch b, std::span<const uint32_t> ends) {
        std::lock_guard lock(mu);
        uint32_t begin = 0;
        const std::vector<uint32_t> all = ends.empty() ? std::vector<uint32_t>{static_cast<uint32_t>(b.size())}
                                                       : std::vector<uint32_t>(ends.begin(), ends.end());
        wholeMessages = wholeMessages && all.back() == b.size();
        for (const uint32_t end : all) {
          wholeMessages = wholeMessages && end > begin;
          take(shard, b.subspan(begin, end - begin));
          begin = end;
        }
        flows += b.size();
        cv.notify_all();
      }));
    } else {
      col.SetShardedHandler([&](size_t shard, FlowBatch b) {
        std::lock_guard lock(mu);
        take(shard, b);
        flows += b.size();
        cv.notify_all();
      });
    }
    col.Start();
    testing::UdpSender tx;
    ASSERT_TRUE(tx.ok());
    for (uint64_t m = 1; m <= kDatagrams; ++m) {
      std::vector<testing::Bytes> records;
      for (uint32_t i = 0; i < kRecords; ++i) {
        records.push_back(testing::EncodeFallbackRecord(inboundTo(testing::IPv4("203.0.113.0") + i, m)));
      }
      const testing::Bytes msg = testing::IPFIXMessage(1).Data(256, records).Build();
      ASSERT_TRUE(tx.send(msg, col.LocalPort()));
      if (m % 50 == 0) {
        // Within the socket's buffer: wait for what was sent so far.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return flows == kRecords * m; }));
      }
    }
    col.Stop();
    EXPECT_TRUE(wholeMessages);
    EXPECT_EQ(col.Stats().RingBufferDropped, 0u);
    for (const auto& t : tags) {
      ASSERT_EQ(t.size(), kDatagrams);  // both shards take part of every message
      for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], i + 1);
    }
  }
}

}  // namespace
}  // namespace torvane::ipfix
