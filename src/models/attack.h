// Attacks and their vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using AttackDirection = std::string;
inline constexpr char AttackDirectionInbound[] = "inbound";
inline constexpr char AttackDirectionOutbound[] = "outbound";

using AttackStatus = std::string;
inline constexpr char AttackStatusPending[] = "pending";
inline constexpr char AttackStatusActive[] = "active";
inline constexpr char AttackStatusEnded[] = "ended";

using AttackType = std::string;
inline constexpr char AttackTypeDNSAmplification[] = "dns_amplification";
inline constexpr char AttackTypeNTPAmplification[] = "ntp_amplification";
inline constexpr char AttackTypeSSDPAmplification[] = "ssdp_amplification";
inline constexpr char AttackTypeMemcachedAmplification[] = "memcached_amplification";
inline constexpr char AttackTypeCLDAPAmplification[] = "cldap_amplification";
inline constexpr char AttackTypeChargenAmplification[] = "chargen_amplification";
inline constexpr char AttackTypeSNMPAmplification[] = "snmp_amplification";
inline constexpr char AttackTypeMDNSAmplification[] = "mdns_amplification";
inline constexpr char AttackTypeSYNFlood[] = "syn_flood";
inline constexpr char AttackTypeACKFlood[] = "ack_flood";
inline constexpr char AttackTypeRSTFlood[] = "rst_flood";
inline constexpr char AttackTypeICMPFlood[] = "icmp_flood";
inline constexpr char AttackTypeGREFlood[] = "gre_flood";
inline constexpr char AttackTypeGenericUDPFlood[] = "generic_udp_flood";
inline constexpr char AttackTypeFragmentFlood[] = "fragment_flood";
inline constexpr char AttackTypeVolumetric[] = "volumetric";
inline constexpr char AttackTypeMultiVector[] = "multi_vector";
inline constexpr char AttackTypeOutboundScan[] = "outbound_scan";
inline constexpr char AttackTypeOutboundFlood[] = "outbound_flood";
// Vector type of a scrub rule that blocks one source address.
inline constexpr char AttackTypeSourceBlock[] = "source_block";

struct AttackVector {
  AttackType VectorType;
  uint8_t Protocol = 0;
  uint16_t SourcePort = 0;
  double PacketFrac = 0;
  uint64_t PeakPPS = 0;
  uint64_t CurrentPPS = 0;
  base::Time FirstSeen;
  base::Time LastSeen;

  base::Json ToJson() const;
  static AttackVector FromJson(const base::Json& j);
  friend bool operator==(const AttackVector&, const AttackVector&) = default;
};

struct Attack {
  std::string ID;
  std::string TargetIP;
  AttackDirection Direction;
  std::string AttackType;  // an AttackType value
  AttackStatus Status;
  uint64_t PeakPPS = 0;
  uint64_t PeakBPS = 0;
  uint64_t CurrentPPS = 0;
  uint64_t CurrentBPS = 0;
  int64_t UniqueSourceIPs = 0;
  std::vector<std::string> TopSources;
  std::vector<AttackVector> Vectors;
  double ZScorePackets = 0;
  double ZScoreOctets = 0;
  double ZScoreSources = 0;
  double ZScoreComposite = 0;
  int64_t Confidence = 0;
  std::string MitigationID;
  base::Time DetectedAt;
  std::optional<base::Time> EndedAt;
  base::Time UpdatedAt;
  // The target's learned baseline as detection froze it when the attack
  // was detected (detection's baseline JSON text), empty when it had none.
  // Stored with the attack so that a restart judges the target against its
  // traffic from before the attack; not part of the JSON form.
  std::string BaselineBefore;

  // Status is "active" or "pending".
  bool IsActive() const;
  // EndedAt (or now while running) minus DetectedAt.
  base::Duration Duration(base::Time now) const;

  base::Json ToJson() const;
  static Attack FromJson(const base::Json& j);
  friend bool operator==(const Attack&, const Attack&) = default;
};

void to_json(base::Json& j, const AttackVector& v);
void from_json(const base::Json& j, AttackVector& v);
void to_json(base::Json& j, const Attack& a);
void from_json(const base::Json& j, Attack& a);

}  // namespace torvane::models
