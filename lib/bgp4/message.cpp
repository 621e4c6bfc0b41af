#include "bgp4/message.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"

namespace bgp4 {
namespace {

// Path attribute type codes.
enum AttrType : uint8_t {
  kAttrOrigin = 1,
  kAttrAsPath = 2,
  kAttrNextHop = 3,
  kAttrMed = 4,
  kAttrLocalPref = 5,
  kAttrAtomicAggregate = 6,
  kAttrAggregator = 7,
  kAttrCommunities = 8,
  kAttrOriginatorId = 9,
  kAttrClusterList = 10,
  kAttrMpReach = 14,
  kAttrMpUnreach = 15,
  kAttrExtCommunities = 16,
  kAttrAs4Path = 17,
  kAttrAs4Aggregator = 18,
};

inline constexpr uint8_t kFlagOptional = 0x80, kFlagTransitive = 0x40, kFlagExtLen = 0x10;

// Capability codes.
inline constexpr uint8_t kCapMultiprotocol = 1, kCapRouteRefresh = 2, kCapAs4 = 65;

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void putBytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes header(MessageType type) {
  Bytes b(16, 0xff);
  put16(b, 0);  // length, patched by finish
  put8(b, uint8_t(type));
  return b;
}
Bytes finish(Bytes b) {
  b[16] = uint8_t(b.size() >> 8);
  b[17] = uint8_t(b.size());
  return b;
}

// Reads big-endian values from a span; every read checks the bounds.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t left() const { return d_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return pos_ >= d_.size(); }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = uint16_t(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool uN(size_t n, uint64_t& v) {
    if (left() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

DecodeError err(uint8_t code, uint8_t sub, std::string text, Bytes data = {}) {
  return DecodeError{code, sub, std::move(data), std::move(text)};
}

// ---- prefixes ----

void encodePrefix(std::string& out, const Prefix& p) {
  if (p.len > 32) throw base::Error(fmt::format("prefix length {} exceeds 32", p.len));
  out.push_back(char(p.len));
  int n = (p.len + 7) / 8;
  uint32_t a = p.len == 0 ? 0 : p.addr & (0xffffffffu << (32 - p.len));
  for (int i = 0; i < n; ++i) out.push_back(char(uint8_t(a >> (24 - 8 * i))));
}

bool decodePrefix(Reader& r, Prefix& p) {
  uint8_t len;
  if (!r.u8(len) || len > 32) return false;
  int n = (len + 7) / 8;
  uint64_t v = 0;
  if (!r.uN(size_t(n), v)) return false;
  uint32_t a = uint32_t(v << (8 * (4 - n)));
  if (len < 32) a &= len == 0 ? 0 : (0xffffffffu << (32 - len));
  p = Prefix{a, len};
  return true;
}

bool decodePrefixes(std::span<const uint8_t> d, std::vector<Prefix>& out) {
  Reader r(d);
  while (!r.empty()) {
    Prefix p;
    if (!decodePrefix(r, p)) return false;
    out.push_back(p);
  }
  return true;
}

// ---- FlowSpec ----

bool isPrefixType(uint8_t t) { return t == kFlowDestPrefix || t == kFlowSrcPrefix; }
bool isBitmaskType(uint8_t t) { return t == kFlowTCPFlags || t == kFlowFragment; }

uint8_t lengthBits(uint64_t v, size_t& n) {
  if (v <= 0xff) {
    n = 1;
    return 0x00;
  }
  if (v <= 0xffff) {
    n = 2;
    return 0x10;
  }
  if (v <= 0xffffffffull) {
    n = 4;
    return 0x20;
  }
  n = 8;
  return 0x30;
}

std::string encodeFlowSpec(const FlowSpecRule& rule) {
  if (rule.components.empty()) throw base::Error("flowspec rule has no components");
  std::string body;
  int last = 0;
  for (const auto& c : rule.components) {
    if (c.type < kFlowDestPrefix || c.type > kFlowFragment)
      throw base::Error(fmt::format("unknown flowspec component type {}", c.type));
    if (c.type <= last) throw base::Error(fmt::format("flowspec component type {} out of order", c.type));
    last = c.type;
    body.push_back(char(c.type));
    if (isPrefixType(c.type)) {
      if (!c.items.empty()) throw base::Error("flowspec prefix component with operator items");
      encodePrefix(body, c.prefix);
      continue;
    }
    if (c.items.empty()) throw base::Error(fmt::format("flowspec component type {} has no items", c.type));
    const uint8_t keep = isBitmaskType(c.type) ? (kOpAnd | kBitNot | kBitMatch) : (kOpAnd | kNumLt | kNumGt | kNumEq);
    for (size_t i = 0; i < c.items.size(); ++i) {
      size_t n = 0;
      uint8_t op = uint8_t((c.items[i].op & keep) | lengthBits(c.items[i].value, n));
      if (i + 1 == c.items.size()) op |= kOpEnd;
      body.push_back(char(op));
      for (size_t k = 0; k < n; ++k) body.push_back(char(uint8_t(c.items[i].value >> (8 * (n - 1 - k)))));
    }
  }
  if (body.size() > 0xfff) throw base::Error(fmt::format("flowspec rule of {} bytes is too long", body.size()));
  std::string out;
  if (body.size() < 240) {
    out.push_back(char(body.size()));
  } else {
    out.push_back(char(0xf0 | (body.size() >> 8)));
    out.push_back(char(body.size() & 0xff));
  }
  return out + body;
}

bool decodeFlowSpec(Reader& r, FlowSpecRule& rule) {
  uint8_t b0;
  if (!r.u8(b0)) return false;
  size_t len = b0;
  if (b0 >= 0xf0) {
    uint8_t b1;
    if (!r.u8(b1)) return false;
    len = size_t(b0 & 0x0f) << 8 | b1;
  }
  std::span<const uint8_t> body;
  if (len == 0 || !r.take(len, body)) return false;
  Reader c(body);
  int last = 0;
  while (!c.empty()) {
    FlowSpecComponent comp;
    if (!c.u8(comp.type)) return false;
    if (comp.type < kFlowDestPrefix || comp.type > kFlowFragment || comp.type <= last) return false;
    last = comp.type;
    if (isPrefixType(comp.type)) {
      if (!decodePrefix(c, comp.prefix)) return false;
    } else {
      // Reserved operator bits are ignored on receipt (RFC 8955 4.2.1).
      const uint8_t known =
          isBitmaskType(comp.type) ? (kOpAnd | kBitNot | kBitMatch) : (kOpAnd | kNumLt | kNumGt | kNumEq);
      for (;;) {
        uint8_t op;
        if (!c.u8(op)) return false;
        size_t n = size_t(1) << ((op & kOpLenMask) >> 4);
        FlowSpecItem item;
        if (!c.uN(n, item.value)) return false;
        item.op = uint8_t(op & known);
        comp.items.push_back(item);
        if (op & kOpEnd) break;
      }
    }
    rule.components.push_back(std::move(comp));
  }
  return true;
}

bool decodeNlriList(Family f, std::span<const uint8_t> d, std::vector<Nlri>& out) {
  Reader r(d);
  while (!r.empty()) {
    if (f == kIPv4FlowSpec) {
      FlowSpecRule rule;
      if (!decodeFlowSpec(r, rule)) return false;
      out.emplace_back(std::move(rule));
    } else if (f == kIPv4Unicast) {
      Prefix p;
      if (!decodePrefix(r, p)) return false;
      out.emplace_back(p);
    } else {
      return true;  // a family we did not negotiate: nothing to count
    }
  }
  return true;
}

// ---- attributes ----

void putAttr(Bytes& b, uint8_t flags, uint8_t type, std::span<const uint8_t> value) {
  if (value.size() > 255) flags |= kFlagExtLen;
  put8(b, flags);
  put8(b, type);
  if (flags & kFlagExtLen)
    put16(b, uint16_t(value.size()));
  else
    put8(b, uint8_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// Attributes below MP_REACH_NLRI (types 1-13) and above MP_UNREACH_NLRI.
struct EncodedAttrs {
  Bytes low, high;
};

EncodedAttrs encodeAttrs(Family family, const Attributes& a, bool as4) {
  EncodedAttrs e;
  Bytes v;
  v = {uint8_t(a.origin)};
  putAttr(e.low, kFlagTransitive, kAttrOrigin, v);
  v.clear();
  for (const auto& seg : a.asPath) {
    for (size_t off = 0; off < seg.asns.size() || (off == 0 && seg.asns.empty()); off += 255) {
      size_t n = std::min<size_t>(255, seg.asns.size() - off);
      if (n == 0) break;
      put8(v, seg.type);
      put8(v, uint8_t(n));
      for (size_t i = 0; i < n; ++i) {
        uint32_t as = seg.asns[off + i];
        if (as4)
          put32(v, as);
        else
          put16(v, as > 0xffff ? kAsTrans : uint16_t(as));
      }
    }
  }
  putAttr(e.low, kFlagTransitive, kAttrAsPath, v);
  if (family == kIPv4Unicast && a.nextHop) {
    v.clear();
    put32(v, *a.nextHop);
    putAttr(e.low, kFlagTransitive, kAttrNextHop, v);
  }
  if (a.med) {
    v.clear();
    put32(v, *a.med);
    putAttr(e.low, kFlagOptional, kAttrMed, v);
  }
  if (a.localPref) {
    v.clear();
    put32(v, *a.localPref);
    putAttr(e.low, kFlagTransitive, kAttrLocalPref, v);
  }
  if (a.atomicAggregate) putAttr(e.low, kFlagTransitive, kAttrAtomicAggregate, {});
  if (!a.communities.empty()) {
    v.clear();
    for (uint32_t c : a.communities) put32(v, c);
    putAttr(e.low, kFlagOptional | kFlagTransitive, kAttrCommunities, v);
  }
  if (!a.extCommunities.empty()) {
    v.clear();
    for (const auto& c : a.extCommunities) v.insert(v.end(), c.bytes.begin(), c.bytes.end());
    putAttr(e.high, kFlagOptional | kFlagTransitive, kAttrExtCommunities, v);
  }
  return e;
}

Bytes updateMessage(std::string_view withdrawn, const Bytes& attrs, std::string_view nlri) {
  Bytes b = header(MessageType::Update);
  put16(b, uint16_t(withdrawn.size()));
  putBytes(b, withdrawn);
  put16(b, uint16_t(attrs.size()));
  b.insert(b.end(), attrs.begin(), attrs.end());
  putBytes(b, nlri);
  return finish(std::move(b));
}

Bytes mpAttr(uint8_t type, Family f, std::string_view nlris) {
  Bytes v;
  put16(v, f.afi);
  put8(v, f.safi);
  if (type == kAttrMpReach) {
    put8(v, 0);  // next hop length: FlowSpec carries none
    put8(v, 0);  // reserved
  }
  putBytes(v, nlris);
  Bytes a;
  put8(a, kFlagOptional | kFlagExtLen);
  put8(a, type);
  put16(a, uint16_t(v.size()));
  a.insert(a.end(), v.begin(), v.end());
  return a;
}

// Splits NLRIs into runs whose total size stays within `room` bytes each.
template <class Emit>
void packed(std::span<const std::string> nlris, size_t room, Emit emit) {
  std::string run;
  for (const auto& n : nlris) {
    if (!run.empty() && run.size() + n.size() > room) {
      emit(run);
      run.clear();
    }
    run += n;
  }
  if (!run.empty()) emit(run);
}

bool flagsOk(uint8_t flags, uint8_t want) { return (flags & (kFlagOptional | kFlagTransitive)) == want; }

}  // namespace

size_t MaxAnnounceNlriSize(Family family, const Attributes& attrs) {
  // Four-octet AS numbers give the longer AS_PATH.
  EncodedAttrs e = encodeAttrs(family, attrs, true);
  size_t used = kHeaderSize + 4 + e.low.size() + e.high.size();
  if (family != kIPv4Unicast) used += 9;  // MP_REACH_NLRI header
  return used >= kMaxMessageSize ? 0 : kMaxMessageSize - used;
}

std::string EncodeNlri(Family family, const Nlri& nlri) {
  std::string out;
  if (family == kIPv4Unicast) {
    const auto* p = std::get_if<Prefix>(&nlri);
    if (!p) throw base::Error("ipv4-unicast NLRI must be a prefix");
    encodePrefix(out, *p);
    return out;
  }
  if (family == kIPv4FlowSpec) {
    const auto* r = std::get_if<FlowSpecRule>(&nlri);
    if (!r) throw base::Error("ipv4-flowspec NLRI must be a flowspec rule");
    return encodeFlowSpec(*r);
  }
  throw base::Error(fmt::format("unsupported address family {}", FamilyName(family)));
}

std::optional<Nlri> DecodeNlri(Family family, std::span<const uint8_t> bytes) {
  std::vector<Nlri> out;
  if ((family != kIPv4Unicast && family != kIPv4FlowSpec) || !decodeNlriList(family, bytes, out) || out.size() != 1)
    return std::nullopt;
  return std::move(out.front());
}

Bytes EncodeOpen(const OpenMessage& o) {
  Bytes caps;
  for (const auto& f : o.families) {
    put8(caps, kCapMultiprotocol);
    put8(caps, 4);
    put16(caps, f.afi);
    put8(caps, 0);
    put8(caps, f.safi);
  }
  if (o.routeRefresh) {
    put8(caps, kCapRouteRefresh);
    put8(caps, 0);
  }
  if (o.as4) {
    put8(caps, kCapAs4);
    put8(caps, 4);
    put32(caps, o.as);
  }
  Bytes b = header(MessageType::Open);
  put8(b, o.version);
  put16(b, o.as > 0xffff ? kAsTrans : uint16_t(o.as));
  put16(b, o.holdTime);
  put32(b, o.bgpId);
  if (caps.empty()) {
    put8(b, 0);
  } else {
    put8(b, uint8_t(caps.size() + 2));
    put8(b, 2);  // optional parameter: capabilities
    put8(b, uint8_t(caps.size()));
    b.insert(b.end(), caps.begin(), caps.end());
  }
  return finish(std::move(b));
}

Bytes EncodeKeepalive() { return finish(header(MessageType::Keepalive)); }

Bytes EncodeNotification(const NotificationMessage& n) {
  Bytes b = header(MessageType::Notification);
  put8(b, n.code);
  put8(b, n.subcode);
  size_t room = kMaxMessageSize - b.size();
  b.insert(b.end(), n.data.begin(), n.data.begin() + std::min(room, n.data.size()));
  return finish(std::move(b));
}

Bytes EncodeRouteRefresh(Family f) {
  Bytes b = header(MessageType::RouteRefresh);
  put16(b, f.afi);
  put8(b, 0);
  put8(b, f.safi);
  return finish(std::move(b));
}

std::vector<Bytes> EncodeAnnounce(Family family, const Attributes& attrs, std::span<const std::string> nlris,
                                  bool as4) {
  std::vector<Bytes> out;
  EncodedAttrs e = encodeAttrs(family, attrs, as4);
  if (family == kIPv4Unicast) {
    Bytes all = e.low;
    all.insert(all.end(), e.high.begin(), e.high.end());
    size_t room = kMaxMessageSize - kHeaderSize - 4 - all.size();
    packed(nlris, room, [&](const std::string& run) { out.push_back(updateMessage({}, all, run)); });
  } else {
    // MP_REACH_NLRI header: flags, type, 2-byte length, AFI, SAFI, next hop length, reserved.
    size_t room = kMaxMessageSize - kHeaderSize - 4 - e.low.size() - e.high.size() - 9;
    packed(nlris, room, [&](const std::string& run) {
      Bytes all = e.low;
      Bytes mp = mpAttr(kAttrMpReach, family, run);
      all.insert(all.end(), mp.begin(), mp.end());
      all.insert(all.end(), e.high.begin(), e.high.end());
      out.push_back(updateMessage({}, all, {}));
    });
  }
  return out;
}

std::vector<Bytes> EncodeWithdraw(Family family, std::span<const std::string> nlris) {
  std::vector<Bytes> out;
  if (family == kIPv4Unicast) {
    size_t room = kMaxMessageSize - kHeaderSize - 4;
    packed(nlris, room, [&](const std::string& run) { out.push_back(updateMessage(run, {}, {})); });
  } else {
    size_t room = kMaxMessageSize - kHeaderSize - 4 - 7;
    packed(nlris, room,
           [&](const std::string& run) { out.push_back(updateMessage({}, mpAttr(kAttrMpUnreach, family, run), {})); });
  }
  return out;
}

std::optional<DecodeError> CheckHeader(std::span<const uint8_t> h, uint16_t& length, uint8_t& type) {
  if (h.size() < kHeaderSize) return err(kErrHeader, kSubBadLength, "truncated message header");
  for (size_t i = 0; i < 16; ++i)
    if (h[i] != 0xff) return err(kErrHeader, kSubNotSynchronized, "bad marker");
  length = uint16_t(h[16] << 8 | h[17]);
  type = h[18];
  Bytes lenData{h[16], h[17]};
  if (length < kHeaderSize || length > kMaxMessageSize)
    return err(kErrHeader, kSubBadLength, fmt::format("bad message length {}", length), lenData);
  size_t min = 0;
  bool exact = false;
  switch (MessageType(type)) {
    case MessageType::Open:
      min = 29;
      break;
    case MessageType::Update:
      min = 23;
      break;
    case MessageType::Notification:
      min = 21;
      break;
    case MessageType::Keepalive:
      min = 19;
      exact = true;
      break;
    case MessageType::RouteRefresh:
      min = 23;
      exact = true;
      break;
    default:
      return err(kErrHeader, kSubBadType, fmt::format("bad message type {}", type), Bytes{type});
  }
  if (length < min || (exact && length != min))
    return err(kErrHeader, kSubBadLength, fmt::format("bad length {} for message type {}", length, type), lenData);
  return std::nullopt;
}

namespace {

DecodeResult decodeOpen(Reader r) {
  OpenMessage o;
  uint16_t as2 = 0;
  uint8_t optLen = 0;
  r.u8(o.version);
  r.u16(as2);
  r.u16(o.holdTime);
  r.u32(o.bgpId);
  r.u8(optLen);
  o.as = as2;
  if (o.version != 4) return {std::nullopt, err(kErrOpen, kSubUnsupportedVersion, "unsupported version", Bytes{0, 4})};
  if (o.holdTime == 1 || o.holdTime == 2)
    return {std::nullopt, err(kErrOpen, kSubBadHoldTime, fmt::format("unacceptable hold time {}", o.holdTime))};
  if (o.bgpId == 0) return {std::nullopt, err(kErrOpen, kSubBadBgpId, "bad BGP identifier")};
  if (optLen != r.left()) return {std::nullopt, err(kErrOpen, 0, "optional parameters length mismatch")};
  while (!r.empty()) {
    uint8_t ptype, plen;
    std::span<const uint8_t> pval;
    if (!r.u8(ptype) || !r.u8(plen) || !r.take(plen, pval))
      return {std::nullopt, err(kErrOpen, 0, "truncated optional parameter")};
    if (ptype != 2) return {std::nullopt, err(kErrOpen, kSubUnsupportedParam, "unsupported optional parameter")};
    Reader c(pval);
    while (!c.empty()) {
      uint8_t code, clen;
      std::span<const uint8_t> cval;
      if (!c.u8(code) || !c.u8(clen) || !c.take(clen, cval))
        return {std::nullopt, err(kErrOpen, 0, "truncated capability")};
      Reader v(cval);
      if (code == kCapMultiprotocol && clen == 4) {
        Family f;
        uint8_t reserved;
        v.u16(f.afi);
        v.u8(reserved);
        v.u8(f.safi);
        o.families.push_back(f);
      } else if (code == kCapAs4 && clen == 4) {
        o.as4 = true;
        v.u32(o.as);
      } else if (code == kCapRouteRefresh && clen == 0) {
        o.routeRefresh = true;
      }
      // Other capabilities are not ours to negotiate and are ignored.
    }
  }
  return {Message(std::move(o)), std::nullopt};
}

bool decodeAsPath(std::span<const uint8_t> d, bool as4, std::vector<AsPathSegment>& out) {
  Reader r(d);
  size_t w = as4 ? 4 : 2;
  while (!r.empty()) {
    AsPathSegment seg;
    uint8_t count;
    if (!r.u8(seg.type) || !r.u8(count)) return false;
    if (seg.type < 1 || seg.type > 4 || count == 0) return false;
    for (int i = 0; i < count; ++i) {
      uint64_t as;
      if (!r.uN(w, as)) return false;
      seg.asns.push_back(uint32_t(as));
    }
    out.push_back(std::move(seg));
  }
  return true;
}

// One attribute's header and value. False when the list ends inside it:
// then the rest of the list cannot be located.
bool readAttribute(Reader& a, uint8_t& flags, uint8_t& type, std::span<const uint8_t>& v) {
  if (!a.u8(flags) || !a.u8(type)) return false;
  uint16_t len = 0;
  if (flags & kFlagExtLen) {
    if (!a.u16(len)) return false;
  } else {
    uint8_t l8 = 0;
    if (!a.u8(l8)) return false;
    len = l8;
  }
  return a.take(len, v);
}

// MP_REACH_NLRI and MP_UNREACH_NLRI (RFC 4760): a malformed one ends the
// session, since which routes it meant cannot be known (RFC 7606). The
// NOTIFICATION carries the attribute (`raw`: flags, type, length, value),
// as RFC 4271 asks for an optional attribute error.
std::optional<DecodeError> decodeMpReach(uint8_t flags, std::span<const uint8_t> v, std::span<const uint8_t> raw,
                                         UpdateMessage& u) {
  Reader val(v);
  Family f;
  uint8_t nhLen = 0, reserved = 0;
  std::span<const uint8_t> nh;
  if (!flagsOk(flags, kFlagOptional) || !val.u16(f.afi) || !val.u8(f.safi) || !val.u8(nhLen) || !val.take(nhLen, nh) ||
      !val.u8(reserved))
    return err(kErrUpdate, kSubOptionalAttrError, "malformed MP_REACH_NLRI", Bytes(raw.begin(), raw.end()));
  std::span<const uint8_t> rest;
  val.take(val.left(), rest);
  u.reachFamily = f;
  if (!decodeNlriList(f, rest, u.reach))
    return err(kErrUpdate, kSubOptionalAttrError, "malformed MP_REACH_NLRI NLRI", Bytes(raw.begin(), raw.end()));
  return std::nullopt;
}

std::optional<DecodeError> decodeMpUnreach(uint8_t flags, std::span<const uint8_t> v, std::span<const uint8_t> raw,
                                           UpdateMessage& u) {
  Reader val(v);
  Family f;
  if (!flagsOk(flags, kFlagOptional) || !val.u16(f.afi) || !val.u8(f.safi))
    return err(kErrUpdate, kSubOptionalAttrError, "malformed MP_UNREACH_NLRI", Bytes(raw.begin(), raw.end()));
  std::span<const uint8_t> rest;
  val.take(val.left(), rest);
  u.unreachFamily = f;
  if (!decodeNlriList(f, rest, u.unreach))
    return err(kErrUpdate, kSubOptionalAttrError, "malformed MP_UNREACH_NLRI NLRI", Bytes(raw.begin(), raw.end()));
  return std::nullopt;
}

// COMMUNITIES, EXTENDED_COMMUNITIES and the route reflection attributes:
// a malformed one withdraws the update's routes (RFC 7606).
void decodeListAttribute(uint8_t flags, uint8_t type, std::span<const uint8_t> v, UpdateMessage& u) {
  Reader val(v);
  switch (type) {
    case kAttrCommunities:
      if (!flagsOk(flags, kFlagOptional | kFlagTransitive) || v.empty() || v.size() % 4) {
        u.treatAsWithdraw = true;
      } else {
        uint32_t c;
        while (val.u32(c)) u.attrs.communities.push_back(c);
      }
      break;
    case kAttrOriginatorId:
      if (!flagsOk(flags, kFlagOptional) || v.size() != 4) u.treatAsWithdraw = true;
      break;
    case kAttrClusterList:
      if (!flagsOk(flags, kFlagOptional) || v.empty() || v.size() % 4) u.treatAsWithdraw = true;
      break;
    case kAttrExtCommunities:
      if (!flagsOk(flags, kFlagOptional | kFlagTransitive) || v.empty() || v.size() % 8) {
        u.treatAsWithdraw = true;
      } else {
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
          ExtendedCommunity c;
          std::copy_n(v.begin() + long(i), 8, c.bytes.begin());
          u.attrs.extCommunities.push_back(c);
        }
      }
      break;
  }
}

// The path attributes of RFC 4271 (ORIGIN to AGGREGATOR): a malformed one
// withdraws the update's routes, or is discarded where RFC 7606 says it
// cannot change the route's selection (ATOMIC_AGGREGATE, AGGREGATOR).
void decodePathAttribute(uint8_t flags, uint8_t type, std::span<const uint8_t> v, const DecodeOptions& opt,
                         UpdateMessage& u) {
  Reader val(v);
  switch (type) {
    case kAttrOrigin: {
      uint8_t o = 0;
      if (!flagsOk(flags, kFlagTransitive) || v.size() != 1 || (val.u8(o), o > 2))
        u.treatAsWithdraw = true;
      else
        u.attrs.origin = Origin(o);
      break;
    }
    case kAttrAsPath:
      if (!flagsOk(flags, kFlagTransitive) || !decodeAsPath(v, opt.as4, u.attrs.asPath)) u.treatAsWithdraw = true;
      break;
    case kAttrNextHop: {
      uint32_t nh = 0;
      if (!flagsOk(flags, kFlagTransitive) || v.size() != 4)
        u.treatAsWithdraw = true;
      else if (val.u32(nh), nh == 0 || nh == 0xffffffffu)
        u.treatAsWithdraw = true;
      else
        u.attrs.nextHop = nh;
      break;
    }
    case kAttrMed: {
      uint32_t m = 0;
      if (!flagsOk(flags, kFlagOptional) || v.size() != 4)
        u.treatAsWithdraw = true;
      else
        u.attrs.med = (val.u32(m), m);
      break;
    }
    case kAttrLocalPref: {
      uint32_t lp = 0;
      if (!flagsOk(flags, kFlagTransitive) || v.size() != 4)
        u.treatAsWithdraw = true;
      else
        u.attrs.localPref = (val.u32(lp), lp);
      break;
    }
    case kAttrAtomicAggregate:
      if (!flagsOk(flags, kFlagTransitive) || !v.empty())
        ++u.discardedAttributes;
      else
        u.attrs.atomicAggregate = true;
      break;
    case kAttrAggregator:
      if (!flagsOk(flags, kFlagOptional | kFlagTransitive) || v.size() != (opt.as4 ? 8u : 6u)) ++u.discardedAttributes;
      break;
  }
}

// One attribute into `u`; an error only where the session must end. `raw`
// is the whole attribute (flags, type, length and value): the data of the
// NOTIFICATION that ends the session over it (RFC 4271 section 6.3).
std::optional<DecodeError> decodeAttribute(uint8_t flags, uint8_t type, std::span<const uint8_t> v,
                                           std::span<const uint8_t> raw, const DecodeOptions& opt, UpdateMessage& u) {
  switch (type) {
    case kAttrOrigin:
    case kAttrAsPath:
    case kAttrNextHop:
    case kAttrMed:
    case kAttrLocalPref:
    case kAttrAtomicAggregate:
    case kAttrAggregator:
      decodePathAttribute(flags, type, v, opt, u);
      return std::nullopt;
    case kAttrCommunities:
    case kAttrOriginatorId:
    case kAttrClusterList:
    case kAttrExtCommunities:
      decodeListAttribute(flags, type, v, u);
      return std::nullopt;
    case kAttrMpReach:
      return decodeMpReach(flags, v, raw, u);
    case kAttrMpUnreach:
      return decodeMpUnreach(flags, v, raw, u);
    case kAttrAs4Path:
    case kAttrAs4Aggregator:
      // Only meaningful between two-octet speakers; malformed copies are dropped.
      if (!flagsOk(flags, kFlagOptional | kFlagTransitive)) ++u.discardedAttributes;
      return std::nullopt;
    default:
      if (!(flags & kFlagOptional))
        return err(kErrUpdate, kSubUnrecognizedWellKnown, fmt::format("unrecognized well-known attribute {}", type),
                   Bytes(raw.begin(), raw.end()));
      return std::nullopt;  // unknown optional attributes are ignored
  }
}

DecodeResult decodeUpdate(std::span<const uint8_t> body, const DecodeOptions& opt) {
  UpdateMessage u;
  Reader r(body);
  uint16_t wlen = 0, alen = 0;
  std::span<const uint8_t> wd, ad;
  if (!r.u16(wlen) || !r.take(wlen, wd) || !r.u16(alen) || !r.take(alen, ad))
    return {std::nullopt, err(kErrUpdate, kSubMalformedAttrList, "withdrawn or attribute length exceeds message")};
  if (!decodePrefixes(wd, u.withdrawn))
    return {std::nullopt, err(kErrUpdate, kSubMalformedAttrList, "malformed withdrawn routes")};
  std::span<const uint8_t> nd;
  r.take(r.left(), nd);
  if (!decodePrefixes(nd, u.nlri)) return {std::nullopt, err(kErrUpdate, kSubInvalidNetwork, "malformed NLRI")};

  bool seen[256] = {};
  Reader a(ad);
  while (!a.empty()) {
    uint8_t flags = 0, type = 0;
    std::span<const uint8_t> v;
    const size_t start = a.offset();
    if (!readAttribute(a, flags, type, v)) {
      // The rest of the list cannot be located: every route here is withdrawn.
      u.treatAsWithdraw = true;
      break;
    }
    if (seen[type]) {
      if (type == kAttrMpReach || type == kAttrMpUnreach)
        return {std::nullopt, err(kErrUpdate, kSubMalformedAttrList, "repeated multiprotocol attribute")};
      continue;  // later copies of any other attribute are dropped
    }
    seen[type] = true;
    if (auto fatal = decodeAttribute(flags, type, v, ad.subspan(start, a.offset() - start), opt, u))
      return {std::nullopt, std::move(*fatal)};
  }

  // Mandatory attributes of announcements.
  bool announces = !u.nlri.empty() || !u.reach.empty();
  if (announces && !u.treatAsWithdraw) {
    bool missing = !seen[kAttrOrigin] || !seen[kAttrAsPath] || (!u.nlri.empty() && !seen[kAttrNextHop]) ||
                   (opt.ibgp && !seen[kAttrLocalPref]);
    if (missing) u.treatAsWithdraw = true;
  }
  return {Message(std::move(u)), std::nullopt};
}

}  // namespace

DecodeResult Decode(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  uint16_t length = 0;
  uint8_t type = 0;
  if (auto e = CheckHeader(bytes, length, type)) return {std::nullopt, std::move(e)};
  if (bytes.size() != length)
    return {std::nullopt,
            err(kErrHeader, kSubBadLength, fmt::format("message length {} but {} bytes", length, bytes.size()))};
  auto body = bytes.subspan(kHeaderSize);
  switch (MessageType(type)) {
    case MessageType::Open:
      return decodeOpen(Reader(body));
    case MessageType::Update:
      return decodeUpdate(body, options);
    case MessageType::Notification: {
      NotificationMessage n{body[0], body[1], Bytes(body.begin() + 2, body.end())};
      return {Message(std::move(n)), std::nullopt};
    }
    case MessageType::Keepalive:
      return {Message(KeepaliveMessage{}), std::nullopt};
    case MessageType::RouteRefresh: {
      RouteRefreshMessage m{Family{uint16_t(body[0] << 8 | body[1]), body[3]}};
      return {Message(m), std::nullopt};
    }
  }
  return {std::nullopt, err(kErrHeader, kSubBadType, "bad message type", Bytes{type})};
}

namespace {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool validUtf8(std::span<const uint8_t> s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = s[i];
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    i += n + 1;
  }
  return true;
}

// The shutdown communication of RFC 9003 as it follows a Cease's text: a
// length octet and that many octets of UTF-8. The text comes from the
// peer: it is quoted with every control character escaped, so it cannot
// forge a log line or a page. A length past the data or text that is not
// UTF-8 is shown as hex, as the operator should learn of it.
std::string shutdownCommunication(std::span<const uint8_t> data) {
  if (data.empty() || data[0] == 0) return "";
  const size_t len = data[0];
  if (len > data.size() - 1 || !validUtf8(data.subspan(1, len))) {
    constexpr size_t kShown = 64;
    const std::string more = data.size() > kShown ? "..." : "";
    return fmt::format(" (malformed shutdown communication: {}{})",
                       base::HexEncode(data.first(std::min(data.size(), kShown))), more);
  }
  std::string out = ": \"";
  for (size_t i = 1; i <= len; ++i) {
    const uint8_t c = data[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && data[i + 1] < 0xa0) {  // a C1 control, U+0080 to U+009F
      out += fmt::format("\\u{:04x}", data[++i] & 0xff);
    } else {
      out += char(c);
    }
  }
  return out + '"';
}

}  // namespace

std::string NotificationText(uint8_t code, uint8_t sub, std::span<const uint8_t> data) {
  switch (code) {
    case kErrHeader:
      return fmt::format("message header error (subcode {})", sub);
    case kErrOpen:
      if (sub == kSubBadPeerAs) return "bad peer AS";
      if (sub == kSubBadHoldTime) return "unacceptable hold time";
      return fmt::format("OPEN message error (subcode {})", sub);
    case kErrUpdate:
      return fmt::format("UPDATE message error (subcode {})", sub);
    case kErrHoldTimer:
      return "hold timer expired";
    case kErrFsm:
      return "finite state machine error";
    case kErrCease:
      switch (sub) {
        case kSubMaxPrefixes:
          return "cease: maximum number of prefixes reached";
        case kSubAdminShutdown:
          return "cease: administrative shutdown" + shutdownCommunication(data);
        case kSubPeerDeconfigured:
          return "cease: peer de-configured";
        case kSubAdminReset:
          return "cease: administrative reset" + shutdownCommunication(data);
        case kSubConnectionRejected:
          return "cease: connection rejected";
        case kSubOtherConfigChange:
          return "cease: other configuration change";
        case kSubCollision:
          return "cease: connection collision resolution";
        case kSubOutOfResources:
          return "cease: out of resources";
      }
      return fmt::format("cease (subcode {})", sub);
  }
  return fmt::format("error code {} subcode {}", code, sub);
}

}  // namespace bgp4
