// Short-term traffic statistics of the edge: per flow pair, per address, per
// autonomous system and totals, over two tumbling windows (current and
// previous). Reads show the last full window over its own length; before the
// first rotation they show the current window over the whole window length.
//
// Why not the current window as it fills: a flow record reports the traffic
// of the time before it was sent, so an exporter that sends ten seconds of
// records in one burst puts them into a window at one instant. A partial
// window over its elapsed time reads that burst as up to ten times its rate,
// and any merge of a partial window with a full one reads it 0.5 to 2 times;
// a full window holds each exporter's records of one window's worth of
// traffic whatever their phase. The price is that a figure is up to one
// window old.
//
// Trade-offs:
// - Keys are integers while a window fills; text is made only for what a
//   reader asks to see (the top N, or GetAllIPStats).
// - The previous window is frozen at rotation and shared by pointer and read
//   without a lock. GetSnapshot reads each shard's current window under its
//   read lock twice: a scan that keeps only the shard's local top N, then
//   point lookups of the candidates; it copies only those, never a whole
//   table, and widens N only when a key outside every local top could still
//   make the list (exact results; see exactTop). GetAllIPStats copies each
//   shard's address table flat (three arrays) and merges outside the lock.
// - Shards: each handler shard records into its own current window under
//   its own lock; readers and the rotation merge the shards' windows, so
//   they see what one shard would have recorded. The bounds below are shared
//   out evenly over the shards.
// - Per-window tables of remote-controlled keys (pairs, addresses, ASes,
//   per-address ports) are bounded. Flows beyond a bound still count in the
//   totals and in the window's overflow bucket, so a spoofed-source flood
//   cannot grow memory without limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/json.h"
#include "ipfix/types.h"

namespace torvane::ipfix {

// The AS of every address of addrs (IPv4, host byte order, distinct) into
// out[i]; one call per batch. out is as long as addrs.
using ASNResolver = std::function<void(std::span<const uint32_t> addrs, std::span<ResolvedAS> out)>;

struct FlowPairStats {
  std::string SrcIP;
  std::string DstIP;
  uint8_t Protocol = 0;
  uint16_t DstPort = 0;
  std::string Direction;
  uint64_t Packets = 0;
  uint64_t Octets = 0;
  uint64_t FlowCount = 0;
  uint32_t SrcAS = 0;
  uint32_t DstAS = 0;
  std::string SrcASName;
  std::string DstASName;
};

struct IPStats {
  std::string IP;
  uint64_t InboundPackets = 0;
  uint64_t InboundOctets = 0;
  uint64_t OutboundPackets = 0;
  uint64_t OutboundOctets = 0;
  uint64_t InboundFlows = 0;
  uint64_t OutboundFlows = 0;
  uint32_t ASN = 0;
  std::string ASNName;
  std::map<uint16_t, uint64_t> PortDist;  // destination port -> packets
};

struct ASNStats {
  uint32_t ASN = 0;
  std::string ASNName;
  uint64_t InboundPackets = 0;
  uint64_t InboundOctets = 0;
  uint64_t OutboundPackets = 0;
  uint64_t OutboundOctets = 0;
  uint64_t FlowCount = 0;
};

struct TotalStats {
  uint64_t InboundPackets = 0;
  uint64_t InboundOctets = 0;
  uint64_t OutboundPackets = 0;
  uint64_t OutboundOctets = 0;
  uint64_t TotalFlows = 0;
};

struct TopFlowsSnapshot {
  std::vector<FlowPairStats> TopFlows;
  std::vector<IPStats> TopInbound;
  std::vector<IPStats> TopOutbound;
  std::vector<ASNStats> TopASNs;
  TotalStats Total;
  double WindowSeconds = 0;
};

// The inbound and outbound rates of a snapshot's window in Gbps (octets
// times 8, over the window's seconds, over 10^9); both 0 for a window of
// no length.
std::pair<double, double> WindowGbps(const TopFlowsSnapshot& s);

// Traffic of both windows that did not fit a bounded table.
struct OverflowStats {
  uint64_t PairFlows = 0;  // flows whose pair had no room
  uint64_t PairPackets = 0;
  uint64_t IPUpdates = 0;  // per-address updates that had no room
  uint64_t IPPackets = 0;
  uint64_t ASNUpdates = 0;
  uint64_t ASNPackets = 0;
  uint64_t PortUpdates = 0;  // per-address port entries that had no room
};

base::Json ToJson(const FlowPairStats& s);
base::Json ToJson(const IPStats& s);
base::Json ToJson(const ASNStats& s);
base::Json ToJson(const TotalStats& s);
base::Json ToJson(const TopFlowsSnapshot& s);

// One closed window's per-address counters and totals, handed to the
// window listeners when it closes: what a reader of volumes over a longer
// period adds up, since every window's traffic passes through it once.
struct WindowAddress {
  uint32_t IP = 0;  // IPv4, host byte order
  uint64_t InboundPackets = 0;
  uint64_t InboundOctets = 0;
  uint64_t OutboundPackets = 0;
  uint64_t OutboundOctets = 0;
  uint64_t InboundFlows = 0;
  uint64_t OutboundFlows = 0;
};
struct ClosedWindow {
  base::Time End;      // wall-clock time of its rotation
  double Seconds = 0;  // its length, as the reads count it
  TotalStats Total;
  std::vector<WindowAddress> Addresses;  // within FlowTrackerLimits::MaxIPs
};
using WindowListener = std::function<void(const ClosedWindow&)>;

struct FlowTrackerLimits {
  size_t MaxPairs = 200'000;
  size_t MaxIPs = 100'000;
  size_t MaxASNs = 100'000;
  size_t MaxPorts = 1'000'000;  // (address, port) entries
};

class FlowTracker {
 public:
  // Starts the rotation task (every windowSec seconds) unless startRotation
  // is false; tests then call Rotate themselves.
  explicit FlowTracker(int windowSec, base::Clock& clock = base::SystemClock::Instance(), bool startRotation = true,
                       FlowTrackerLimits limits = {}, size_t shards = 1);
  ~FlowTracker();
  FlowTracker(const FlowTracker&) = delete;
  FlowTracker& operator=(const FlowTracker&) = delete;

