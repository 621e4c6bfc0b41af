// The key of everything detection keeps per address: one local address of
// the own network and one traffic direction.
//
// The address is text because keys leave the unit (rules, stored and
// imported baselines, attacks). Inside one window the hot path works on
// PackedKey (integer address and direction) and makes the text once per key
// at the window's end.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ipfix/types.h"

namespace torvane::detection {

struct TrafficKey {
  std::string IP;
  ipfix::FlowDirection Direction = ipfix::FlowDirection::Inbound;

  friend bool operator==(const TrafficKey&, const TrafficKey&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const TrafficKey& k) {
    return H::combine(std::move(h), k.IP, static_cast<uint8_t>(k.Direction));
  }
};

// "inbound" for direction 0, "outbound" otherwise.
inline const char* DirectionText(ipfix::FlowDirection d) {
  return d == ipfix::FlowDirection::Inbound ? "inbound" : "outbound";
}

// Integer form of a key: address in the upper 32 bits, direction byte below.
using PackedKey = uint64_t;

inline PackedKey PackKey(uint32_t ip, ipfix::FlowDirection d) {
  return (static_cast<uint64_t>(ip) << 8) | static_cast<uint8_t>(d);
}
inline uint32_t PackedIP(PackedKey k) { return static_cast<uint32_t>(k >> 8); }
inline ipfix::FlowDirection PackedDirection(PackedKey k) { return static_cast<ipfix::FlowDirection>(k & 0xff); }
inline TrafficKey UnpackKey(PackedKey k) { return TrafficKey{ipfix::IPv4String(PackedIP(k)), PackedDirection(k)}; }

// The local address and the counterpart of a flow: an outbound flow's local
// side is its source, an inbound flow's its destination.
inline uint32_t LocalAddress(const ipfix::Flow& f) {
  return f.Direction == ipfix::FlowDirection::Inbound ? f.DstIP : f.SrcIP;
}
inline uint32_t CounterpartAddress(const ipfix::Flow& f) {
  return f.Direction == ipfix::FlowDirection::Inbound ? f.SrcIP : f.DstIP;
}

}  // namespace torvane::detection
