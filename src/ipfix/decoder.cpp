/*
 * Turns IPFIX messages into flows in two stages. Template sets are parsed and compiled into plans,
 * lists of byte offsets and the flow members they fill, and the template cache keeps them by
 * exporter, domain and template ID. Data sets look up their plan and run it over the records, so a
 * template has to be stored before the data that uses it. The cache is bounded per exporter and in
 * all, and makes room through per-exporter lists and a ranking of exporters that must be updated
 * together. The export time of the message being decoded is kept in the decoder, since relative
 * record times are resolved against it.
 */
#include "ipfix/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "config/config.h"
#include "ipfix/fallback.h"
#include "ipfix/wire.h"

namespace torvane::ipfix {

namespace {

// Information element numbers read from data records.
enum : uint16_t {
  kOctetDeltaCount = 1,
  kPacketDeltaCount = 2,
  kProtocolIdentifier = 4,
  kIPClassOfService = 5,
  kTCPControlBits = 6,
  kSourceTransportPort = 7,
  kSourceIPv4Address = 8,
  kIngressInterface = 10,
  kDestinationTransportPort = 11,
  kDestinationIPv4Address = 12,
  kEgressInterface = 14,
  kBGPSourceAsNumber = 16,
  kBGPDestinationAsNumber = 17,
  kFlowEndSysUpTime = 21,
  kFlowStartSysUpTime = 22,
  kFlowStartSeconds = 150,
  kFlowEndSeconds = 151,
  kFlowStartMilliseconds = 152,
  kFlowEndMilliseconds = 153,
  kFlowStartMicroseconds = 154,
  kFlowEndMicroseconds = 155,
  kFlowStartNanoseconds = 156,
  kFlowEndNanoseconds = 157,
  kFlowStartDeltaMicroseconds = 158,
  kFlowEndDeltaMicroseconds = 159,
  kSystemInitTimeMilliseconds = 160,
};

// Set in a field specifier's element number when a four-byte enterprise number follows, which
// makes that specifier 8 bytes long instead of 4.
constexpr uint16_t kEnterpriseBit = 0x8000;
// The largest millisecond count whose nanoseconds still fit a signed 64-bit integer:
// 9'223'372'036'854.
constexpr uint64_t kMaxMillis = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);

// The time forms other than Unix milliseconds. Few exporters send them,
// and they are read in a pass of their own, so that the common record
// loop stays as small as it was.
bool isOtherTime(FieldTarget t) {
  // The list has to match the cases of applyTime. A time target missing here would go to apply,
  // whose default case drops it silently.
  switch (t) {
    case FieldTarget::FlowStartSeconds:
    case FieldTarget::FlowEndSeconds:
    case FieldTarget::FlowStartMicros:
    case FieldTarget::FlowEndMicros:
    case FieldTarget::FlowStartNanos:
    case FieldTarget::FlowEndNanos:
    case FieldTarget::FlowStartUptime:
    case FieldTarget::FlowEndUptime:
    case FieldTarget::SystemInit:
    case FieldTarget::FlowStartDelta:
    case FieldTarget::FlowEndDelta:
      return true;
    default:
      return false;
  }
}

// Every target but the other time forms (applyTime). Forced inline: called
// once per field of every record, and the switch folds into the loop of the
// plan; a call per field doubles the cost.
[[gnu::always_inline]] inline void apply(Flow& f, FieldTarget target, const uint8_t* q) {
  // Nothing checks bounds here. fieldTargetFor accepted the field only when its length covers the
  // load, and the caller has checked that the record lies within its set.
  switch (target) {
    case FieldTarget::Octets32:
      f.Octets = wire::Load32(q);
      break;
    case FieldTarget::Octets64:
      f.Octets = wire::Load64(q);
      break;
    case FieldTarget::Packets32:
      f.Packets = wire::Load32(q);
      break;
    case FieldTarget::Packets64:
      f.Packets = wire::Load64(q);
      break;
    case FieldTarget::Protocol:
      f.Protocol = q[0];
      break;
    case FieldTarget::ToS:
      f.ToS = q[0];
      break;
    case FieldTarget::TCPFlags8:
      f.TCPFlags = q[0];
      break;
    case FieldTarget::TCPFlags16:
      f.TCPFlags = wire::Load16(q);
      break;
    case FieldTarget::SrcPort:
      f.SrcPort = wire::Load16(q);
      break;
    case FieldTarget::SrcIP:
      f.SrcIP = wire::Load32(q);
      break;
    case FieldTarget::IngressIf:
      f.IngressIf = wire::Load32(q);
      break;
    case FieldTarget::DstPort:
      f.DstPort = wire::Load16(q);
      break;
    case FieldTarget::DstIP:
      f.DstIP = wire::Load32(q);
      break;
    case FieldTarget::EgressIf:
      f.EgressIf = wire::Load32(q);
      break;
    case FieldTarget::SrcAS:
      f.SrcAS = wire::Load32(q);
      break;
    case FieldTarget::DstAS:
      f.DstAS = wire::Load32(q);
      break;
    case FieldTarget::FlowStart:
      f.FlowStart = MillisToTime(wire::Load64(q));
      break;
    case FieldTarget::FlowEnd:
      f.FlowEnd = MillisToTime(wire::Load64(q));
      break;
    default:  // the other time forms: applyTime
      break;
  }
}

// One of the other time forms: absolute ones into the flow, relative ones
// into the record's scratch, resolved once the record is read
// (ResolveRecordTimes).
void applyTime(Flow& f, RecordTimes& t, FieldTarget target, const uint8_t* q) {
  switch (target) {
    case FieldTarget::FlowStartSeconds:
      // Widened to 64 bits before the multiplication, as a present-day count of seconds times 1000
      // does not fit 32 bits.
      f.FlowStart = MillisToTime(uint64_t{wire::Load32(q)} * 1000);
      break;
    case FieldTarget::FlowEndSeconds:
      f.FlowEnd = MillisToTime(uint64_t{wire::Load32(q)} * 1000);
      break;
    case FieldTarget::FlowStartMicros:
      f.FlowStart = NTPToTime(wire::Load64(q), true);
      break;
    case FieldTarget::FlowEndMicros:
      f.FlowEnd = NTPToTime(wire::Load64(q), true);
      break;
    case FieldTarget::FlowStartNanos:
      f.FlowStart = NTPToTime(wire::Load64(q), false);
      break;
    case FieldTarget::FlowEndNanos:
      f.FlowEnd = NTPToTime(wire::Load64(q), false);
      break;

    // Kept in the scratch because the value means nothing alone: the system's start time may stand
    // in a later field of the same record.
    case FieldTarget::FlowStartUptime:
      t.startUptime = wire::Load32(q);
      t.has |= RecordTimes::kStartUptime;
      break;
    case FieldTarget::FlowEndUptime:
      t.endUptime = wire::Load32(q);
      t.has |= RecordTimes::kEndUptime;
      break;
    case FieldTarget::SystemInit:
      t.initMs = wire::Load64(q);
      // A start time of zero counts as absent, so the uptimes fall back to the export time in
      // ResolveRecordTimes.
      if (t.initMs != 0) t.has |= RecordTimes::kInit;
      break;
    case FieldTarget::FlowStartDelta:
      t.startDelta = wire::Load32(q);
      t.has |= RecordTimes::kStartDelta;
      break;
    case FieldTarget::FlowEndDelta:
      t.endDelta = wire::Load32(q);
      t.has |= RecordTimes::kEndDelta;
      break;
    default:
      break;
  }
}

// For callers whose fields are not split by time form: variable-length records and single fields.
void applyAny(Flow& f, RecordTimes& t, FieldTarget target, const uint8_t* q) {
  if (isOtherTime(target)) {
    applyTime(f, t, target, q);
  } else {
    apply(f, target, q);
  }
}

// One record of a fixed-length template, inlined into the record loop of a
// data set like apply into it. A file-local function: a member of external
// linkage may be replaced at link time in position-independent code, so GCC
// does not inline it.
// kTimes: the plan has other time forms (TimeOps); chosen once a data set,
// so that the common loop tests nothing more a record.
template <bool kTimes>
[[gnu::always_inline]] inline void decodeFixedRecord(const DecodePlan& plan, const uint8_t* record, Flow& flow,
                                                     uint32_t exportSeconds) {
  // Ops run in template order, so of two fields with the same target the later one stands. The
  // other time forms come after all of them and therefore replace a start or end given in Unix
  // milliseconds.
  for (const FieldOp& op : plan.Ops()) apply(flow, op.Target, record + op.Offset);
  if constexpr (kTimes) {
    // Fresh for each record, so that an uptime or delta of one record cannot leak into the next.
    RecordTimes t;
    for (const FieldOp& op : plan.TimeOps()) applyTime(flow, t, op.Target, record + op.Offset);
    if (t.has != 0) ResolveRecordTimes(flow, t, exportSeconds);
  }
}

// A result at or before 1970 becomes the empty time, the same value that MillisToTime and
// NTPToTime give for zero.
base::Time nanosToTime(int64_t ns) { return ns <= 0 ? base::Time{} : base::Time{std::chrono::nanoseconds{ns}}; }

}  // namespace

