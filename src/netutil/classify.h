// Traffic classes of destination ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::netutil {

// One of the ten class names below.
using TrafficClass = std::string;

inline constexpr char TrafficClassWeb[] = "Web";
inline constexpr char TrafficClassDNS[] = "DNS";
inline constexpr char TrafficClassGaming[] = "Gaming";
inline constexpr char TrafficClassStreaming[] = "Streaming";
inline constexpr char TrafficClassVoIP[] = "VoIP";
inline constexpr char TrafficClassMail[] = "Mail";
inline constexpr char TrafficClassSSH[] = "SSH";
inline constexpr char TrafficClassDatabase[] = "Database";
inline constexpr char TrafficClassVPN[] = "VPN";
inline constexpr char TrafficClassOther[] = "Other";

// The ten classes in display order.
std::vector<TrafficClass> AllTrafficClasses();

// The class of a port from the fixed port table ("Other" when it is not
// listed). The protocol is not consulted.
std::string_view ClassifyPortView(uint16_t port);
inline TrafficClass ClassifyPort(uint16_t port, uint8_t protocol = 0) { return TrafficClass(ClassifyPortView(port)); }

// Share of each class in a port distribution, in percent. Only classes that
// some port of the table maps to appear; an empty result when the total
// count is 0. Works with any map-like range of (port, count) pairs.
template <typename PortCounts>
std::map<TrafficClass, double> ClassifyDistribution(const PortCounts& counts) {
  std::map<std::string_view, uint64_t> sums;
  uint64_t total = 0;
  for (const auto& [port, count] : counts) {
    sums[ClassifyPortView(static_cast<uint16_t>(port))] += static_cast<uint64_t>(count);
    total += static_cast<uint64_t>(count);
  }
  std::map<TrafficClass, double> out;
  if (total == 0) return out;
  for (const auto& [cls, sum] : sums) {
    out.emplace(TrafficClass(cls), static_cast<double>(sum) / static_cast<double>(total) * 100.0);
  }
  return out;
}

}  // namespace torvane::netutil
