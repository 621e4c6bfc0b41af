// Small builders of flows and snapshots for the detection tests.
#pragma once

#include <cstdint>
#include <vector>

#include "detection/aggregator.h"
#include "ipfix/types.h"

namespace torvane::detection::test {

// a.b.c.d in host order.
constexpr uint32_t IP(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

inline ipfix::Flow Inbound(uint32_t src, uint32_t dst, uint64_t packets, uint64_t octets, uint8_t proto = 17,
                           uint16_t srcPort = 40000, uint16_t dstPort = 80, uint16_t flags = 0) {
  ipfix::Flow f;
  f.SrcIP = src;
  f.DstIP = dst;
  f.Packets = packets;
  f.Octets = octets;
  f.Protocol = proto;
  f.SrcPort = srcPort;
  f.DstPort = dstPort;
  f.TCPFlags = flags;
  f.Direction = ipfix::FlowDirection::Inbound;
  return f;
}

inline ipfix::Flow Outbound(uint32_t src, uint32_t dst, uint64_t packets, uint64_t octets, uint8_t proto = 17,
                            uint16_t srcPort = 40000, uint16_t dstPort = 80) {
  ipfix::Flow f = Inbound(src, dst, packets, octets, proto, srcPort, dstPort);
  f.Direction = ipfix::FlowDirection::Outbound;
  return f;
}

}  // namespace torvane::detection::test
