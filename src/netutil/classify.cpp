#include "netutil/classify.h"

#include <array>

namespace torvane::netutil {

namespace {

constexpr std::array<std::string_view, 10> kClasses = {
    TrafficClassWeb,  TrafficClassDNS, TrafficClassGaming,   TrafficClassStreaming, TrafficClassVoIP,
    TrafficClassMail, TrafficClassSSH, TrafficClassDatabase, TrafficClassVPN,       TrafficClassOther};
constexpr uint8_t kOther = 9;

struct PortClass {
  uint16_t port;
  uint8_t cls;
};

// The fixed port table (47 ports); the protocol plays no part.
constexpr PortClass kPortClasses[] = {
    {80, 0},    {443, 0},   {8080, 0},  {8443, 0},  // Web
    {53, 1},    {5353, 1},                          // DNS
    {27015, 2}, {27016, 2}, {27017, 2}, {3478, 2},  {3479, 2}, {7777, 2},  {7778, 2},
    {25565, 2}, {30120, 2}, {19132, 2}, {28015, 2}, {9987, 2}, {22003, 2}, {34197, 2},
    {8211, 2},  {9876, 2},  {2456, 2},  {2302, 2},  {7787, 2}, {7042, 2},             // Gaming
    {1935, 3},  {554, 3},   {8554, 3},                                                // Streaming
    {5060, 4},  {5061, 4},                                                            // VoIP
    {25, 5},    {465, 5},   {587, 5},   {993, 5},   {995, 5},  {143, 5},   {110, 5},  // Mail
    {22, 6},    {2222, 6},                                                            // SSH
    {3306, 7},  {5432, 7},  {6379, 7},                                                // Database
    {1194, 8},  {500, 8},   {4500, 8},  {51820, 8},                                   // VPN
};

// portClassMap, built once before first use and only read afterwards.
const std::array<uint8_t, 65536>& portClassMap() {
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t;
    t.fill(kOther);
    for (const auto& pc : kPortClasses) t[pc.port] = pc.cls;
    return t;
  }();
  return table;
}

[[maybe_unused]] const bool kTableBuilt = (portClassMap(), true);

}  // namespace

std::vector<TrafficClass> AllTrafficClasses() { return {kClasses.begin(), kClasses.end()}; }

std::string_view ClassifyPortView(uint16_t port) { return kClasses[portClassMap()[port]]; }

}  // namespace torvane::netutil
