#include "gossip/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace gossip {
namespace {

using msgpack::FieldBool;
using msgpack::FieldRaw;
using msgpack::FieldUint;
using msgpack::Status;
using msgpack::Value;
using msgpack::Writer;

std::string start(MsgType t) { return std::string(1, static_cast<char>(t)); }

// Decodes exactly one map that fills the body.
bool decodeMap(std::string_view body, Value& v) {
  size_t pos = 0;
  if (msgpack::Decode(body, pos, v) != Status::Ok) return false;
  return v.kind == Value::Kind::Map;
}

bool readVsn(const Value& map, Vsn& vsn) {
  std::string raw = FieldRaw(map, "Vsn");
  if (raw.empty()) {
    // Some encoders write byte slices as arrays of integers.
    const Value* v = map.Find("Vsn");
    if (v && v->kind == Value::Kind::Array && v->items.size() == 6) {
      for (size_t k = 0; k < 6; ++k) vsn[k] = static_cast<uint8_t>(v->items[k].AsUint());
      return true;
    }
    return false;
  }
  if (raw.size() != 6) return false;
  for (size_t k = 0; k < 6; ++k) vsn[k] = static_cast<uint8_t>(raw[k]);
  return true;
}

std::string vsnBytes(const Vsn& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

void accusation(std::string& out, const Accusation& m) {
  Writer w(out);
  w.MapHeader(3);
  w.Raw("From");
  w.Raw(m.from);
  w.Raw("Incarnation");
  w.Uint(m.incarnation);
  w.Raw("Node");
  w.Raw(m.node);
}

const uint32_t* crcTable() {
  static uint32_t table[256] = {};
  static bool init = [] {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return true;
  }();
  (void)init;
  return table;
}

}  // namespace

std::string_view NodeStateName(NodeState s) {
  switch (s) {
    case NodeState::Alive:
      return "alive";
    case NodeState::Suspect:
      return "suspect";
    case NodeState::Dead:
      return "dead";
    case NodeState::Left:
      return "left";
  }
  return "unknown";
}

std::string Encode(const Ping& m) {
  std::string out = start(MsgType::Ping);
  Writer w(out);
  uint32_t n = 2 + !m.sourceAddr.empty() + !m.sourceNode.empty() + (m.sourcePort != 0);
  w.MapHeader(n);
  w.Raw("Node");
  w.Raw(m.node);
  w.Raw("SeqNo");
  w.Uint(m.seqNo);
  if (!m.sourceAddr.empty()) {
    w.Raw("SourceAddr");
    w.Raw(m.sourceAddr);
  }
  if (!m.sourceNode.empty()) {
    w.Raw("SourceNode");
    w.Raw(m.sourceNode);
  }
  if (m.sourcePort) {
    w.Raw("SourcePort");
    w.Uint(m.sourcePort);
  }
  return out;
}

std::string Encode(const IndirectPing& m) {
  std::string out = start(MsgType::IndirectPing);
  Writer w(out);
  uint32_t n = 5 + !m.sourceAddr.empty() + !m.sourceNode.empty() + (m.sourcePort != 0);
  w.MapHeader(n);
  w.Raw("Nack");
  w.Bool(m.nack);
  w.Raw("Node");
  w.Raw(m.node);
  w.Raw("Port");
  w.Uint(m.port);
  w.Raw("SeqNo");
  w.Uint(m.seqNo);
  if (!m.sourceAddr.empty()) {
    w.Raw("SourceAddr");
    w.Raw(m.sourceAddr);
  }
  if (!m.sourceNode.empty()) {
    w.Raw("SourceNode");
    w.Raw(m.sourceNode);
  }
  if (m.sourcePort) {
    w.Raw("SourcePort");
    w.Uint(m.sourcePort);
  }
  w.Raw("Target");
  w.Raw(m.target);
  return out;
}

std::string Encode(const Ack& m) {
  std::string out = start(MsgType::Ack);
  Writer w(out);
  w.MapHeader(2);
  w.Raw("Payload");
  w.BytesOrNil(m.payload);
  w.Raw("SeqNo");
  w.Uint(m.seqNo);
  return out;
}

std::string Encode(const Nack& m) {
  std::string out = start(MsgType::Nack);
  Writer w(out);
  w.MapHeader(1);
  w.Raw("SeqNo");
  w.Uint(m.seqNo);
  return out;
}

std::string EncodeSuspect(const Accusation& m) {
  std::string out = start(MsgType::Suspect);
  accusation(out, m);
  return out;
}

std::string EncodeDead(const Accusation& m) {
  std::string out = start(MsgType::Dead);
  accusation(out, m);
  return out;
}

std::string Encode(const Alive& m) {
  std::string out = start(MsgType::Alive);
  Writer w(out);
  w.MapHeader(6);
  w.Raw("Addr");
  w.Raw(m.addr);
  w.Raw("Incarnation");
  w.Uint(m.incarnation);
  w.Raw("Meta");
  w.BytesOrNil(m.meta);
  w.Raw("Node");
  w.Raw(m.node);
  w.Raw("Port");
  w.Uint(m.port);
  w.Raw("Vsn");
  w.Raw(vsnBytes(m.vsn));
  return out;
}

std::string EncodeErr(std::string_view error) {
  std::string out = start(MsgType::Err);
  Writer w(out);
  w.MapHeader(1);
  w.Raw("Error");
  w.Raw(error);
  return out;
}

std::string EncodeUserPacket(std::string_view payload) {
  std::string out = start(MsgType::User);
  out.append(payload);
  return out;
}

std::string EncodePushPull(bool join, const std::vector<PushNodeState>& nodes, std::string_view userState) {
  std::string out = start(MsgType::PushPull);
  Writer w(out);
  w.MapHeader(3);
  w.Raw("Join");
  w.Bool(join);
  w.Raw("Nodes");
  w.Uint(nodes.size());
  w.Raw("UserStateLen");
  w.Uint(userState.size());
  for (const auto& n : nodes) {
    w.MapHeader(7);
    w.Raw("Addr");
    w.Raw(n.addr);
    w.Raw("Incarnation");
    w.Uint(n.incarnation);
    w.Raw("Meta");
    w.BytesOrNil(n.meta);
    w.Raw("Name");
    w.Raw(n.name);
    w.Raw("Port");
    w.Uint(n.port);
    w.Raw("State");
    w.Uint(static_cast<uint8_t>(n.state));
    w.Raw("Vsn");
    w.Raw(vsnBytes(n.vsn));
  }
  out.append(userState);
  return out;
}

std::string EncodeUserStream(std::string_view payload) {
  std::string out = start(MsgType::User);
  Writer w(out);
  w.MapHeader(1);
  w.Raw("UserMsgLen");
  w.Uint(payload.size());
  out.append(payload);
  return out;
}

std::string EncodeCompound(const std::vector<std::string>& parts) {
  std::string out = start(MsgType::Compound);
  out.push_back(static_cast<char>(parts.size()));
  for (const auto& p : parts) {
    out.push_back(static_cast<char>((p.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(p.size() & 0xff));
  }
  for (const auto& p : parts) out.append(p);
  return out;
}

bool Decode(std::string_view body, Ping& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.node = FieldRaw(v, "Node");
  m.seqNo = static_cast<uint32_t>(FieldUint(v, "SeqNo"));
  m.sourceAddr = FieldRaw(v, "SourceAddr");
  m.sourceNode = FieldRaw(v, "SourceNode");
  m.sourcePort = static_cast<uint16_t>(FieldUint(v, "SourcePort"));
  return true;
}

bool Decode(std::string_view body, IndirectPing& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.nack = FieldBool(v, "Nack");
  m.node = FieldRaw(v, "Node");
  m.port = static_cast<uint16_t>(FieldUint(v, "Port"));
  m.seqNo = static_cast<uint32_t>(FieldUint(v, "SeqNo"));
  m.sourceAddr = FieldRaw(v, "SourceAddr");
  m.sourceNode = FieldRaw(v, "SourceNode");
  m.sourcePort = static_cast<uint16_t>(FieldUint(v, "SourcePort"));
  m.target = FieldRaw(v, "Target");
  return m.target.size() == 4 || m.target.size() == 16;
}

bool Decode(std::string_view body, Ack& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.payload = FieldRaw(v, "Payload");
  m.seqNo = static_cast<uint32_t>(FieldUint(v, "SeqNo"));
  return true;
}

bool Decode(std::string_view body, Nack& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.seqNo = static_cast<uint32_t>(FieldUint(v, "SeqNo"));
  return true;
}

bool Decode(std::string_view body, Accusation& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.from = FieldRaw(v, "From");
  m.incarnation = static_cast<uint32_t>(FieldUint(v, "Incarnation"));
  m.node = FieldRaw(v, "Node");
  return !m.node.empty();
}

bool Decode(std::string_view body, Alive& m) {
  Value v;
  if (!decodeMap(body, v)) return false;
  m.addr = FieldRaw(v, "Addr");
  m.incarnation = static_cast<uint32_t>(FieldUint(v, "Incarnation"));
  m.meta = FieldRaw(v, "Meta");
  m.node = FieldRaw(v, "Node");
  m.port = static_cast<uint16_t>(FieldUint(v, "Port"));
  if (!readVsn(v, m.vsn)) return false;
  return !m.node.empty() && (m.addr.size() == 4 || m.addr.size() == 16);
}

bool DecodeErr(std::string_view body, std::string& error) {
  Value v;
  if (!decodeMap(body, v)) return false;
  error = FieldRaw(v, "Error");
  return true;
}

bool SplitCompound(std::string_view body, std::vector<std::string_view>& parts, bool& truncated) {
  truncated = false;
  parts.clear();
  if (body.empty()) return false;
  size_t n = static_cast<uint8_t>(body[0]);
  if (body.size() < 1 + 2 * n) return false;
  size_t off = 1 + 2 * n;
  for (size_t k = 0; k < n; ++k) {
    size_t len = (static_cast<uint8_t>(body[1 + 2 * k]) << 8) | static_cast<uint8_t>(body[2 + 2 * k]);
    if (body.size() - off < len) {
      truncated = true;
      break;
    }
    parts.push_back(body.substr(off, len));
    off += len;
  }
  return true;
}

uint32_t Crc32(std::string_view data) {
  const uint32_t* t = crcTable();
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : data) c = t[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string WrapCrc(std::string_view msg) {
  std::string out = start(MsgType::HasCrc);
  uint32_t c = Crc32(msg);
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((c >> (8 * k)) & 0xff));
  out.append(msg);
  return out;
}

std::optional<std::string_view> UnwrapCrc(std::string_view packet) {
  if (packet.size() < 5 || static_cast<uint8_t>(packet[0]) != static_cast<uint8_t>(MsgType::HasCrc))
    return std::nullopt;
  uint32_t want = 0;
  for (int k = 1; k <= 4; ++k) want = (want << 8) | static_cast<uint8_t>(packet[k]);
  std::string_view rest = packet.substr(5);
  if (Crc32(rest) != want) return std::nullopt;
  return rest;
}

std::optional<std::string> LzwDecompress(std::string_view data, size_t maxOut) {
  constexpr int kClear = 256, kEof = 257, kMaxWidth = 12;
  constexpr int kInvalid = 0xffff;
  std::vector<uint16_t> prefix(1 << kMaxWidth);
  std::vector<uint8_t> suffix(1 << kMaxWidth);
  std::string out;
  std::string scratch;
  int width = 9, hi = kEof, overflow = 1 << width, last = kInvalid;
  uint32_t bits = 0;
  int nbits = 0;
  size_t pos = 0;
  // Writes the string of `code` into scratch (reversed walk) and returns its first byte.
  auto expand = [&](int code) -> uint8_t {
    scratch.clear();
    while (code >= kClear) {
      scratch.push_back(static_cast<char>(suffix[code]));
      code = prefix[code];
    }
    scratch.push_back(static_cast<char>(code));
    std::reverse(scratch.begin(), scratch.end());
    return static_cast<uint8_t>(scratch[0]);
  };
  while (true) {
    while (nbits < width) {
      if (pos >= data.size()) return std::nullopt;  // ended without the end code
      bits |= static_cast<uint32_t>(static_cast<uint8_t>(data[pos++])) << nbits;
      nbits += 8;
    }
    int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width;
    nbits -= width;
    if (code == kClear) {
      width = 9;
      hi = kEof;
      overflow = 1 << width;
      last = kInvalid;
      continue;
    }
    if (code == kEof) return out;
    uint8_t first;
    if (code < kClear) {
      scratch.assign(1, static_cast<char>(code));
      first = static_cast<uint8_t>(code);
    } else if (code > kEof && code < hi) {
      first = expand(code);
    } else if (code == hi && last != kInvalid) {
      // The code being defined: the previous string plus its own first byte.
      uint8_t lf = expand(last);
      scratch.push_back(static_cast<char>(lf));
      first = lf;
    } else {
      return std::nullopt;
    }
    if (out.size() + scratch.size() > maxOut) return std::nullopt;
    out.append(scratch);
    if (last != kInvalid) {
      suffix[hi] = first;
      prefix[hi] = static_cast<uint16_t>(last);
    }
    last = code;
    ++hi;
    if (hi >= overflow) {
      if (width == kMaxWidth) {
        last = kInvalid;
        --hi;
      } else {
        ++width;
        overflow = 1 << width;
      }
    }
  }
}

std::string LzwCompress(std::string_view data) {
  constexpr int kEof = 257, kMaxCode = 4095;
  std::string out;
  uint32_t bits = 0;
  int nbits = 0, width = 9;
  auto emit = [&](int code) {
    bits |= static_cast<uint32_t>(code) << nbits;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  // Dictionary: (prefix code << 8 | byte) -> code.
  std::unordered_map<int, int> table;
  int hi = kEof, overflow = 1 << width;
  int cur = -1;
  for (unsigned char ch : data) {
    if (cur < 0) {
      cur = ch;
      continue;
    }
    int key = (cur << 8) | ch;
    if (auto it = table.find(key); it != table.end()) {
      cur = it->second;
      continue;
    }
    emit(cur);
    cur = ch;
    ++hi;
    if (hi >= overflow) {
      ++width;
      overflow <<= 1;
    }
    if (hi == kMaxCode) {
      // Table full: clear at the current width, restart at 9 bits.
      emit(256);
      width = 9;
      hi = kEof;
      overflow = 1 << width;
      table.clear();
    } else {
      table[key] = hi;
    }
  }
  if (cur >= 0) {
    emit(cur);
    ++hi;
    if (hi >= overflow) {
      ++width;
      overflow <<= 1;
    }
  }
  emit(kEof);
  if (nbits > 0) out.push_back(static_cast<char>(bits & 0xff));
  return out;
}

std::optional<std::string> DecodeCompress(std::string_view body, size_t maxOut) {
  Value v;
  if (!decodeMap(body, v)) return std::nullopt;
  if (FieldUint(v, "Algo") != 0) return std::nullopt;
  const Value* buf = v.Find("Buf");
  if (!buf || buf->kind != Value::Kind::Raw) return std::nullopt;
  return LzwDecompress(buf->raw, maxOut);
}

std::string EncodeCompress(std::string_view msg) {
  std::string out = start(MsgType::Compress);
  Writer w(out);
  w.MapHeader(2);
  w.Raw("Algo");
  w.Uint(0);
  w.Raw("Buf");
  w.Raw(LzwCompress(msg));
  return out;
}

msgpack::Status StreamMessageLength(std::string_view buf, size_t& len) {
  if (buf.empty()) return Status::Incomplete;
  auto type = static_cast<MsgType>(static_cast<uint8_t>(buf[0]));
  size_t pos = 1;
  Value v;
  Status s = msgpack::Decode(buf, pos, v);
  if (s != Status::Ok) return s;
  if (v.kind != Value::Kind::Map) return Status::Malformed;
  switch (type) {
    case MsgType::Ping:
    case MsgType::Ack:
    case MsgType::Err:
    case MsgType::Compress:
      len = pos;
      return Status::Ok;
    case MsgType::User: {
      uint64_t n = FieldUint(v, "UserMsgLen");
      if (buf.size() - pos < n) return Status::Incomplete;
      len = pos + n;
      return Status::Ok;
    }
    case MsgType::PushPull: {
      uint64_t nodes = FieldUint(v, "Nodes");
      uint64_t user = FieldUint(v, "UserStateLen");
      for (uint64_t k = 0; k < nodes; ++k) {
        Value n;
        s = msgpack::Decode(buf, pos, n);
        if (s != Status::Ok) return s;
      }
      if (buf.size() - pos < user) return Status::Incomplete;
      len = pos + user;
      return Status::Ok;
    }
    default:
      return Status::Malformed;
  }
}

bool DecodePushPull(std::string_view msg, PushPullHeader& header, std::vector<PushNodeState>& nodes,
                    std::string& userState) {
  if (msg.empty() || static_cast<uint8_t>(msg[0]) != static_cast<uint8_t>(MsgType::PushPull)) return false;
  size_t pos = 1;
  Value h;
  if (msgpack::Decode(msg, pos, h) != Status::Ok || h.kind != Value::Kind::Map) return false;
  header.join = FieldBool(h, "Join");
  header.nodes = FieldUint(h, "Nodes");
  header.userStateLen = FieldUint(h, "UserStateLen");
  nodes.clear();
  for (uint64_t k = 0; k < header.nodes; ++k) {
    Value n;
    if (msgpack::Decode(msg, pos, n) != Status::Ok || n.kind != Value::Kind::Map) return false;
    PushNodeState st;
    st.addr = FieldRaw(n, "Addr");
    st.incarnation = static_cast<uint32_t>(FieldUint(n, "Incarnation"));
    st.meta = FieldRaw(n, "Meta");
    st.name = FieldRaw(n, "Name");
    st.port = static_cast<uint16_t>(FieldUint(n, "Port"));
    uint64_t state = FieldUint(n, "State");
    if (state > 3) continue;
    st.state = static_cast<NodeState>(state);
    if (!readVsn(n, st.vsn)) continue;
    if (st.name.empty() || (st.addr.size() != 4 && st.addr.size() != 16)) continue;
    nodes.push_back(std::move(st));
  }
  if (msg.size() - pos < header.userStateLen) return false;
  userState.assign(msg.substr(pos, header.userStateLen));
  return true;
}

bool DecodeUserStream(std::string_view msg, std::string& payload) {
  if (msg.empty() || static_cast<uint8_t>(msg[0]) != static_cast<uint8_t>(MsgType::User)) return false;
  size_t pos = 1;
  Value h;
  if (msgpack::Decode(msg, pos, h) != Status::Ok || h.kind != Value::Kind::Map) return false;
  uint64_t n = FieldUint(h, "UserMsgLen");
  if (msg.size() - pos < n) return false;
  payload.assign(msg.substr(pos, n));
  return true;
}

std::string IpToText(std::string_view raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) {
    if (!inet_ntop(AF_INET, raw.data(), buf, sizeof buf)) return {};
  } else if (raw.size() == 16) {
    // An IPv4-mapped address reads as plain IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw.data(), mapped, 12) == 0) return IpToText(raw.substr(12));
    if (!inet_ntop(AF_INET6, raw.data(), buf, sizeof buf)) return {};
  } else {
    return {};
  }
  return buf;
}

std::string IpFromText(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

}  // namespace gossip
