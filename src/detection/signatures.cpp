#include "detection/signatures.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace torvane::detection {

namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kAny = 0;
// The least share of the address's packets a condition's protocol needs.
constexpr double kMinProtocolShare = 0.1;
constexpr double kDefaultMinConfidence = 0.5;

ServiceSignature sig(const char* name, const char* type, std::vector<PortMatch> ports, std::optional<SizeRange> size,
                     double minConfidence) {
  return ServiceSignature{name, type, std::move(ports), size, minConfidence};
}

PortMatch port(uint16_t p, uint8_t proto, double minFrac) { return PortMatch{p, 0, proto, minFrac}; }
PortMatch range(uint16_t from, uint16_t to, uint8_t proto, double minFrac) {
  return PortMatch{from, to, proto, minFrac};
}

template <typename M, typename K>
double valueOr0(const M& m, K k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// Readers for the stored config: a member of another type than its field's
// is refused, an absent or null one leaves the field as it is.
[[noreturn]] void badConfig(const std::string& what) { throw base::Error("invalid signature config: " + what); }

double readNumber(const base::Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number()) badConfig(where + key + " is not a number");
  return it->get<double>();
}

int64_t readInteger(const base::Json& obj, const char* key, int64_t max, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) badConfig(where + key + " is not an integer");
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) badConfig(where + key + " is out of range");
    return static_cast<int64_t>(u);
  }
  const auto v = it->get<int64_t>();
  if (v < 0 || v > max) badConfig(where + key + " is out of range");
  return v;
}

}  // namespace

