// The IPFIX collector: one UDP socket, a read task that decodes every
// datagram into one batch of flows, and shard tasks that hand the batches to
// the handler.
//
// With a plain FlowHandler there is one shard: one ring, one dispatch task,
// batches in arrival order. With a ShardedFlowHandler the read task splits
// each batch by local address (ShardOf) over K shards (`handler_shards`),
// each with its own ring and task, so the flows of one local address stay in
// order on one shard while the shards run in parallel.
//
// The read task gathers each shard's parts of all the datagrams that one
// receive call returned (up to kRecvBatch, and up to kChunkFlows flows) and
// queues them as one ring entry with the messages' ends. A plain or sharded
// handler is still called once per message; a ShardedBatchHandler takes the
// whole entry at once, so the costs it pays per call are shared by its
// flows.
//
// The read task never waits for the handler: when a shard falls behind, its
// batches are dropped and counted while the socket keeps being read. The
// read path takes no lock; the template cache belongs to the read task. An
// idle shard task sleeps on its queue (woken by the read task) or the stop
// token; it does not poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "ipfix/decoder.h"
#include "ipfix/network_matcher.h"
#include "ipfix/ringbuffer.h"
#include "ipfix/types.h"
#include "log/logger.h"
#include "netutil/cidr.h"

namespace torvane::config {
struct IPFIXConfig;
}

namespace torvane::ipfix {

inline constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

// Shards for the `handler_shards` setting: 0 is half the cores; the result
// lies in 1..kMaxHandlerShards.
size_t HandlerShardCount(int64_t setting);

struct StatsSnapshot {
  uint64_t PacketsReceived = 0;
  uint64_t FlowsDecoded = 0;
  uint64_t DecodeErrors = 0;
  int64_t TemplatesCached = 0;
  base::Time StartTime{};
  base::Time LastPacketTime{};
  double FlowsPerSecond = 0;
  double PacketsPerSecond = 0;
  int64_t RingBufferLen = 0;
  uint64_t RingBufferDropped = 0;
  // Datagrams from senders outside ipfix.allowed_exporters, dropped unread.
  uint64_t DatagramsRejected = 0;
};

// Members named as the fields, in field order; times in RFC 3339.
base::Json ToJson(const StatsSnapshot& s);

// A sender whose flow records cover more than the window the node counts
// flows in. Such records put several windows' traffic into one window and
// none into the next, which no window arithmetic mends: the exporter's
// active timeout must be at or below the window.
struct LongFlowExporter {
  std::string Exporter;       // the sender's address
  double FlowSeconds = 0;     // the longest record of the message that named it
  int64_t WindowSeconds = 0;  // the window at that time
  base::Time Since{};         // when it was named
};

class CollectorStats {
 public:
  explicit CollectorStats(base::Clock& clock);

  std::atomic<uint64_t> PacketsReceived{0};
  std::atomic<uint64_t> FlowsDecoded{0};
  std::atomic<uint64_t> DecodeErrors{0};
  std::atomic<uint64_t> DatagramsRejected{0};

  // Recomputes both rates over the time since the last computation; does
  // nothing when less than one second has passed.
  void UpdateRates() ABSL_LOCKS_EXCLUDED(mu_);
  // The counters, times and rates; the ring and template fields stay 0.
  StatsSnapshot Snapshot() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  base::Clock& clock_;
  mutable base::Mutex mu_;
  base::Time startTime_;
  base::Time lastPacketTime_ ABSL_GUARDED_BY(mu_){};
  base::SteadyTime lastRateCalc_ ABSL_GUARDED_BY(mu_);
  uint64_t flowsLastWindow_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t pktsLastWindow_ ABSL_GUARDED_BY(mu_) = 0;
  double flowsPerSecond_ ABSL_GUARDED_BY(mu_) = 0;
  double packetsPerSecond_ ABSL_GUARDED_BY(mu_) = 0;
};

class Collector {
 public:
  // Opens nothing. The clock gives StartTime and drives the rates.
  Collector(const config::IPFIXConfig& cfg, logging::Logger logger, base::Clock& clock = base::SystemClock::Instance());
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Called before Start; not synchronised with the tasks.
  void SetNetworkMatcher(std::shared_ptr<NetworkMatcher> matcher) { matcher_ = std::move(matcher); }
  // A plain handler runs on one shard; a sharded handler on ShardCount()
  // shards at once.
  void SetHandler(FlowHandler handler);
  void SetShardedHandler(ShardedFlowHandler handler);
  void SetShardedHandler(ShardedBatchHandler handler);
  // Shards in use: 1 unless a sharded handler is installed.
  size_t ShardCount() const { return active_; }

  // Publishes the settings that every message reads again (sampling rate and
  // the three fallback settings); an edit of the configuration takes effect
  // at the next datagram. `listen_addr` and `our_interfaces` are read only
  // at Start and at construction.
  void UpdateConfig(const config::IPFIXConfig& cfg);

  // Opens the socket on `listen_addr` and starts the read, dispatch and rate
  // tasks. Throws base::Error "resolve listen addr: ...", "listen UDP: ..."
  // or, for an entry of `allowed_exporters` that is neither an address nor
  // a prefix, "invalid allowed exporter ...". Warns when the socket listens
  // beyond loopback and no exporter list is set.
  void Start();
  // Ends the tasks and closes the socket; safe before Start, after a failed
  // Start and a second time. Batches still in the ring are not dispatched.
  void Stop();

