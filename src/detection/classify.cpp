#include "detection/classify.h"

namespace torvane::detection {

namespace {

template <typename Map, typename K>
uint64_t countAt(const Map& m, K k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

double frac(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

models::AttackVector makeVector(const char* type, uint8_t protocol, uint16_t sourcePort, double packetFrac,
                                uint64_t packets, base::Time now) {
  models::AttackVector v;
  v.VectorType = type;
  v.Protocol = protocol;
  v.SourcePort = sourcePort;
  v.PacketFrac = packetFrac;
  v.PeakPPS = packets;
  v.CurrentPPS = packets;
  v.FirstSeen = now;
  v.LastSeen = now;
  return v;
}

}  // namespace

const std::vector<AmpPortVector>& ampPortVectorMap() {
  static const std::vector<AmpPortVector> table = {
      {53, models::AttackTypeDNSAmplification},    {123, models::AttackTypeNTPAmplification},
      {1900, models::AttackTypeSSDPAmplification}, {11211, models::AttackTypeMemcachedAmplification},
      {389, models::AttackTypeCLDAPAmplification}, {19, models::AttackTypeChargenAmplification},
      {161, models::AttackTypeSNMPAmplification},  {5353, models::AttackTypeMDNSAmplification},
  };
  return table;
}

std::string TypeOfVectors(const std::vector<models::AttackVector>& vectors) {
  if (vectors.empty()) return models::AttackTypeVolumetric;
  if (vectors.size() == 1) return vectors.front().VectorType;
  return models::AttackTypeMultiVector;
}

std::string ClassifyAttack(const TrafficSnapshot& snapshot, const AnomalyScores&) {
  if (static_cast<uint8_t>(snapshot.Key.Direction) == 1) return classifyOutbound(snapshot);
  return classifyInbound(snapshot, base::Time{});
}

std::string classifyOutbound(const TrafficSnapshot& s) {
  if (s.UniqueCounterpartIPs > 100 && s.AvgPacketSize < 200) return models::AttackTypeOutboundScan;
  return models::AttackTypeOutboundFlood;
}

std::string classifyInbound(const TrafficSnapshot& s, base::Time now) {
  return TypeOfVectors(classifyInboundVectors(s, now));
}

std::vector<models::AttackVector> classifyInboundVectors(const TrafficSnapshot& s, base::Time now) {
  std::vector<models::AttackVector> out;
  const uint64_t total = s.TotalPackets;
  if (total == 0) return out;
  const uint64_t tcp = countAt(s.ProtocolDistribution, uint8_t{6});
  const uint64_t udp = countAt(s.ProtocolDistribution, uint8_t{17});
  const uint64_t icmp = countAt(s.ProtocolDistribution, uint8_t{1});
  const uint64_t gre = countAt(s.ProtocolDistribution, uint8_t{47});

  if (tcp > 0 && frac(tcp, total) > 0.3) {
    const double tcpShare = frac(tcp, total);
    auto flagVector = [&](uint16_t flag, const char* type, double limit, bool sizeBound) {
      const uint64_t n = countAt(s.TCPFlagDistribution, flag);
      const double share = frac(n, tcp);
      if (share > limit && (!sizeBound || s.AvgPacketSize < 100)) {
        // total x (tcp/total) x (n/tcp) is n itself; taking n avoids a
        // rounding step that could cut it to n-1.
        out.push_back(makeVector(type, 6, 0, share * tcpShare, n, now));
      }
    };
    flagVector(0x02, models::AttackTypeSYNFlood, 0.6, true);
    flagVector(0x10, models::AttackTypeACKFlood, 0.7, false);
    flagVector(0x04, models::AttackTypeRSTFlood, 0.7, false);
  }

  if (frac(udp, total) > 0.3) {
    // Reflected traffic is judged by its source port; a table without any
    // source-port entries (never filled) falls back to the port table.
    const PortTable& ports = s.SrcPortDistribution.empty() ? s.PortDistribution : s.SrcPortDistribution;
    uint64_t accounted = 0;
    for (const AmpPortVector& row : ampPortVectorMap()) {
      const uint64_t d = countAt(ports, row.port);
      if (d > 0 && frac(d, total) > 0.1) {
        out.push_back(makeVector(row.type, 17, row.port, frac(d, total), d, now));
        accounted += d;
      }
    }
    const uint64_t remaining = accounted >= udp ? 0 : udp - accounted;
    if (remaining > 0 && frac(remaining, total) > 0.3) {
      out.push_back(makeVector(models::AttackTypeGenericUDPFlood, 17, 0, frac(remaining, total), remaining, now));
    }
  }

  if (frac(icmp, total) > 0.2) {
    out.push_back(makeVector(models::AttackTypeICMPFlood, 1, 0, frac(icmp, total), icmp, now));
  }
  if (frac(gre, total) > 0.2) {
    out.push_back(makeVector(models::AttackTypeGREFlood, 47, 0, frac(gre, total), gre, now));
  }
  if (out.empty()) out.push_back(makeVector(models::AttackTypeVolumetric, 0, 0, 1.0, total, now));
  return out;
}

}  // namespace torvane::detection
