// Builders of IPFIX (version 10) datagrams for tests, benchmarks and the
// loopback sender: template records, data records encoded from a Flow,
// the fixed 85-byte fallback record, and whole messages whose lengths are
// filled in (or deliberately overridden to build broken input).
//
//   auto msg = IPFIXMessage(524288)
//                  .Template(300, StandardTemplateFields())
//                  .Data(300, {EncodeRecord(StandardTemplateFields(), flow)})
//                  .Build();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ipfix/types.h"

namespace torvane::testing {

using Bytes = std::vector<uint8_t>;

// One template field specifier. With `enterprise` set, the element id goes
// out with the enterprise bit and is followed by the enterprise number.
struct IPFIXField {
  uint16_t id = 0;
  uint16_t length = 0;
  std::optional<uint32_t> enterprise;
};

// A typical exporter's IPv4 template: 18 fields, 69-byte records, with the
// next-hop address and the two prefix lengths that the decoder skips.
std::vector<IPFIXField> StandardTemplateFields();
size_t RecordLength(const std::vector<IPFIXField>& fields);

// Template record: id, field count, specifiers.
Bytes EncodeTemplateRecord(uint16_t templateID, const std::vector<IPFIXField>& fields);

// A data record for `fields` with the values of `flow`: each element is
// written big-endian in its announced length (cut to the low-order bytes or
// zero-padded on the left); elements the Flow has no value for are zeros.
// Times are written as Unix milliseconds.
Bytes EncodeRecord(const std::vector<IPFIXField>& fields, const ipfix::Flow& flow);

// The fixed fallback layout; `size` bytes (85 by default), the tail zeros.
Bytes EncodeFallbackRecord(const ipfix::Flow& flow, size_t size = 85);

// What softflowd sends besides its flows, laid out as RFC 7011 options
// (set 3): an options template (id kSoftflowdOptionsID, scoped by the
// observation domain, with the system start time and the sampling
// interval and space) and one data record for it. `scopeCount` overrides
// the scope field count, for broken input.
inline constexpr uint16_t kSoftflowdOptionsID = 512;
Bytes SoftflowdOptionsTemplate(uint32_t domainID, std::optional<uint16_t> scopeCount = std::nullopt);
Bytes SoftflowdOptionsData(uint32_t domainID);

// softflowd's own IPv4 flow template (id kSoftflowdTemplateID), as its
// version 1.1.0 sends it by default: times as flowStartSysUpTime (22) and
// flowEndSysUpTime (21), milliseconds since the exporter started, whose
// start it tells only in its options record.
inline constexpr uint16_t kSoftflowdTemplateID = 1024;
std::vector<IPFIXField> SoftflowdTemplateFields();
// A record of that template with the values of `flow` and the two uptimes.
Bytes SoftflowdRecord(const ipfix::Flow& flow, uint32_t startUptimeMs, uint32_t endUptimeMs);

// Host-order IPv4 from dotted text (throws on bad text).
uint32_t IPv4(std::string_view dotted);

class IPFIXMessage {
 public:
  explicit IPFIXMessage(uint32_t domainID = 0) : domain_(domainID) {}

  IPFIXMessage& ExportTime(uint32_t t) {
    exportTime_ = t;
    return *this;
  }
  IPFIXMessage& Sequence(uint32_t s) {
    sequence_ = s;
    return *this;
  }
  // A version other than 10, for broken input.
  IPFIXMessage& Version(uint16_t v) {
    version_ = v;
    return *this;
  }
  // Writes this value into the header's length instead of the real one.
  IPFIXMessage& DeclaredLength(uint16_t len) {
    declaredLength_ = len;
    return *this;
  }

  // A template set holding one template record.
  IPFIXMessage& Template(uint16_t templateID, const std::vector<IPFIXField>& fields);
  // An options template set (set 3) holding one options template record:
  // id, field count, scope field count (`scopeCount` when given, else the
  // number of scope fields), the scope specifiers, then the others.
  IPFIXMessage& OptionsTemplate(uint16_t templateID, const std::vector<IPFIXField>& scope,
                                const std::vector<IPFIXField>& fields,
                                std::optional<uint16_t> scopeCount = std::nullopt);
  // A template set holding the given record bytes as they are.
  IPFIXMessage& TemplateSet(const std::vector<Bytes>& records);
  // A data set with the records placed back to back.
  IPFIXMessage& Data(uint16_t setID, const std::vector<Bytes>& records);
  // Any set with a raw body; `declaredLength` overrides the set length.
  IPFIXMessage& Set(uint16_t setID, const Bytes& body, std::optional<uint16_t> declaredLength = std::nullopt);
  // Raw bytes appended after the sets (not a set).
  IPFIXMessage& Trailer(const Bytes& bytes);

  Bytes Build() const;

 private:
  uint32_t domain_;
  uint32_t exportTime_ = 0;
  uint32_t sequence_ = 0;
  uint16_t version_ = 10;
  std::optional<uint16_t> declaredLength_;
  Bytes body_;
};

}  // namespace torvane::testing
