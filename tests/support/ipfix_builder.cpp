#include "ipfix_builder.h"

#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace torvane::testing {

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// `v` big-endian in exactly `len` bytes: low-order bytes kept, zeros on the left.
void putN(Bytes& b, uint64_t v, size_t len) {
  for (size_t i = len; i > 0; --i) {
    const size_t byte = i - 1;
    b.push_back(byte < 8 ? static_cast<uint8_t>(v >> (8 * byte)) : 0);
  }
}

void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint64_t millis(base::Time t) {
  if (base::IsZero(t)) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Value of one element taken from a flow; 0 for elements without a field.
uint64_t elementValue(uint16_t id, const ipfix::Flow& f) {
  switch (id) {
    case 1:
      return f.Octets;
    case 2:
      return f.Packets;
    case 4:
      return f.Protocol;
    case 5:
      return f.ToS;
    case 6:
      return f.TCPFlags;
    case 7:
      return f.SrcPort;
    case 8:
      return f.SrcIP;
    case 10:
      return f.IngressIf;
    case 11:
      return f.DstPort;
    case 12:
      return f.DstIP;
    case 14:
      return f.EgressIf;
    case 16:
      return f.SrcAS;
    case 17:
      return f.DstAS;
    case 152:
      return millis(f.FlowStart);
    case 153:
      return millis(f.FlowEnd);
    default:
      return 0;
  }
}

// Elements whose value sits in the leading bytes when the field is longer
// than the value (addresses, ports, interfaces, times, single bytes), as
// the decoder reads "the first N bytes" of them.
size_t naturalWidth(uint16_t id) {
  switch (id) {
    case 4:
    case 5:
      return 1;
    case 7:
    case 11:
      return 2;
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
    case 17:
      return 4;
    case 152:
    case 153:
      return 8;
    default:
      return 0;  // counters and flags: right-aligned
  }
}

}  // namespace

std::vector<IPFIXField> StandardTemplateFields() {
  return {
      {8, 4},    // sourceIPv4Address
      {12, 4},   // destinationIPv4Address
      {7, 2},    // sourceTransportPort
      {11, 2},   // destinationTransportPort
      {4, 1},    // protocolIdentifier
      {6, 1},    // tcpControlBits
      {5, 1},    // ipClassOfService
      {10, 4},   // ingressInterface
      {14, 4},   // egressInterface
      {1, 8},    // octetDeltaCount
      {2, 8},    // packetDeltaCount
      {152, 8},  // flowStartMilliseconds
      {153, 8},  // flowEndMilliseconds
      {16, 4},   // bgpSourceAsNumber
      {17, 4},   // bgpDestinationAsNumber
      {15, 4},   // ipNextHopIPv4Address (not decoded)
      {9, 1},    // sourceIPv4PrefixLength (not decoded)
      {13, 1},   // destinationIPv4PrefixLength (not decoded)
  };
}

size_t RecordLength(const std::vector<IPFIXField>& fields) {
  size_t n = 0;
  for (const auto& f : fields) n += f.length;
  return n;
}

Bytes EncodeTemplateRecord(uint16_t templateID, const std::vector<IPFIXField>& fields) {
  Bytes b;
  put16(b, templateID);
  put16(b, static_cast<uint16_t>(fields.size()));
  for (const auto& f : fields) {
    put16(b, f.enterprise ? static_cast<uint16_t>(f.id | 0x8000) : f.id);
    put16(b, f.length);
    if (f.enterprise) put32(b, *f.enterprise);
  }
  return b;
}

Bytes EncodeRecord(const std::vector<IPFIXField>& fields, const ipfix::Flow& flow) {
  Bytes b;
  for (const auto& f : fields) {
    const uint64_t v = elementValue(f.id, flow);
    const size_t width = naturalWidth(f.id);
    if (width != 0 && f.length > width) {
      putN(b, v, width);
      b.insert(b.end(), f.length - width, 0);
    } else {
      putN(b, v, f.length);
    }
  }
  return b;
}

std::vector<IPFIXField> SoftflowdTemplateFields() {
  return {{8, 4},  {12, 4},  {22, 4}, {21, 4}, {1, 4}, {2, 4}, {10, 4}, {14, 4},
          {61, 1}, {136, 1}, {7, 2},  {11, 2}, {4, 1}, {6, 1}, {60, 1}, {5, 1}};
}

