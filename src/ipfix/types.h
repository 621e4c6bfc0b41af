// The decoded flow record handed in batches from collection to detection and
// the trackers. Addresses stay integers on the hot path; text is made only
// where a flow is shown or stored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"

namespace torvane::ipfix {

// 0 = inbound (toward the own network), 1 = outbound.
enum class FlowDirection : uint8_t { Inbound = 0, Outbound = 1 };

// "inbound" for 0, "outbound" for any other value.
inline std::string_view String(FlowDirection d) { return d == FlowDirection::Inbound ? "inbound" : "outbound"; }

// Dotted-decimal text of an IPv4 address held in host byte order.
inline std::string IPv4String(uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return buf;
}

struct Flow {
  uint32_t SrcIP = 0;  // host byte order; 0 (0.0.0.0) when not exported
  uint32_t DstIP = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t Protocol = 0;
  uint8_t ToS = 0;
  uint16_t TCPFlags = 0;
  uint32_t IngressIf = 0;
  uint32_t EgressIf = 0;
  uint32_t SrcAS = 0;
  uint32_t DstAS = 0;
  uint64_t Packets = 0;    // sampling rate applied
  uint64_t Octets = 0;     // sampling rate applied
  base::Time FlowStart{};  // millisecond precision; zero when not exported
  base::Time FlowEnd{};
  FlowDirection Direction = FlowDirection::Inbound;

  std::string SrcIPStr() const { return IPv4String(SrcIP); }
  std::string DstIPStr() const { return IPv4String(DstIP); }
};

// The AS of an address: number and organisation (0 and empty when
// unknown). The name is interned by whoever answered and stays valid as
// long as that answerer lives.
struct ResolvedAS {
  uint32_t ASN = 0;
  std::string_view Name;
};

// One decoded message. The span is valid only during the handler call.
using FlowBatch = std::span<const Flow>;
using FlowHandler = std::function<void(FlowBatch)>;
// A handler run by several shard tasks at once: the shard's number and its
// part of one message (the flows whose local address falls to that shard).
using ShardedFlowHandler = std::function<void(size_t shard, FlowBatch)>;
// A sharded handler that takes the shard's parts of several messages at
// once: `messageEnds` holds the end offset in `flows` of each message's part,
// in arrival order (the last equals flows.size()).
using ShardedBatchHandler = std::function<void(size_t shard, FlowBatch flows, std::span<const uint32_t> messageEnds)>;

inline constexpr size_t kMaxHandlerShards = 8;

// The local side of a flow: an inbound flow's destination, an outbound
// flow's source.
inline uint32_t LocalIP(const Flow& f) { return f.Direction == FlowDirection::Inbound ? f.DstIP : f.SrcIP; }

// The handler shard of a flow among `shards`: by its local address, so every
// flow of one local address meets the same shard.
inline size_t ShardOf(const Flow& f, size_t shards) {
  const uint32_t h = LocalIP(f) * 0x9E3779B1u;
  return static_cast<size_t>((static_cast<uint64_t>(h) * shards) >> 32);
}

}  // namespace torvane::ipfix