  StatsSnapshot Stats() const;

  // The UDP port the socket is bound to (0 before Start).
  uint16_t LocalPort() const { return localPort_.load(std::memory_order_relaxed); }
  // Templates pushed out of the bounded template cache so far, and those
  // it refused because the room left was held by other exporters' templates
  // in use.
  uint64_t TemplatesEvicted() const { return decoder_.Templates().Evicted(); }
  uint64_t TemplatesRefused() const { return decoder_.Templates().Refused(); }

  // Whether `allowed_exporters` (read at construction) lets `source` in.
  bool ExporterAllowed(const netutil::Addr& source) const;

  // The window the node counts flows in, in seconds (0: no check). A record
  // whose flowStartMilliseconds and flowEndMilliseconds lie more than the
  // window and kFlowLengthGraceMs apart names its sender once: a warning in
  // the log and an entry of LongFlowExporters, at most kMaxLongFlowExporters
  // senders. The grace is the second by which an exporter's scan of its
  // flow cache lets a record outlast an active timeout equal to the window.
  static constexpr int64_t kFlowLengthGraceMs = 1000;
  static constexpr size_t kMaxLongFlowExporters = 64;
  void SetFlowWindow(int64_t seconds);
  std::vector<LongFlowExporter> LongFlowExporters() const ABSL_LOCKS_EXCLUDED(longFlowMu_);

  // The steps of the tasks, callable directly where no socket or task is
  // wanted. HandleDatagram belongs to the read task, DispatchOne to the
  // dispatch task: each must be called from one task at a time. A datagram
  // from a sender that is not allowed is counted in DatagramsRejected and
  // dropped; without a source it is taken as from an allowed exporter.
  // Templates belong to the source address and port they came from (an
  // unknown source is one exporter of its own). HandleDatagram queues the
  // datagram's flows at once (its own ring entry).
  void HandleDatagram(std::span<const uint8_t> datagram, const netutil::Addr& source, uint16_t port = 0);
  void HandleDatagram(std::span<const uint8_t> datagram);
  // Hands the shard's oldest waiting batch to the handler; false when none
  // waits.
  bool DispatchOne(size_t shard = 0);
  void UpdateRates() { stats_.UpdateRates(); }

 private:
  void processMessage(std::span<const uint8_t> msg, const ExporterID& exporter, const netutil::Addr* source);
  // Read task: names the sender of `flows` when one of them is longer than
  // the window (see SetFlowWindow).
  void checkFlowLengths(std::span<const Flow> flows, const netutil::Addr* source);
  void nameLongFlowExporter(const netutil::Addr& source, int64_t flowMs, int64_t windowMs);
  // Read task: one datagram into the shards' parts; flushParts queues them.
  void takeDatagram(std::span<const uint8_t> datagram, const netutil::Addr* source, uint16_t port);
  void flushParts();
  void flushPart(size_t shard);
  void setDirections(std::span<Flow> flows) const;
  bool ourInterface(uint32_t index) const;
  void readLoop(std::stop_token st);
  void dispatchLoop(std::stop_token st, size_t shard);
  void enqueue(std::vector<Flow>& batch);
  void rateLoop(std::stop_token st);
  DecoderSettings settings() const;
  DecoderHooks debugHooks() const;

  std::string listenAddr_;
  logging::Logger logger_;
  base::Clock& clock_;
  std::vector<uint32_t> ourInterfaces_;            // sorted
  std::vector<netutil::Prefix> allowedExporters_;  // empty: every sender
  std::string badExporter_;                        // the first allowed_exporters entry that did not read

  std::atomic<int64_t> flowWindowMs_{0};
  absl::flat_hash_set<std::pair<uint64_t, uint64_t>> longFlowNamed_;  // read task only: by address
  mutable base::Mutex longFlowMu_;
  std::vector<LongFlowExporter> longFlow_ ABSL_GUARDED_BY(longFlowMu_);

  std::atomic<int64_t> fallbackRecordSize_;
  std::atomic<uint32_t> fallbackTemplateID_;
  std::atomic<uint32_t> fallbackDomainID_;
  std::atomic<uint32_t> samplingRate_;

  std::shared_ptr<NetworkMatcher> matcher_;
  // The handler of a whole ring entry; a per-message handler is wrapped.
  ShardedBatchHandler handler_;

  // One ring and task per shard. `sleeping` tells the read task that the
  // shard's task waits on `cv` and must be woken after a push.
  struct Shard {
    Shard(size_t maxFlows, size_t retainFlows);
    FlowRingBuffer ring;
    std::vector<Flow> current;  // shard task: the batch being handled
    std::vector<uint32_t> currentEnds;
    std::vector<Flow> part;  // read task: the shard's parts of the messages of one receive call
    std::vector<uint32_t> partEnds;
    std::atomic<bool> sleeping{false};
    std::mutex mu;  // guards no member: only pairs with cv
    std::condition_variable_any cv;
    std::jthread task;
  };

  Decoder decoder_;
  std::vector<std::unique_ptr<Shard>> shards_;  // handler_shards of them
  size_t active_ = 1;
  CollectorStats stats_;
  std::vector<Flow> staging_;  // read task: the batch being decoded

  int fd_ = -1;
  std::atomic<uint16_t> localPort_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::jthread readTask_;
  std::jthread rateTask_;
};

}  // namespace torvane::ipfix