Bytes SoftflowdRecord(const ipfix::Flow& flow, uint32_t startUptimeMs, uint32_t endUptimeMs) {
  Bytes b;
  for (const auto& f : SoftflowdTemplateFields()) {
    if (f.id == 22) {
      put32(b, startUptimeMs);
    } else if (f.id == 21) {
      put32(b, endUptimeMs);
    } else if (f.id == 60) {
      b.push_back(4);  // ipVersion
    } else {
      putN(b, elementValue(f.id, flow), f.length);
    }
  }
  return b;
}

Bytes EncodeFallbackRecord(const ipfix::Flow& f, size_t size) {
  Bytes b;
  put32(b, f.SrcIP);
  put32(b, f.DstIP);
  b.push_back(f.ToS);
  b.push_back(f.Protocol);
  put16(b, f.SrcPort);
  put16(b, f.DstPort);
  put16(b, 0);
  put32(b, f.IngressIf);
  put32(b, 0);
  put32(b, f.SrcAS);
  put32(b, f.DstAS);
  put32(b, 0);
  b.push_back(static_cast<uint8_t>(f.TCPFlags));
  put32(b, f.EgressIf);
  putN(b, f.Octets, 8);
  putN(b, f.Packets, 8);
  put16(b, 0);
  putN(b, millis(f.FlowStart), 8);
  putN(b, millis(f.FlowEnd), 8);
  b.resize(size, 0);  // 75..84 unread; shorter sizes cut the record
  return b;
}

uint32_t IPv4(std::string_view dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &a) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + std::string(dotted));
  }
  return ntohl(a.s_addr);
}

IPFIXMessage& IPFIXMessage::Template(uint16_t templateID, const std::vector<IPFIXField>& fields) {
  return TemplateSet({EncodeTemplateRecord(templateID, fields)});
}

IPFIXMessage& IPFIXMessage::OptionsTemplate(uint16_t templateID, const std::vector<IPFIXField>& scope,
                                            const std::vector<IPFIXField>& fields, std::optional<uint16_t> scopeCount) {
  std::vector<IPFIXField> all = scope;
  all.insert(all.end(), fields.begin(), fields.end());
  // The template record's id and count, then the scope field count, then
  // the specifiers.
  const testing::Bytes rec = EncodeTemplateRecord(templateID, all);
  testing::Bytes body(rec.begin(), rec.begin() + 4);
  put16(body, scopeCount ? *scopeCount : static_cast<uint16_t>(scope.size()));
  body.insert(body.end(), rec.begin() + 4, rec.end());
  return Set(3, body);
}

IPFIXMessage& IPFIXMessage::TemplateSet(const std::vector<testing::Bytes>& records) {
  testing::Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  return Set(2, body);
}

IPFIXMessage& IPFIXMessage::Data(uint16_t setID, const std::vector<testing::Bytes>& records) {
  testing::Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  return Set(setID, body);
}

IPFIXMessage& IPFIXMessage::Set(uint16_t setID, const testing::Bytes& body, std::optional<uint16_t> declaredLength) {
  put16(body_, setID);
  put16(body_, declaredLength ? *declaredLength : static_cast<uint16_t>(body.size() + 4));
  body_.insert(body_.end(), body.begin(), body.end());
  return *this;
}

IPFIXMessage& IPFIXMessage::Trailer(const testing::Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes IPFIXMessage::Build() const {
  testing::Bytes b;
  b.reserve(16 + body_.size());
  put16(b, version_);
  put16(b, 0);
  put32(b, exportTime_);
  put32(b, sequence_);
  put32(b, domain_);
  b.insert(b.end(), body_.begin(), body_.end());
  set16(b, 2, declaredLength_ ? *declaredLength_ : static_cast<uint16_t>(b.size()));
  return b;
}

}  // namespace torvane::testing

namespace torvane::testing {

// observationDomainId (149) as the scope; systemInitTimeMilliseconds (160),
// samplingPacketInterval (305), samplingPacketSpace (306).
Bytes SoftflowdOptionsTemplate(uint32_t domainID, std::optional<uint16_t> scopeCount) {
  return IPFIXMessage(domainID)
      .OptionsTemplate(kSoftflowdOptionsID, {{149, 4}}, {{160, 8}, {305, 4}, {306, 4}}, scopeCount)
      .Build();
}

Bytes SoftflowdOptionsData(uint32_t domainID) {
  Bytes rec;
  put32(rec, domainID);
  putN(rec, 1734000000000, 8);  // started 2024-12-12, in Unix milliseconds
  put32(rec, 1);
  put32(rec, 0);
  return IPFIXMessage(domainID).Data(kSoftflowdOptionsID, {rec}).Build();
}

}  // namespace torvane::testing
