/*
 * Converts service profiles, per-service defaults, stored signatures and traffic observations to
 * and from JSON, and builds the table of default detection settings. Absent and zero are kept
 * apart for optional settings: a profile omits an override that is not set, while the defaults
 * write null for a missing list. The table is built from literals on each call and shares no
 * state, so a caller may change its copy freely. ServiceDefaultsTableJson turns such a table into
 * one object by calling ToJson on each row.
 */
#include "models/service_profile.h"

#include "base/encoding.h"
#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

base::Json ServiceProfile::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "ip", IP);
  PutString(j, "service_type", ServiceType);
  // Presence alone decides whether an override is written, so one set to 0 still appears and is
  // not mistaken for "use the default".
  if (BaselineAlpha) PutReal(j, "baseline_alpha", *BaselineAlpha);
  if (MinBaselineSamples) j["min_baseline_samples"] = *MinBaselineSamples;
  if (PacketRateZ) PutReal(j, "packet_rate_z", *PacketRateZ);
  if (MinPacketRate) j["min_packet_rate"] = *MinPacketRate;
  PutString(j, "description", Description, true);
  PutString(j, "source", Source, true);
  PutOptTime(j, "expires_at", ExpiresAt);
  PutString(j, "signature_name", SignatureName, true);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

ServiceProfile ServiceProfile::FromJson(const base::Json& j) {
  ServiceProfile p;
  base::ReadString(j, "id", p.ID);
  base::ReadString(j, "ip", p.IP);
  base::ReadString(j, "service_type", p.ServiceType);
  // Each override is read into a local and stored only when the read succeeds. Otherwise the
  // optional stays empty, where reading straight into a number would leave no difference between a
  // missing override and 0.
  if (double d; base::ReadDouble(j, "baseline_alpha", d)) p.BaselineAlpha = d;
  if (int64_t i; base::ReadInt(j, "min_baseline_samples", i)) p.MinBaselineSamples = i;
  if (double d; base::ReadDouble(j, "packet_rate_z", d)) p.PacketRateZ = d;
  if (uint64_t u; ReadUnsigned(j, "min_packet_rate", u)) p.MinPacketRate = u;
  base::ReadString(j, "description", p.Description);
  base::ReadString(j, "source", p.Source);
  ReadOptTime(j, "expires_at", p.ExpiresAt);
  base::ReadString(j, "signature_name", p.SignatureName);
  base::ReadTime(j, "created_at", p.CreatedAt);
  base::ReadTime(j, "updated_at", p.UpdatedAt);
  return p;
}

base::Json ServiceDefaults::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "service_type", ServiceType);
  PutReal(j, "baseline_alpha", BaselineAlpha);
  PutInt(j, "min_baseline_samples", MinBaselineSamples);
  PutReal(j, "packet_rate_z", PacketRateZ);
  PutInt(j, "min_packet_rate", MinPacketRate);
  if (ExpectedProtocols) {
    // One text for all bytes: the protocols 6 and 17 become "BhE=" in standard Base64, and 6 alone
    // becomes "Bg==".
    j["expected_protocols"] = base::Base64Encode(std::span<const uint8_t>(*ExpectedProtocols));
  } else {
    j["expected_protocols"] = nullptr;
  }
  if (ExpectedPorts) {
    // Ports become a plain number array, such as [80,443]. A list that is set but empty gives [],
    // which stays distinct from the null below.
    base::Json arr = base::Json::array();
    for (uint16_t p : *ExpectedPorts) arr.push_back(p);
    j["expected_ports"] = std::move(arr);
  } else {
    j["expected_ports"] = nullptr;
  }
  PutString(j, "description", Description);
  return j;
}

ServiceDefaults ServiceDefaults::FromJson(const base::Json& j) {
  ServiceDefaults d;
  base::ReadString(j, "service_type", d.ServiceType);
  base::ReadDouble(j, "baseline_alpha", d.BaselineAlpha);
  base::ReadInt(j, "min_baseline_samples", d.MinBaselineSamples);
  base::ReadDouble(j, "packet_rate_z", d.PacketRateZ);
  ReadUnsigned(j, "min_packet_rate", d.MinPacketRate);
  if (std::string text; base::ReadString(j, "expected_protocols", text)) {
    // Text that does not decode leaves the list absent and does not fail the whole read.
    if (auto bytes = base::Base64Decode(text)) {
      d.ExpectedProtocols = std::vector<uint8_t>(bytes->begin(), bytes->end());
    }
  }
  // Null, a missing member and a value that is not an array all leave the ports absent.
  if (const base::Json* ports = Member(j, "expected_ports"); ports && ports->is_array()) {
    std::vector<uint16_t> out;
    // The list is taken whole or not at all. If the second of two elements is refused, out already
    // holds the first, but ok turns false and nothing is stored.
    bool ok = true;
    for (const auto& p : *ports) {
      // ReadUnsigned looks a value up by member name, so each bare array element is wrapped in a
      // small object first.
      base::Json wrap = base::Json::object();
      wrap["p"] = p;
      uint16_t v = 0;
      if (!ReadUnsigned(wrap, "p", v)) {
        ok = false;
        break;
      }
      out.push_back(v);
    }
    if (ok) d.ExpectedPorts = std::move(out);
  }
  base::ReadString(j, "description", d.Description);
  return d;
}

