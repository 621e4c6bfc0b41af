// Service profiles, built-in service defaults, stored traffic signatures
// and the auto-profiler's observations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using ServiceType = std::string;
inline constexpr char ServiceTypeGeneric[] = "generic";
inline constexpr char ServiceTypeWeb[] = "web";
inline constexpr char ServiceTypeGame[] = "game";
inline constexpr char ServiceTypeDNS[] = "dns";
inline constexpr char ServiceTypeVoIP[] = "voip";
inline constexpr char ServiceTypeMail[] = "mail";
inline constexpr char ServiceTypeStreaming[] = "streaming";
// Every service type, one for each row of the built-in defaults.
inline constexpr std::string_view ServiceTypes[] = {ServiceTypeGeneric,  ServiceTypeWeb,  ServiceTypeGame,
                                                    ServiceTypeDNS,      ServiceTypeVoIP, ServiceTypeMail,
                                                    ServiceTypeStreaming};

// The service of one address or prefix with optional overrides of four
// detection settings. An override that is set (also to 0) is written; an
// absent one is left out.
struct ServiceProfile {
  std::string ID;
  std::string IP;
  std::string ServiceType;  // a ServiceType value
  std::optional<double> BaselineAlpha;
  std::optional<int64_t> MinBaselineSamples;
  std::optional<double> PacketRateZ;
  std::optional<uint64_t> MinPacketRate;
  std::string Description;
  std::string Source;  // "", "manual", "signature" or "ai"
  std::optional<base::Time> ExpiresAt;
  std::string SignatureName;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson() const;
  static ServiceProfile FromJson(const base::Json& j);
  friend bool operator==(const ServiceProfile&, const ServiceProfile&) = default;
};

// Built-in detection settings of one service type. The two lists are
// absent (JSON null) when the service names no protocols or ports;
// ExpectedProtocols is written as one Base64 text of its bytes.
struct ServiceDefaults {
  std::string ServiceType;  // a ServiceType value
  double BaselineAlpha = 0;
  int64_t MinBaselineSamples = 0;
  double PacketRateZ = 0;
  uint64_t MinPacketRate = 0;
  std::optional<std::vector<uint8_t>> ExpectedProtocols;
  std::optional<std::vector<uint16_t>> ExpectedPorts;
  std::string Description;

  base::Json ToJson() const;
  static ServiceDefaults FromJson(const base::Json& j);
  friend bool operator==(const ServiceDefaults&, const ServiceDefaults&) = default;
};

using ServiceDefaultsTable = std::map<ServiceType, ServiceDefaults>;

// A fresh table of the seven built-in rows on every call.
ServiceDefaultsTable BuiltInServiceDefaults();
// The table as one object with the service types as members in ascending order.
base::Json ServiceDefaultsTableJson(const ServiceDefaultsTable& table);

struct TrafficSignatureRecord {
  std::string ID;
  std::string Name;
  std::string ServiceType;
  std::string Config;  // the signature's configuration as JSON text
  std::string Source;
  double Confidence = 0;
  int64_t MatchCount = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson() const;
  static TrafficSignatureRecord FromJson(const base::Json& j);
  friend bool operator==(const TrafficSignatureRecord&, const TrafficSignatureRecord&) = default;
};

struct TrafficObservation {
  std::string IP;
  base::Time ObservedAt;
  std::string SignatureName;
  std::string ServiceType;
  double Confidence = 0;
  std::string Source;
  std::string PortSummary;  // JSON text summarising the address's ports

  base::Json ToJson() const;
  static TrafficObservation FromJson(const base::Json& j);
  friend bool operator==(const TrafficObservation&, const TrafficObservation&) = default;
};

void to_json(base::Json& j, const ServiceProfile& v);
void from_json(const base::Json& j, ServiceProfile& v);
void to_json(base::Json& j, const ServiceDefaults& v);
void from_json(const base::Json& j, ServiceDefaults& v);
void to_json(base::Json& j, const TrafficSignatureRecord& v);
void from_json(const base::Json& j, TrafficSignatureRecord& v);
void to_json(base::Json& j, const TrafficObservation& v);
void from_json(const base::Json& j, TrafficObservation& v);

}  // namespace torvane::models