std::vector<ServiceSignature> BuiltInSignatures() {
  using T = SizeRange;
  const char* game = models::ServiceTypeGame;
  return {
      sig("fivem", game, {port(30120, kUDP, 0.3)}, T{80, 1300}, 0.6),
      sig("minecraft-java", game, {port(25565, kTCP, 0.3)}, std::nullopt, 0.6),
      sig("minecraft-bedrock", game, {port(19132, kUDP, 0.3)}, T{40, 700}, 0.6),
      sig("source-engine", game, {range(27015, 27016, kUDP, 0.3)}, T{80, 1500}, 0.6),
      sig("rust", game, {port(28015, kUDP, 0.3)}, T{80, 1300}, 0.6),
      sig("ark-survival", game, {range(7777, 7778, kUDP, 0.3)}, T{80, 1300}, 0.6),
      sig("teamspeak", models::ServiceTypeVoIP, {port(9987, kUDP, 0.4)}, T{40, 250}, 0.7),
      sig("unreal-engine", game, {port(7777, kUDP, 0.3)}, T{80, 1300}, 0.5),
      sig("mtasa", game, {port(22003, kUDP, 0.3)}, T{40, 700}, 0.6),
      sig("samp", game, {port(7777, kUDP, 0.3)}, T{40, 500}, 0.5),
      sig("terraria", game, {port(7777, kTCP, 0.3)}, std::nullopt, 0.5),
      sig("factorio", game, {port(34197, kUDP, 0.3)}, std::nullopt, 0.7),
      sig("palworld", game, {port(8211, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("v-rising", game, {range(9876, 9877, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("valheim", game, {range(2456, 2458, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("dayz", game, {range(2302, 2303, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("squad", game, {range(7787, 7788, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("scum", game, {port(7042, kUDP, 0.3)}, std::nullopt, 0.6),
      sig("http-web", models::ServiceTypeWeb, {port(80, kTCP, 0.1), port(443, kTCP, 0.1)}, std::nullopt, 0.5),
      sig("dns", models::ServiceTypeDNS, {port(53, kAny, 0.4)}, T{30, 600}, 0.7),
      sig("sip-voip", models::ServiceTypeVoIP, {range(5060, 5061, kUDP, 0.3)}, T{150, 1600}, 0.6),
      sig("smtp-mail", models::ServiceTypeMail, {port(25, kTCP, 0.2), port(465, kTCP, 0.1), port(587, kTCP, 0.1)},
          std::nullopt, 0.5),
  };
}

std::optional<SignatureMatch> MatchSignature(const ServiceSignature& s, const TrafficFingerprint* fp) {
  if (fp == nullptr || fp->PortDist.empty()) return std::nullopt;
  int matched = 0;
  double sum = 0;
  for (const auto& pm : s.Ports) {
    double share = 0;
    if (pm.PortEnd == 0) {
      share = valueOr0(fp->PortDist, pm.Port);
    } else {
      // Walk whichever is smaller: the range or the address's ports.
      const uint32_t width = pm.PortEnd >= pm.Port ? uint32_t{pm.PortEnd} - pm.Port + 1 : 0;
      if (width <= fp->PortDist.size()) {
        for (uint32_t p = pm.Port; p <= pm.PortEnd && width > 0; ++p)
          share += valueOr0(fp->PortDist, static_cast<uint16_t>(p));
      } else {
        for (const auto& [p, v] : fp->PortDist) {
          if (p >= pm.Port && p <= pm.PortEnd) share += v;
        }
      }
    }
    if (pm.Protocol != 0 && valueOr0(fp->ProtocolDist, pm.Protocol) < kMinProtocolShare) continue;
    if (share >= pm.MinFrac) {
      ++matched;
      sum += share;
    }
  }
  if (matched == 0) return std::nullopt;
  double confidence = std::min(1.0, sum / static_cast<double>(s.Ports.size()));
  if (s.PacketSize && fp->AvgPacketSize > 0) {
    if (fp->AvgPacketSize >= s.PacketSize->Min && fp->AvgPacketSize <= s.PacketSize->Max) {
      confidence = 0.2 + 0.8 * confidence;
    } else {
      confidence = 0.7 * confidence;
    }
  }
  if (confidence < s.MinConfidence) return std::nullopt;
  return SignatureMatch{s.Name, s.ServiceType, confidence};
}

std::optional<SignatureMatch> MatchAllSignatures(const std::vector<SignaturePtr>& sigs, const TrafficFingerprint* fp) {
  std::optional<SignatureMatch> best;
  for (const auto& s : sigs) {
    auto m = MatchSignature(*s, fp);
    if (m && (!best || m->Confidence > best->Confidence)) best = std::move(m);
  }
  return best;
}

ServiceSignature signatureFromRecord(const models::TrafficSignatureRecord& record) {
  const base::Json j = base::Parse(record.Config);
  ServiceSignature s;
  s.Name = record.Name;
  s.ServiceType = record.ServiceType;
  if (j.is_null()) {
    s.MinConfidence = kDefaultMinConfidence;
    return s;
  }
  if (!j.is_object()) badConfig("not an object");
  if (auto ports = j.find("ports"); ports != j.end() && !ports->is_null()) {
    if (!ports->is_array()) badConfig("ports is not a list");
    for (size_t i = 0; i < ports->size(); ++i) {
      const auto& p = (*ports)[i];
      const std::string where = "ports[" + std::to_string(i) + "].";
      if (p.is_null()) {
        s.Ports.push_back(PortMatch{});
        continue;
      }
      if (!p.is_object()) badConfig(where + " is not an object");
      PortMatch pm;
      pm.Port = static_cast<uint16_t>(readInteger(p, "port", 65535, where));
      pm.PortEnd = static_cast<uint16_t>(readInteger(p, "port_end", 65535, where));
      pm.Protocol = static_cast<uint8_t>(readInteger(p, "protocol", 255, where));
      pm.MinFrac = readNumber(p, "min_frac", where);
      s.Ports.push_back(pm);
    }
  }
  const double sizeMin = readNumber(j, "packet_size_min", "");
  const double sizeMax = readNumber(j, "packet_size_max", "");
  if (sizeMin > 0 || sizeMax > 0) s.PacketSize = SizeRange{sizeMin, sizeMax};
  s.MinConfidence = readNumber(j, "min_confidence", "");
  if (s.MinConfidence == 0) s.MinConfidence = kDefaultMinConfidence;
  return s;
}

std::string signatureToJSON(const ServiceSignature& s) {
  base::Json j = base::Json::object();
  if (s.Ports.empty()) {
    j["ports"] = nullptr;
  } else {
    base::Json ports = base::Json::array();
    for (const auto& pm : s.Ports) {
      base::Json p = base::Json::object();
      p["port"] = pm.Port;
      if (pm.PortEnd != 0) p["port_end"] = pm.PortEnd;
      p["protocol"] = pm.Protocol;
      p["min_frac"] = base::RealOrZero(pm.MinFrac);
      ports.push_back(std::move(p));
    }
    j["ports"] = std::move(ports);
  }
  if (s.PacketSize) {
    if (s.PacketSize->Min != 0) j["packet_size_min"] = base::RealOrZero(s.PacketSize->Min);
    if (s.PacketSize->Max != 0) j["packet_size_max"] = base::RealOrZero(s.PacketSize->Max);
  }
  j["min_confidence"] = base::RealOrZero(s.MinConfidence);
  return base::Dump(j);
}

std::string PortSummaryJSON(const TrafficFingerprint& fp) {
  std::vector<std::pair<uint16_t, double>> ports;
  for (const auto& [p, v] : fp.PortDist) {
    if (v >= 0.01) ports.emplace_back(p, v);
  }
  if (ports.empty()) return "null";
  const size_t n = std::min<size_t>(ports.size(), 10);
  std::partial_sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(n), ports.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  base::Json out = base::Json::array();
  for (size_t i = 0; i < n; ++i) {
    base::Json e = base::Json::object();
    e["port"] = ports[i].first;
    e["fraction"] = base::RealOrZero(ports[i].second);
    out.push_back(std::move(e));
  }
  return base::Dump(out);
}

}  // namespace torvane::detection