  // Called once, before the first batch.
  void SetASNResolver(ASNResolver resolver);

  // One batch of a handler shard (below the shard count given at
  // construction); the shards may call at once.
  void RecordFlows(FlowBatch flows, size_t shard = 0);
  TopFlowsSnapshot GetSnapshot(int topN) const;
  std::unordered_map<std::string, IPStats> GetAllIPStats() const;
  // Packets per destination port over every address of the window the reads
  // show: the sum of GetAllIPStats' PortDist without copying the address
  // table. Each shard's lock is held only while its ports are added.
  std::map<uint16_t, uint64_t> PortTotals() const;
  OverflowStats GetOverflow() const;

  // Makes the current window the previous one and starts an empty one,
  // then hands the closed window to the listeners.
  void Rotate();

  // Listeners are called with every window as it closes, on the rotating
  // thread, after the window locks are released; the record is valid for
  // the call only. A listener must be quick (it holds up the rotation) and
  // must not add or remove listeners. RemoveWindowListener returns once no
  // call of that listener runs, so its owner may then go away.
  uint64_t AddWindowListener(WindowListener listener) ABSL_LOCKS_EXCLUDED(listenersMu_);
  void RemoveWindowListener(uint64_t id) ABSL_LOCKS_EXCLUDED(listenersMu_);
  const FlowTrackerLimits& Limits() const { return limits_; }

  struct Window;  // defined in tracker.cpp

 private:
  void rotateLoop(std::stop_token stop);
  const int windowSec_;
  base::Clock& clock_;
  const FlowTrackerLimits limits_;
  FlowTrackerLimits shardLimits_;  // limits_ shared out over the shards
  ASNResolver resolver_;

  struct Shard {
    mutable base::Mutex mu;
    std::unique_ptr<Window> current;  // guarded by mu
  };
  std::vector<std::unique_ptr<Shard>> shards_;

  // The window the reads show and its length in seconds: the previous one,
  // or the shards' current ones (null) before the first rotation.
  struct Shown {
    std::shared_ptr<const Window> previous;
    double seconds = 0;
  };
  Shown shown() const;

  mutable base::Mutex mu_;
  std::shared_ptr<const Window> previous_;  // guarded by mu_; immutable once set
  base::SteadyTime windowStart_;            // guarded by mu_
  double previousSeconds_ = 0;              // guarded by mu_: the length of previous_

  base::Mutex listenersMu_;  // taken after mu_ is released, never with it
  std::vector<std::pair<uint64_t, WindowListener>> listeners_ ABSL_GUARDED_BY(listenersMu_);
  uint64_t nextListener_ ABSL_GUARDED_BY(listenersMu_) = 1;
  ClosedWindow closed_ ABSL_GUARDED_BY(listenersMu_);  // reused from rotation to rotation

  std::jthread rotation_;
};

}  // namespace torvane::ipfix