// Rows are filled by position, in the order of the fields in ServiceDefaults: type, alpha, minimum
// samples, z, minimum packet rate, protocols, ports, description. Reordering those fields would
// silently shift the numbers. A new type also belongs in the header's ServiceTypes.
ServiceDefaultsTable BuiltInServiceDefaults() {
  using Protos = std::vector<uint8_t>;
  using Ports = std::vector<uint16_t>;
  ServiceDefaultsTable t;
  // The key is copied out of d before the row is moved, since a pair builds its first member
  // before its second. emplace keeps an existing entry, so a second row for the same type would be
  // dropped.
  auto add = [&t](ServiceDefaults d) { t.emplace(d.ServiceType, std::move(d)); };
  add({ServiceTypeGeneric, 0.05, 60, 4.0, 1000, std::nullopt, std::nullopt,
       "Generic service with balanced detection parameters"});
  add({ServiceTypeWeb, 0.05, 60, 3.5, 500, Protos{6}, Ports{80, 443},
       "Web server (HTTP/HTTPS) - lower z-threshold for HTTP floods"});
  add({ServiceTypeGame, 0.1, 30, 5.0, 5000, Protos{17}, Ports{25565, 27015},
       "Game server - higher alpha adapts faster, higher z-threshold tolerates spikes"});
  // Combines the lowest z of the table, 3.0, with its highest minimum packet rate, 10000.
  add({ServiceTypeDNS, 0.03, 120, 3.0, 10000, Protos{17}, Ports{53},
       "DNS server - low z-threshold catches amplification attacks quickly"});
  add({ServiceTypeVoIP, 0.08, 30, 4.5, 2000, Protos{17}, Ports{5060},
       "VoIP server (SIP/RTP) - tolerant of bursty voice traffic"});
  add({ServiceTypeMail, 0.03, 120, 3.5, 500, Protos{6}, Ports{25, 465, 587},
       "Mail server (SMTP/SMTPS) - slow learning, moderate threshold"});
  // Shares alpha, samples and z with the generic row but has a minimum packet rate of 3000 instead
  // of 1000. It names protocols without ports, so only its ports are written as null.
  add({ServiceTypeStreaming, 0.05, 60, 4.0, 3000, Protos{6, 17}, std::nullopt,
       "Streaming server - balanced parameters for sustained high throughput"});
  return t;
}

base::Json ServiceDefaultsTableJson(const ServiceDefaultsTable& table) {
  // Starting from an object makes an empty table come out as {} and not as null.
  base::Json j = base::Json::object();
  for (const auto& [type, d] : table) j[type] = d.ToJson();
  return j;
}

base::Json TrafficSignatureRecord::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "name", Name);
  PutString(j, "service_type", ServiceType);
  // The configuration is already JSON text and goes out as a string, not as a nested object, so a
  // reader has to parse it a second time.
  PutString(j, "config", Config);
  PutString(j, "source", Source);
  PutReal(j, "confidence", Confidence);
  PutInt(j, "match_count", MatchCount);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

// Neither the service type nor the configuration text is checked here; both are stored as read.
TrafficSignatureRecord TrafficSignatureRecord::FromJson(const base::Json& j) {
  TrafficSignatureRecord r;
  base::ReadString(j, "id", r.ID);
  base::ReadString(j, "name", r.Name);
  base::ReadString(j, "service_type", r.ServiceType);
  base::ReadString(j, "config", r.Config);
  base::ReadString(j, "source", r.Source);
  base::ReadDouble(j, "confidence", r.Confidence);
  base::ReadInt(j, "match_count", r.MatchCount);
  base::ReadTime(j, "created_at", r.CreatedAt);
  base::ReadTime(j, "updated_at", r.UpdatedAt);
  return r;
}

// An observation has no id and a single time, when it was observed. The port summary is JSON text
// inside a string, like a signature's configuration.
base::Json TrafficObservation::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "ip", IP);
  PutTime(j, "observed_at", ObservedAt);
  PutString(j, "signature_name", SignatureName);
  PutString(j, "service_type", ServiceType);
  PutReal(j, "confidence", Confidence);
  PutString(j, "source", Source);
  PutString(j, "port_summary", PortSummary);
  return j;
}

TrafficObservation TrafficObservation::FromJson(const base::Json& j) {
  TrafficObservation o;
  base::ReadString(j, "ip", o.IP);
  base::ReadTime(j, "observed_at", o.ObservedAt);
  base::ReadString(j, "signature_name", o.SignatureName);
  base::ReadString(j, "service_type", o.ServiceType);
  base::ReadDouble(j, "confidence", o.Confidence);
  base::ReadString(j, "source", o.Source);
  base::ReadString(j, "port_summary", o.PortSummary);
  return o;
}

void to_json(base::Json& j, const ServiceProfile& v) { j = v.ToJson(); }
void from_json(const base::Json& j, ServiceProfile& v) { v = ServiceProfile::FromJson(j); }
void to_json(base::Json& j, const ServiceDefaults& v) { j = v.ToJson(); }
void from_json(const base::Json& j, ServiceDefaults& v) { v = ServiceDefaults::FromJson(j); }
void to_json(base::Json& j, const TrafficSignatureRecord& v) { j = v.ToJson(); }
void from_json(const base::Json& j, TrafficSignatureRecord& v) { v = TrafficSignatureRecord::FromJson(j); }
void to_json(base::Json& j, const TrafficObservation& v) { j = v.ToJson(); }
void from_json(const base::Json& j, TrafficObservation& v) { v = TrafficObservation::FromJson(j); }

}  // namespace torvane::models
