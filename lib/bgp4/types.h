// Values carried by BGP-4 messages for the two families this speaker knows:
// IPv4 unicast (AFI 1, SAFI 1) and IPv4 FlowSpec (AFI 1, SAFI 133).
//
// Addresses are 32-bit integers in host order; the codec writes them in
// network order. Path attributes are a plain record: the codec decides the
// wire layout (ascending type order, extended length where needed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bgp4 {

struct Family {
  uint16_t afi = 0;
  uint8_t safi = 0;
  friend bool operator==(const Family&, const Family&) = default;
};

inline constexpr Family kIPv4Unicast{1, 1};
inline constexpr Family kIPv4FlowSpec{1, 133};

// "ipv4-unicast", "ipv4-flowspec", or "afi-N/safi-M".
std::string FamilyName(Family f);

// Strict dotted quad: four decimal parts 0-255 without leading zeros.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);

struct Prefix {
  uint32_t addr = 0;  // host order; bits beyond len are zero once encoded
  uint8_t len = 32;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
std::string FormatPrefix(const Prefix& p);

// FlowSpec component types (RFC 8955 section 4.2.2).
enum FlowSpecType : uint8_t {
  kFlowDestPrefix = 1,
  kFlowSrcPrefix = 2,
  kFlowIPProtocol = 3,
  kFlowPort = 4,
  kFlowDestPort = 5,
  kFlowSrcPort = 6,
  kFlowICMPType = 7,
  kFlowICMPCode = 8,
  kFlowTCPFlags = 9,
  kFlowPacketLength = 10,
  kFlowDSCP = 11,
  kFlowFragment = 12,
};

// Operator bits. Numeric: AND 0x40, lt 0x04, gt 0x02, eq 0x01.
// Bitmask: AND 0x40, not 0x02, match 0x01. The end-of-list bit (0x80) and
// the value length bits (0x30) are set by the encoder.
inline constexpr uint8_t kOpAnd = 0x40;
inline constexpr uint8_t kOpEnd = 0x80;
inline constexpr uint8_t kOpLenMask = 0x30;
inline constexpr uint8_t kNumLt = 0x04, kNumGt = 0x02, kNumEq = 0x01;
inline constexpr uint8_t kBitNot = 0x02, kBitMatch = 0x01;

struct FlowSpecItem {
  uint8_t op = 0;
  uint64_t value = 0;
  friend bool operator==(const FlowSpecItem&, const FlowSpecItem&) = default;
};

struct FlowSpecComponent {
  uint8_t type = 0;
  Prefix prefix;                    // types 1 and 2
  std::vector<FlowSpecItem> items;  // every other type
  friend bool operator==(const FlowSpecComponent&, const FlowSpecComponent&) = default;
};

// Components in strictly ascending type order.
struct FlowSpecRule {
  std::vector<FlowSpecComponent> components;
  friend bool operator==(const FlowSpecRule&, const FlowSpecRule&) = default;
};

using Nlri = std::variant<Prefix, FlowSpecRule>;

enum class Origin : uint8_t { IGP = 0, EGP = 1, Incomplete = 2 };

inline constexpr uint8_t kAsSet = 1, kAsSequence = 2;
struct AsPathSegment {
  uint8_t type = kAsSequence;
  std::vector<uint32_t> asns;
  friend bool operator==(const AsPathSegment&, const AsPathSegment&) = default;
};

struct ExtendedCommunity {
  std::array<uint8_t, 8> bytes{};
  friend bool operator==(const ExtendedCommunity&, const ExtendedCommunity&) = default;

  // Traffic-rate action (type 0x80, sub-type 0x06): a 16-bit AS and an
  // IEEE 754 single-precision rate in bytes per second; 0 means discard.
  static ExtendedCommunity TrafficRate(uint16_t as, float bytesPerSecond);
  bool IsTrafficRate() const { return bytes[0] == 0x80 && bytes[1] == 0x06; }
  float Rate() const;
};

inline constexpr uint32_t Community(uint16_t high, uint16_t low) { return (uint32_t(high) << 16) | low; }
inline constexpr uint32_t kCommunityBlackhole = Community(65535, 666);

struct Attributes {
  Origin origin = Origin::IGP;
  std::vector<AsPathSegment> asPath;
  std::optional<uint32_t> nextHop;  // IPv4 unicast only; FlowSpec carries none
  std::optional<uint32_t> med;
  std::optional<uint32_t> localPref;
  bool atomicAggregate = false;
  std::vector<uint32_t> communities;
  std::vector<ExtendedCommunity> extCommunities;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

}  // namespace bgp4
