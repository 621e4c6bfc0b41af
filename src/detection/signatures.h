// Service signatures: what a service's traffic looks like (the ports that
// carry it, with their protocol and least share, and an optional range of
// the average packet size), and the smoothed traffic shape of one address
// (TrafficFingerprint) that signatures are matched against.
//
// Everything here is plain data and pure functions; the traffic classifier
// (traffic_classifier.h) holds the list and the fingerprints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/time.h"
#include "models/service_profile.h"

namespace torvane::detection {

// One port condition: a port (PortEnd 0) or the inclusive range
// Port..PortEnd must carry at least MinFrac of the address's packets; a
// non-zero Protocol must carry at least 10% of them, else the condition is
// skipped.
struct PortMatch {
  uint16_t Port = 0;
  uint16_t PortEnd = 0;
  uint8_t Protocol = 0;
  double MinFrac = 0;

  friend bool operator==(const PortMatch&, const PortMatch&) = default;
};

// Average packet size bounds in bytes, both inclusive.
struct SizeRange {
  double Min = 0;
  double Max = 0;

  friend bool operator==(const SizeRange&, const SizeRange&) = default;
};

struct ServiceSignature {
  std::string Name;
  std::string ServiceType;  // a models::ServiceType value, or a stored record's text
  std::vector<PortMatch> Ports;
  std::optional<SizeRange> PacketSize;
  double MinConfidence = 0;

  friend bool operator==(const ServiceSignature&, const ServiceSignature&) = default;
};

// Signatures are never changed once built, so lists share them.
using SignaturePtr = std::shared_ptr<const ServiceSignature>;

struct SignatureMatch {
  std::string Name;
  std::string ServiceType;
  double Confidence = 0;
};

// The smoothed traffic shape of one local address. Shares are fractions
// of each window's packets, smoothed over the windows.
struct TrafficFingerprint {
  std::string IP;
  absl::flat_hash_map<uint16_t, double> PortDist;     // local port
  absl::flat_hash_map<uint16_t, double> SrcPortDist;  // remote port (inbound windows)
  absl::flat_hash_map<uint8_t, double> ProtocolDist;
  absl::flat_hash_map<uint16_t, double> TCPFlagDist;
  double AvgPacketSize = 0;
  double AvgSrcCount = 0;
  int64_t Samples = 0;
  base::Time LastUpdated{};
};

// The 22 built-in signatures, newly built, in their fixed order.
std::vector<ServiceSignature> BuiltInSignatures();

std::optional<SignatureMatch> MatchSignature(const ServiceSignature& sig, const TrafficFingerprint* fp);
// The best match over the list; of equal confidences the earliest wins.
std::optional<SignatureMatch> MatchAllSignatures(const std::vector<SignaturePtr>& sigs, const TrafficFingerprint* fp);

// A signature from a stored record: name and type from the record, the
// rest from its config JSON. Throws base::Error when the config is not
// JSON of that shape.
ServiceSignature signatureFromRecord(const models::TrafficSignatureRecord& record);
// The signature's config JSON (the stored form).
std::string signatureToJSON(const ServiceSignature& sig);

// Up to 10 local ports with a share of at least 0.01, largest first, as
// [{"port":p,"fraction":f},...]; "null" when there is none.
std::string PortSummaryJSON(const TrafficFingerprint& fp);

}  // namespace torvane::detection