// Zero stays the empty time. Values above kMaxMillis are clamped to it, since the multiplication
// into nanoseconds would overflow a signed 64-bit integer.
base::Time MillisToTime(uint64_t ms) {
  if (ms == 0) return base::Time{};
  if (ms > kMaxMillis) ms = kMaxMillis;
  return base::Time{std::chrono::nanoseconds{static_cast<int64_t>(ms) * 1'000'000}};
}

// Reads a 64-bit NTP timestamp: seconds since 1900 in the upper half, a binary fraction of a
// second in the lower. A fraction of 0x80000000 gives 500'000'000 ns. Both the fraction's product
// and the final sum stay within 64 bits for every input.
base::Time NTPToTime(uint64_t ntp, bool micro) {
  if (ntp == 0) return base::Time{};
  constexpr int64_t kNTPToUnix = 2'208'988'800;  // seconds from 1900 to 1970
  int64_t seconds = static_cast<int64_t>(ntp >> 32);
  uint64_t fraction = ntp & 0xFFFFFFFFu;
  // The low 11 bits are worth less than half a microsecond together and carry no meaning in the
  // microsecond form, so they are cleared.
  if (micro) fraction &= ~uint64_t{0x7FF};
  // The 32-bit seconds wrap in 2036, so a count below the 1970 mark is taken to lie after the
  // wrap. 2'208'988'801 gives Unix second 1, while 0 with a nonzero fraction gives 2'085'978'496.
  seconds = seconds >= kNTPToUnix ? seconds - kNTPToUnix : seconds + (int64_t{1} << 32) - kNTPToUnix;
  const int64_t nanos = static_cast<int64_t>((fraction * 1'000'000'000) >> 32);
  return base::Time{std::chrono::nanoseconds{seconds * 1'000'000'000 + nanos}};
}

// Resolves the relative times of one record and overwrites what absolute fields set before.
// Uptimes come first and deltas second, so a delta wins when a record has both. An export time of
// 0 means none is known, and then only uptimes with a system start time can be resolved.
void ResolveRecordTimes(Flow& flow, const RecordTimes& t, uint32_t exportSeconds) {
  constexpr int64_t kMs = 1'000'000;  // nanoseconds
  const int64_t exportNs = int64_t{exportSeconds} * 1'000'000'000;
  const bool startUp = (t.has & RecordTimes::kStartUptime) != 0;
  const bool endUp = (t.has & RecordTimes::kEndUptime) != 0;
  // Half the range leaves ample space for an uptime plus one wrap, about 8.6 billion ms at most,
  // before the nanoseconds overflow. A larger start time is treated as if it were absent.
  if ((t.has & RecordTimes::kInit) != 0 && t.initMs <= kMaxMillis / 2) {  // room for the uptime
    const int64_t init = static_cast<int64_t>(t.initMs) * kMs;
    if (startUp) flow.FlowStart = nanosToTime(init + int64_t{t.startUptime} * kMs);
    if (endUp) {
      // An end below the start is the 32-bit uptime wrapping between them.
      const int64_t wrap = startUp && t.endUptime < t.startUptime ? int64_t{1} << 32 : 0;
      // With a start uptime of 4'294'967'000 and an end of 500, the added 2^32 puts the end 796 ms
      // after the start instead of some 49 days before it.
      flow.FlowEnd = nanosToTime(init + (int64_t{t.endUptime} + wrap) * kMs);
    }
  } else if (startUp && endUp && exportSeconds != 0) {
    // Unsigned subtraction gives the right length across a wrap: 500 minus 4'294'967'000 is 796
    // ms.
    const uint32_t length = t.endUptime - t.startUptime;  // modulo 2^32: across a wrap
    // Without the system's start time the uptimes give just a length, so the flow is taken to have
    // ended at the export time and its start is counted back from there.
    flow.FlowEnd = nanosToTime(exportNs);
    flow.FlowStart = nanosToTime(exportNs - int64_t{length} * kMs);
  }
  if (exportSeconds != 0) {
    // Deltas are microseconds before the export time, so 2'500'000 puts the start 2.5 seconds
    // ahead of it.
    if ((t.has & RecordTimes::kStartDelta) != 0) flow.FlowStart = nanosToTime(exportNs - int64_t{t.startDelta} * 1000);
    if ((t.has & RecordTimes::kEndDelta) != 0) flow.FlowEnd = nanosToTime(exportNs - int64_t{t.endDelta} * 1000);
  }
}

// Maps an element and its encoded length to what to load. The length is checked here once per
// template, which lets apply and applyTime load without checks. On false the target is left unset
// and must not be read; the field is then skipped, though it still takes its bytes in the record.
bool fieldTargetFor(uint16_t elementID, uint16_t length, FieldTarget& target) {
  auto pick = [&](bool accepted, FieldTarget t) {
    if (accepted) target = t;
    return accepted;
  };
  switch (elementID) {
    case kOctetDeltaCount:
      // The two widths need different loads, hence two targets. A counter of any other length is
      // not read, and the flow keeps its default.
      return length == 4 ? pick(true, FieldTarget::Octets32) : pick(length == 8, FieldTarget::Octets64);
    case kPacketDeltaCount:
      return length == 4 ? pick(true, FieldTarget::Packets32) : pick(length == 8, FieldTarget::Packets64);
    case kProtocolIdentifier:
      return pick(length >= 1, FieldTarget::Protocol);
    case kIPClassOfService:
      return pick(length >= 1, FieldTarget::ToS);
    case kTCPControlBits:
      return length == 1 ? pick(true, FieldTarget::TCPFlags8) : pick(length == 2, FieldTarget::TCPFlags16);
    case kSourceTransportPort:
      return pick(length >= 2, FieldTarget::SrcPort);
    case kSourceIPv4Address:
      return pick(length >= 4, FieldTarget::SrcIP);
    case kIngressInterface:
      return pick(length >= 4, FieldTarget::IngressIf);
    case kDestinationTransportPort:
      return pick(length >= 2, FieldTarget::DstPort);
    case kDestinationIPv4Address:
      return pick(length >= 4, FieldTarget::DstIP);
    case kEgressInterface:
      return pick(length >= 4, FieldTarget::EgressIf);
    case kBGPSourceAsNumber:
      return pick(length >= 4, FieldTarget::SrcAS);
    case kBGPDestinationAsNumber:
      return pick(length >= 4, FieldTarget::DstAS);
    case kFlowStartMilliseconds:
      return pick(length >= 8, FieldTarget::FlowStart);
    case kFlowEndMilliseconds:
      return pick(length >= 8, FieldTarget::FlowEnd);
    case kFlowStartSeconds:
      // The other time forms need their exact length, unlike the millisecond forms above, which
      // accept 8 bytes or more.
      return pick(length == 4, FieldTarget::FlowStartSeconds);
    case kFlowEndSeconds:
      return pick(length == 4, FieldTarget::FlowEndSeconds);
    case kFlowStartMicroseconds:
      return pick(length == 8, FieldTarget::FlowStartMicros);
    case kFlowEndMicroseconds:
      return pick(length == 8, FieldTarget::FlowEndMicros);
    case kFlowStartNanoseconds:
      return pick(length == 8, FieldTarget::FlowStartNanos);
    case kFlowEndNanoseconds:
      return pick(length == 8, FieldTarget::FlowEndNanos);
    case kFlowStartSysUpTime:
      return pick(length == 4, FieldTarget::FlowStartUptime);
    case kFlowEndSysUpTime:
      return pick(length == 4, FieldTarget::FlowEndUptime);
    case kSystemInitTimeMilliseconds:
      return pick(length == 8, FieldTarget::SystemInit);
    case kFlowStartDeltaMicroseconds:
      return pick(length == 4, FieldTarget::FlowStartDelta);
    case kFlowEndDeltaMicroseconds:
      return pick(length == 4, FieldTarget::FlowEndDelta);
    default:
      return false;
  }
}

// Applies one field outside any plan. There is no export time and no second field to combine with,
// so uptimes, deltas and a system start time leave the flow unchanged; the absolute forms work as
// usual.
void decodeField(Flow& flow, uint16_t elementID, std::span<const uint8_t> value) {
  // A longer value would wrap in the cast below: 65'540 bytes would pass for a length of 4.
  if (value.size() > std::numeric_limits<uint16_t>::max()) return;
  FieldTarget target;
  RecordTimes t;
  if (fieldTargetFor(elementID, static_cast<uint16_t>(value.size()), target)) applyAny(flow, t, target, value.data());
  if (t.has != 0) ResolveRecordTimes(flow, t, 0);
}

// Builds one of two shapes. With fixed lengths, offsets count from the record's start. With
// variable lengths, each segment is a fixed run up to the next variable field and offsets count
// from the segment's start. Fields of 4 bytes, variable and 2 bytes give segments of 4 and 2 and a
// shortest record of 4 + 1 + 2 = 7.
DecodePlan DecodePlan::Compile(const Template& tmpl) {
  DecodePlan plan;
  size_t offset = 0;  // within the current segment
  size_t minLen = 0;
  for (const TemplateField& field : tmpl.Fields) {
    if (field.Length == kVariableLength) {
      // opsEnd is a running total over the whole plan, so DecodeVariable can walk the ops with one
      // index. A variable field's own content is not read.
      plan.segments_.push_back(Segment{static_cast<uint32_t>(offset), static_cast<uint32_t>(plan.ops_.size()), true});
      // A variable field takes at least its one length byte, even when it is empty.
      minLen += offset + 1;
      offset = 0;
      continue;
    }
    FieldTarget target;
    if (fieldTargetFor(field.ElementID, field.Length, target)) {
      plan.ops_.push_back(FieldOp{static_cast<uint32_t>(offset), target});
    }
    offset += field.Length;
  }
  // The fixed run behind the last variable field needs a segment of its own. A template that ends
  // in a variable field has none.
  if (!plan.segments_.empty() && (offset > 0 || plan.ops_.size() > plan.segments_.back().opsEnd)) {
    plan.segments_.push_back(Segment{static_cast<uint32_t>(offset), static_cast<uint32_t>(plan.ops_.size()), false});
  }
  // The exact length of a fixed record, but just the minimum of a variable one.
  plan.recordLen_ = minLen + offset;
  if (plan.segments_.empty()) {
    // A fixed-length record reads the other time forms in a pass of their
    // own.
    for (const FieldOp& op : plan.ops_) {
      if (isOtherTime(op.Target)) plan.timeOps_.push_back(op);
    }
    // Done for fixed plans alone: in a variable plan the segments refer to positions in ops_, and
    // taking entries out would shift them.
    std::erase_if(plan.ops_, [](const FieldOp& op) { return isOtherTime(op.Target); });
  }
  // HeapBytes counts capacity, so spare room would be charged to the exporter's quota.
  plan.ops_.shrink_to_fit();
  plan.timeOps_.shrink_to_fit();
  return plan;
}

// For plans without segments. The record must hold RecordLen() bytes, as no length is passed in to
// check against.
void DecodePlan::Decode(const uint8_t* record, Flow& flow, uint32_t exportSeconds) const {
  if (timeOps_.empty()) {
    decodeFixedRecord<false>(*this, record, flow, exportSeconds);
  } else {
    decodeFixedRecord<true>(*this, record, flow, exportSeconds);
  }
}

// Decodes one record from the front of the data and returns the bytes it took, or 0 when it runs
// past the end. After a 0 the flow may be partly filled, and the caller has to discard it.
size_t DecodePlan::DecodeVariable(std::span<const uint8_t> data, Flow& flow, uint32_t exportSeconds) const {
  RecordTimes t;
  const uint8_t* p = data.data();
  const size_t have = data.size();
  size_t pos = 0;
  uint32_t op = 0;
  for (const Segment& seg : segments_) {
    // pos stays at or below have, so comparing the remainder cannot underflow, and a huge length
    // cannot overflow a sum.
    if (have - pos < seg.fixedLen) return 0;
    for (; op < seg.opsEnd; ++op) applyAny(flow, t, ops_[op].Target, p + pos + ops_[op].Offset);
    pos += seg.fixedLen;
    if (!seg.variableAfter) continue;
    if (have - pos < 1) return 0;
    size_t len = p[pos++];
    // A first byte of 255 announces a two-byte length: 255, 1, 44 means 300 bytes of content.
    if (len == 255) {
      if (have - pos < 2) return 0;
      len = wire::Load16(p + pos);
      pos += 2;
    }
    if (have - pos < len) return 0;
    pos += len;
  }
  if (t.has != 0) ResolveRecordTimes(flow, t, exportSeconds);
  // At least 1, since a plan with segments has a variable field with its length byte. So 0 is free
  // to mean failure, and a caller's loop moves forward on each success.
  return pos;
}

size_t DecodePlan::HeapBytes() const {
  return (ops_.capacity() + timeOps_.capacity()) * sizeof(FieldOp) + segments_.capacity() * sizeof(Segment);
}

// Parses one template record and leaves the domain and exporter of the key to the caller. The
// header holds the template ID and the field count, plus the scope count for an options template.
// On failure the error text is set and consumed is not.
TemplateRecordResult decodeTemplateRecord(std::span<const uint8_t> data, bool options) {
  TemplateRecordResult r;
  const size_t have = data.size();
  const size_t header = options ? 6 : 4;
  if (have < header) {
    r.error = fmt::format("template record too short: {} bytes", have);
    return r;
  }
  const uint8_t* p = data.data();
  r.tmpl.Key.TemplateID = wire::Load16(p);
  r.tmpl.Options = options;
  const size_t count = wire::Load16(p + 2);
  // The least the fields can take, at 4 bytes each. Enterprise numbers add 4 more apiece, which is
  // why the loop checks the remainder again.
  const size_t need = header + 4 * count;
  if (have < need) {
    r.error = fmt::format("template data too short for {} fields: have {}, need {}", count, have, need);
    return r;
  }
  // Tested ahead of the reserve, so the count in the record cannot ask for more memory than the
  // bound allows.
  if (count > kMaxTemplateFields) {
    r.error = fmt::format("template has {} fields, more than {}", count, kMaxTemplateFields);
    return r;
  }
  if (options) {
    const size_t scope = wire::Load16(p + 4);
    if (scope == 0 || scope > count) {
      r.error = fmt::format("options template has {} scope fields of {}", scope, count);
      return r;
    }
  }
  r.tmpl.Fields.reserve(count);
  size_t pos = header;
  for (size_t i = 0; i < count; ++i) {
    // Enterprise numbers skipped so far can push later specifiers past the
    // end of the set; such a record is refused rather than read short.
    if (have - pos < 4) {
      r.error =
          fmt::format("template data too short for {} fields: have {}, need {}", count, have, pos + 4 * (count - i));
      return r;
    }
    uint16_t id = wire::Load16(p + pos);
    const uint16_t length = wire::Load16(p + pos + 2);
    pos += 4;
    if (id & kEnterpriseBit) {
      id &= static_cast<uint16_t>(~kEnterpriseBit);
      if (have - pos >= 4) pos += 4;
    }
    r.tmpl.Fields.push_back(TemplateField{id, length});
    if (length == kVariableLength) {
      r.tmpl.Variable = true;
      // Counts the length byte, the least a variable field can take, in line with
      // DecodePlan::Compile.
      r.tmpl.RecordLen += 1;
    } else {
      r.tmpl.RecordLen += length;
    }
  }
  r.consumed = pos;
  return r;
}

// ---- TemplateCache ----

TemplateCache::TemplateCache(size_t capacity, size_t maxBytes, size_t perExporter, size_t perExporterBytes,
                             base::Duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity),
      maxBytes_(maxBytes),
      perExporter_(std::clamp<size_t>(perExporter, 1, capacity_)),
      perExporterBytes_(std::min(perExporterBytes, maxBytes)),
      lifetime_(lifetime) {
  // Store evicts before it adds, and freed slots are used again first, so slots_ does not grow
  // past capacity_ and is not reallocated later.
  slots_.reserve(capacity_);
  free_.reserve(capacity_);
  index_.reserve(capacity_);
}

uint32_t TemplateCache::ownerOf(const Addr& a) const {
  auto it = ownerIndex_.find(a);
  return it == ownerIndex_.end() ? kNone : it->second;
}

namespace {

// An index given back earlier, or that of a new element of `items`.
template <typename T>
uint32_t reuseOrAppend(std::vector<uint32_t>& freed, std::vector<T>& items) {
  if (freed.empty()) {
    items.emplace_back();
    return static_cast<uint32_t>(items.size() - 1);
  }
  // The element still holds what its last user left. drop and Store reset a slot when they free
  // it, while addOwner resets the owner on reuse.
  const uint32_t i = freed.back();
  freed.pop_back();
  return i;
}

}  // namespace

// The new owner holds no templates and is not ranked yet. The changeOwner call that raises its
// count puts it into the ranking.
uint32_t TemplateCache::addOwner(const Addr& a) {
  const uint32_t o = reuseOrAppend(freeOwners_, owners_);
  owners_[o] = Owner{};
  owners_[o].addr = a;
  ownerIndex_.emplace(a, o);
  return o;
}

// Changes an owner while keeping the ranking right. The set is sorted by a rank computed from the
// owner, so the owner has to leave it under the old rank and return under the new one. Changing
// the count, the bytes or the presence of unused templates without this call would leave an entry
// that can no longer be found.
template <typename F>
void TemplateCache::changeOwner(uint32_t o, F&& change) {
  // The owner's node moves to its new place without being freed and
  // allocated again: a storm that cycles one quota allocates nothing here.
  std::set<Rank>::node_type node;
  if (owners_[o].count > 0) node = ranking_.extract(rank(o));
  change(owners_[o]);
  if (owners_[o].count == 0) {
    // A ranked owner that lost its last template is given back, and the caller must not use its
    // index afterwards. An owner without a node is new and stays.
    if (node) {
      ownerIndex_.erase(owners_[o].addr);
      freeOwners_.push_back(o);
    }
    return;
  }
  if (node) {
    node.value() = rank(o);
    ranking_.insert(std::move(node));
  } else {
    ranking_.insert(rank(o));
  }
}

// The list is found through the slot itself, so its owner and its used flag must still be those it
// was linked under. Find therefore unlinks first and sets the flag second.
void TemplateCache::unlink(uint32_t i) {
  Slot& s = slots_[i];
  List& l = listOf(s);
  if (s.prev != kNone)
    slots_[s.prev].next = s.next;
  else
    l.head = s.next;
  if (s.next != kNone)
    slots_[s.next].prev = s.prev;
  else
    l.tail = s.prev;
  s.prev = s.next = kNone;
  s.linked = false;
}

// New and just used entries go to the head, which leaves the oldest at the tail, where the
// eviction code looks. The slot must not be on a list already.
void TemplateCache::pushFront(uint32_t i) {
  Slot& s = slots_[i];
  List& l = listOf(s);
  s.prev = kNone;
  s.next = l.head;
  if (l.head != kNone) slots_[l.head].prev = i;
  l.head = i;
  if (l.tail == kNone) l.tail = i;
  s.linked = true;
}

// The lookup for data sets, which counts as a use: it refreshes the time and moves the entry to
// the head of its owner's used list. The pointer holds until the entry is dropped or replaced, so
// callers use it before the next Store or Remove.
const TemplateCache::Entry* TemplateCache::Find(const TemplateKey& key) {
  auto it = index_.find(pack(key));
  if (it == index_.end()) return nullptr;
  const uint32_t i = it->second;
  Slot& s = slots_[i];
  s.lastUsed = now_;
  if (!s.used) {
    // Its first data: from the unused list to the used one.
    changeOwner(s.owner, [&](Owner&) {
      unlink(i);
      s.used = true;
      pushFront(i);
    });
  } else if (owners_[s.owner].used.head != i) {
    unlink(i);
    pushFront(i);
  }
  return &s.entry;
}

// Looks up without counting as a use, so reporting a freshly stored template does not make it look
// as if it had decoded data.
const TemplateCache::Entry* TemplateCache::Peek(const TemplateKey& key) const {
  auto it = index_.find(pack(key));
  return it == index_.end() ? nullptr : &slots_[it->second].entry;
}

size_t TemplateCache::ExporterSize(const ExporterID& exporter) const {
  const uint32_t o = ownerOf(Addr{exporter.AddrHi, exporter.AddrLo});
  return o == kNone ? 0 : owners_[o].count;
}

// Computed again when an entry goes, so the capacity of its vectors must not change while it is
// cached. Otherwise bytes_ and the owner's total would drift.
size_t TemplateCache::EntryBytes(const Entry& entry) {
  // The slot, its index entry, the field list and the plan.
  return sizeof(Slot) + sizeof(Packed) + sizeof(uint32_t) + entry.tmpl.Fields.capacity() * sizeof(TemplateField) +
         entry.plan.HeapBytes();
}

// Templates that decoded nothing go before any that did, whatever their age. The result is kNone
// when the owner's sole template is the one being replaced, as that is off its list.
uint32_t TemplateCache::oldestOf(uint32_t o) const {
  const Owner& w = owners_[o];
  return w.fresh.tail != kNone ? w.fresh.tail : w.used.tail;
}

uint32_t TemplateCache::victimFor(uint32_t o) const {
  if (ranking_.empty()) return kNone;
  // Templates that decoded nothing, of the exporter holding the most.
  if (const Rank& top = *ranking_.begin(); top.hasFresh) return owners_[top.owner].fresh.tail;
  // Templates in use within their lifetime stay; older ones give way.
  size_t looked = 0;
  for (const Rank& r : ranking_) {
    // Limits the work of one eviction. An expired template of an owner further down the ranking is
    // not found in this call.
    if (looked++ == kVictimScan) break;
    const uint32_t oldest = owners_[r.owner].used.tail;
    if (oldest != kNone && stale(oldest)) return oldest;
  }
  // An exporter may always push out its own.
  return o != kNone ? oldestOf(o) : kNone;
}

// The size, the list links and the key are all read from the slot, so each is dealt with before
// the slot is cleared. Clearing it sooner would leave a dead index entry and wrong totals.
void TemplateCache::drop(uint32_t i) {
  Slot& s = slots_[i];
  const size_t b = EntryBytes(s.entry);
  changeOwner(s.owner, [&](Owner& w) {
    if (s.linked) unlink(i);
    w.count -= 1;
    w.bytes -= b;
  });
  index_.erase(pack(s.entry.tmpl.Key));
  bytes_.fetch_sub(b, std::memory_order_relaxed);
  s = Slot{};  // gives the field list and plan back
  free_.push_back(i);
  // Published as an atomic so that the count can be read without touching the index.
  size_.store(index_.size(), std::memory_order_relaxed);
}

// Counts templates pushed out for room. A withdrawal goes through Remove and drop and is not
// counted.
void TemplateCache::evict(uint32_t i) {
  drop(i);
  evicted_.fetch_add(1, std::memory_order_relaxed);
}

void TemplateCache::Remove(const TemplateKey& key) {
  auto it = index_.find(pack(key));
  if (it != index_.end()) drop(it->second);
}

// Compiles the template, gives back the bytes of an older definition, makes room within the
// exporter's quota and then in all, and links the entry last. It returns false when no room can be
// made, and then an older definition under the same key is gone too.
bool TemplateCache::Store(Template tmpl) {
  const Packed key = pack(tmpl.Key);
  const Addr addr{tmpl.Key.Exporter.AddrHi, tmpl.Key.Exporter.AddrLo};
  Entry fresh{std::move(tmpl), {}};
  fresh.tmpl.Fields.shrink_to_fit();
  // An options template keeps an empty plan, since its data sets are skipped. The size is taken
  // after this step so that the plan is charged as well.
  if (!fresh.tmpl.Options) fresh.plan = DecodePlan::Compile(fresh.tmpl);
  const size_t need = EntryBytes(fresh);

  // A replaced entry keeps its slot, its use and its owner's count while
  // room is made; it is off its list, so it is never its own victim.
  uint32_t replacing = kNone;
  if (auto it = index_.find(key); it != index_.end()) {
    replacing = it->second;
    Slot& s = slots_[replacing];
    // Given back first, so that a replacement needs room just for its growth: 250 bytes in place
    // of 200 ask for 50 more.
    const size_t old = EntryBytes(s.entry);
    changeOwner(s.owner, [&](Owner& w) {
      unlink(replacing);
      w.bytes -= old;
    });
    bytes_.fetch_sub(old, std::memory_order_relaxed);
  }
  const bool adding = replacing == kNone;
  auto refuse = [&] {
    if (!adding) {
      // The old definition is gone with the refused one; its bytes are
      // already given back.
      Slot& s = slots_[replacing];
      // The count was held until now, so that the owner could not be given back while room was
      // being made. This may release it.
      changeOwner(s.owner, [](Owner& w) { w.count -= 1; });
      index_.erase(key);
      s = Slot{};
      free_.push_back(replacing);
      size_.store(index_.size(), std::memory_order_relaxed);
    }
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  // No eviction could make such a template fit, so it is refused before others are pushed out for
  // it. It also ensures that the loop over the total ends, as perExporterBytes_ is at most
  // maxBytes_.
  if (need > perExporterBytes_) return refuse();

  // The exporter's own quota: only its own templates give way.
  for (uint32_t o = ownerOf(addr); o != kNone;) {
    const Owner& w = owners_[o];
    // The count matters just for an added template, as a replacement already has its place. With a
    // quota of 2 and 2 held, one eviction brings the count to 1 and the next round stops here.
    if (!(adding && w.count >= perExporter_) && w.bytes + need <= perExporterBytes_) break;
    const uint32_t victim = oldestOf(o);
    if (victim == kNone) return refuse();
    // Read before the eviction, because evicting the last template gives the owner back and its
    // index no longer stands for this exporter.
    const bool last = w.count == 1;
    evict(victim);
    if (last) break;
  }
  // The bound in all.
  while ((adding && index_.size() >= capacity_) || bytes_.load(std::memory_order_relaxed) + need > maxBytes_) {
    // The owner is looked up in each round, since an eviction may have removed it.
    const uint32_t victim = victimFor(ownerOf(addr));
    if (victim == kNone) return refuse();
    evict(victim);
  }

  uint32_t o = ownerOf(addr);
  if (o == kNone) o = addOwner(addr);
  uint32_t i = replacing;
  if (adding) {
    i = reuseOrAppend(free_, slots_);
    index_.emplace(key, i);
    slots_[i].owner = o;
    // A new template starts as unused and becomes the first to give way until data arrives for it.
    // A replaced one keeps its flag.
    slots_[i].used = false;
  }
  Slot& s = slots_[i];
  s.entry = std::move(fresh);
  // The slot's owner and flag are set by now, which pushFront needs to choose the list. For a new
  // owner this is also the step that ranks it.
  changeOwner(o, [&](Owner& w) {
    if (adding) w.count += 1;
    w.bytes += need;
    pushFront(i);
  });
  bytes_.fetch_add(need, std::memory_order_relaxed);
  size_.store(index_.size(), std::memory_order_relaxed);
  return true;
}

// ---- Decoder ----

DecoderSettings DecoderSettings::From(const config::IPFIXConfig& cfg) {
  DecoderSettings s;
  s.FallbackRecordSize = cfg.FallbackRecordSize;
  s.FallbackTemplateID = cfg.FallbackTemplateID;
  s.FallbackDomainID = cfg.FallbackDomainID;
  s.SamplingRate = cfg.SamplingRate;
  return s;
}

Decoder::Decoder(DecoderHooks hooks, size_t maxTemplates, size_t maxTemplateBytes, size_t maxTemplatesPerExporter,
                 size_t maxTemplateBytesPerExporter)
    : hooks_(std::move(hooks)),
      templates_(maxTemplates, maxTemplateBytes, maxTemplatesPerExporter, maxTemplateBytesPerExporter) {}

// Appends the message's flows to the output and leaves those already there alone. A bad header
// ends the call with a status and no flows. Later errors are counted, and the flows decoded up to
// then are kept.
MessageResult Decoder::DecodeMessage(std::span<const uint8_t> msg, const DecoderSettings& settings,
                                     std::vector<Flow>& out, const ExporterID& exporter) {
  MessageResult result;
  if (msg.size() < kMessageHeaderLen) {
    result.status = MessageStatus::TooShort;
    return result;
  }
  const uint8_t* p = msg.data();
  if (wire::Load16(p) != kIPFIXVersion) {
    result.status = MessageStatus::BadVersion;
    result.errors = 1;
    return result;
  }
  const size_t msgLen = wire::Load16(p + 2);
  if (msg.size() < msgLen) {
    result.status = MessageStatus::LengthBeyondDatagram;
    result.errors = 1;
    return result;
  }
  // Set before the walk, because every set of this message resolves its relative times against it.
  exportSeconds_ = wire::Load32(p + 4);
  const uint32_t domain = wire::Load32(p + 12);
  const size_t first = out.size();

  size_t pos = kMessageHeaderLen;
  while (pos + kSetHeaderLen <= msgLen) {
    const uint16_t setID = wire::Load16(p + pos);
    const size_t setLen = wire::Load16(p + pos + 2);
    // A length below the header's would stop the walk from advancing, and one past the message
    // would read beyond it. The next set's start is unknown in both cases, so the walk ends.
    if (setLen < kSetHeaderLen || setLen > msgLen - pos) {
      result.setWalkCut = true;
      result.errors += 1;
      break;
    }
    std::span<const uint8_t> body = msg.subspan(pos + kSetHeaderLen, setLen - kSetHeaderLen);
    if (setID == kTemplateSetID || setID == kOptionsTemplateSetID) {
      processTemplateSet(body, domain, exporter, setID == kOptionsTemplateSetID, result);
    } else if (setID >= kMinDataSetID) {
      processDataSet(body, domain, setID, exporter, settings, out, result);
    }
    pos += setLen;
  }

  // Scales this message's flows alone, those from `first` on, as earlier ones were scaled by their
  // own call. At a rate of 1000, 3 packets of 4'500 octets in total become 3'000 and 4'500'000.
  // Rates 0 and 1 change nothing.
  if (settings.SamplingRate > 1) {
    const uint64_t rate = settings.SamplingRate;
    for (size_t i = first; i < out.size(); ++i) {
      out[i].Packets *= rate;
      out[i].Octets *= rate;
    }
  }
  return result;
}

void Decoder::processTemplateSet(std::span<const uint8_t> body, uint32_t domain, const ExporterID& exporter,
                                 bool options, MessageResult& result) {
  size_t pos = 0;
  while (pos + 4 < body.size()) {
    if (wire::Load16(body.data() + pos + 2) == 0) {
      // A withdrawal: nothing to decode, compile or store.
      templates_.Remove(TemplateKey{domain, wire::Load16(body.data() + pos), exporter});
      pos += 4;
      continue;
    }
    TemplateRecordResult r = decodeTemplateRecord(body.subspan(pos), options);
    // The length of a bad record is unknown, so the rest of the set cannot be read. Templates
    // stored from earlier records of the set stay.
    if (!r.ok()) {
      result.errors += 1;
      if (hooks_.templateError) hooks_.templateError(r.error);
      return;
    }
    r.tmpl.Key.DomainID = domain;
    r.tmpl.Key.Exporter = exporter;
    // Copied because the template is moved into the cache on the next line, after which the hook
    // has to find it by key.
    const TemplateKey key = r.tmpl.Key;
    if (templates_.Store(std::move(r.tmpl)) && hooks_.templateCached) {
      if (const TemplateCache::Entry* e = templates_.Peek(key)) hooks_.templateCached(e->tmpl);
    }
    pos += r.consumed;
  }
}

void Decoder::processDataSet(std::span<const uint8_t> body, uint32_t domain, uint16_t setID, const ExporterID& exporter,
                             const DecoderSettings& settings, std::vector<Flow>& out, MessageResult& result) {
  // Records past the per-message bound are counted, not decoded.
  const size_t room = result.flows < kMaxFlowsPerMessage ? kMaxFlowsPerMessage - result.flows : 0;
  const TemplateCache::Entry* entry = templates_.Find(TemplateKey{domain, setID, exporter});
  if (entry != nullptr && entry->tmpl.Options) return;  // the exporter's own statistics, not flows
  // A plan with a record length of 0 would divide by zero below. It is treated like a missing
  // template and may still match the fallback.
  if (entry != nullptr && entry->plan.RecordLen() > 0) {
    const DecodePlan& plan = entry->plan;
    if (plan.Variable()) {
      decodeVariableRecords(plan, body, room, out, result);
      return;
    }
    const size_t recLen = plan.RecordLen();
    // Bytes left over are padding: a body of 103 bytes with records of 25 gives 4 records and
    // ignores 3 bytes.
    const size_t all = body.size() / recLen;
    const size_t n = std::min(all, room);
    const size_t base = out.size();
    out.resize(base + n);
    const uint8_t* rec = body.data();
    // Chosen once a set. The first form has no relative times to resolve, so it gets 0 as the
    // export time.
    if (plan.TimeOps().empty()) {
      for (size_t i = 0; i < n; ++i, rec += recLen) decodeFixedRecord<false>(plan, rec, out[base + i], 0);
    } else {
      for (size_t i = 0; i < n; ++i, rec += recLen) decodeFixedRecord<true>(plan, rec, out[base + i], exportSeconds_);
    }
    result.flows += n;
    result.errors += all - n;
    return;
  }

  // Lets data without a usable template be read in a fixed layout, when the settings name its set
  // ID. A fallback domain of 0 matches every domain.
  const bool fallbackApplies = settings.FallbackRecordSize > 0 && setID == settings.FallbackTemplateID &&
                               (settings.FallbackDomainID == 0 || settings.FallbackDomainID == domain);
  if (!fallbackApplies) {
    // One error for the whole set, as the number of records cannot be known without a template.
    result.errors += 1;
    return;
  }
  const size_t chunkLen = static_cast<size_t>(settings.FallbackRecordSize);
  const size_t all = body.size() / chunkLen;
  // A configured size too small for the fallback layout would have the decoder read past each
  // chunk, so all its records count as errors.
  if (chunkLen < kFallbackRecordLen) {
    result.errors += all;
    return;
  }
  const size_t n = std::min(all, room);
  result.errors += all - n;
  const size_t base = out.size();
  out.resize(base + n);
  const uint8_t* chunk = body.data();
  // Steps by the configured size, which may be larger than the layout; each chunk still starts a
  // new record.
  for (size_t i = 0; i < n; ++i, chunk += chunkLen) {
    decodeFallback85(std::span<const uint8_t>(chunk, chunkLen), out[base + i]);
  }
  result.flows += n;
}

// Records of a template with variable-length fields lie back to back with
// lengths of their own. Bytes shorter than the shortest record are padding;
// a record that runs past the set's end is one error and ends the set.
// Records beyond `room` are walked only to be counted.
void Decoder::decodeVariableRecords(const DecodePlan& plan, std::span<const uint8_t> body, size_t room,
                                    std::vector<Flow>& out, MessageResult& result) {
  size_t pos = 0;
  Flow scratch;
  while (body.size() - pos >= plan.RecordLen()) {
    const bool keep = room > 0;
    // Past the room, records are decoded into a throwaway flow, because the next record's start is
    // known only by walking this one.
    Flow& f = keep ? out.emplace_back() : scratch;
    const size_t used = plan.DecodeVariable(body.subspan(pos), f, exportSeconds_);
    if (used == 0) {
      // Takes back the flow that was added before the record proved too long.
      if (keep) out.pop_back();
      result.errors += 1;
      return;
    }
    pos += used;
    if (keep) {
      result.flows += 1;
      --room;
    } else {
      // With room for 2 and 3 records in the set, this gives two flows and one error.
      result.errors += 1;
    }
  }
}

}  // namespace torvane::ipfix
