#include "gossip/msgpack.h"

#include <cstring>

namespace gossip::msgpack {
namespace {

constexpr int kMaxDepth = 32;
// A count in a header larger than this many items is refused before any
// allocation (each item takes at least one byte of input anyway).
constexpr uint64_t kMaxItems = 1u << 20;

struct Cursor {
  std::string_view d;
  size_t p;
  bool need(size_t n) const { return d.size() - p >= n; }
  uint64_t be(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(d[p + k]);
    p += n;
    return v;
  }
};

Status decode(Cursor& c, Value& out, int depth);

Status readRaw(Cursor& c, size_t n, Value& out, Value::Kind kind) {
  if (!c.need(n)) return Status::Incomplete;
  out.kind = kind;
  out.raw.assign(c.d.substr(c.p, n));
  c.p += n;
  return Status::Ok;
}

Status readArray(Cursor& c, uint64_t n, Value& out, int depth) {
  if (n > kMaxItems || n > c.d.size() - c.p) return n > kMaxItems ? Status::Malformed : Status::Incomplete;
  out.kind = Value::Kind::Array;
  out.items.resize(n);
  for (auto& item : out.items) {
    Status s = decode(c, item, depth + 1);
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

Status readMap(Cursor& c, uint64_t n, Value& out, int depth) {
  if (n > kMaxItems || 2 * n > c.d.size() - c.p) return n > kMaxItems ? Status::Malformed : Status::Incomplete;
  out.kind = Value::Kind::Map;
  out.keys.resize(n);
  out.items.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    Value k;
    Status s = decode(c, k, depth + 1);
    if (s != Status::Ok) return s;
    if (k.kind == Value::Kind::Raw) out.keys[i] = std::move(k.raw);
    s = decode(c, out.items[i], depth + 1);
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

// A big-endian count or value of `n` bytes.
Status readWidth(Cursor& c, int n, uint64_t& v) {
  if (!c.need(static_cast<size_t>(n))) return Status::Incomplete;
  v = c.be(n);
  return Status::Ok;
}

// uint 8..64, int 8..64, float 32 and 64 (0xca..0xd3).
Status readNumber(Cursor& c, uint8_t t, Value& out) {
  uint64_t v = 0;
  if (t >= 0xcc && t <= 0xcf) {
    Status s = readWidth(c, 1 << (t - 0xcc), v);
    if (s != Status::Ok) return s;
    out.kind = Value::Kind::Uint;
    out.u = v;
    return Status::Ok;
  }
  if (t >= 0xd0 && t <= 0xd3) {
    int n = 1 << (t - 0xd0);
    Status s = readWidth(c, n, v);
    if (s != Status::Ok) return s;
    out.kind = Value::Kind::Int;
    int shift = 64 - 8 * n;
    out.i = shift ? static_cast<int64_t>(v << shift) >> shift : static_cast<int64_t>(v);
    return Status::Ok;
  }
  Status s = readWidth(c, t == 0xca ? 4 : 8, v);
  if (s != Status::Ok) return s;
  out.kind = Value::Kind::Float;
  if (t == 0xca) {
    uint32_t b = static_cast<uint32_t>(v);
    float fl;
    std::memcpy(&fl, &b, 4);
    out.f = fl;
  } else {
    std::memcpy(&out.f, &v, 8);
  }
  return Status::Ok;
}

// str, bin, array and map with a count of 1, 2 or 4 bytes.
Status readCounted(Cursor& c, uint8_t t, Value& out, int depth) {
  int w = 0;
  switch (t) {
    case 0xd9:
    case 0xc4:
      w = 1;
      break;
    case 0xda:
    case 0xc5:
    case 0xdc:
    case 0xde:
      w = 2;
      break;
    default:
      w = 4;
      break;  // 0xdb, 0xc6, 0xdd, 0xdf
  }
  uint64_t n = 0;
  Status s = readWidth(c, w, n);
  if (s != Status::Ok) return s;
  if (t == 0xdc || t == 0xdd) return readArray(c, n, out, depth);
  if (t == 0xde || t == 0xdf) return readMap(c, n, out, depth);
  return readRaw(c, n, out, Value::Kind::Raw);
}

// fixext 1..16 and ext 8..32: the type byte is skipped, the data kept raw.
Status readExt(Cursor& c, uint8_t t, Value& out) {
  if (t >= 0xd4 && t <= 0xd8) {
    size_t n = size_t(1) << (t - 0xd4);
    if (!c.need(1)) return Status::Incomplete;
    c.p += 1;
    return readRaw(c, n, out, Value::Kind::Ext);
  }
  int w = 1 << (t - 0xc7);
  if (!c.need(static_cast<size_t>(w) + 1)) return Status::Incomplete;
  size_t n = c.be(w);
  c.p += 1;
  return readRaw(c, n, out, Value::Kind::Ext);
}

Status decode(Cursor& c, Value& out, int depth) {
  if (depth > kMaxDepth) return Status::Malformed;
  if (!c.need(1)) return Status::Incomplete;
  uint8_t t = static_cast<uint8_t>(c.d[c.p++]);
  out = Value{};
  if (t <= 0x7f) {
    out.kind = Value::Kind::Uint;
    out.u = t;
    return Status::Ok;
  }
  if (t >= 0xe0) {
    out.kind = Value::Kind::Int;
    out.i = static_cast<int8_t>(t);
    return Status::Ok;
  }
  if ((t & 0xe0) == 0xa0) return readRaw(c, t & 0x1f, out, Value::Kind::Raw);
  if ((t & 0xf0) == 0x90) return readArray(c, t & 0x0f, out, depth);
  if ((t & 0xf0) == 0x80) return readMap(c, t & 0x0f, out, depth);
  switch (t) {
    case 0xc0:
      return Status::Ok;
    case 0xc2:
    case 0xc3:
      out.kind = Value::Kind::Bool;
      out.b = t == 0xc3;
      return Status::Ok;
    case 0xca:
    case 0xcb:
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return readNumber(c, t, out);
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb:
    case 0xdc:
    case 0xdd:
    case 0xde:
    case 0xdf:
      return readCounted(c, t, out, depth);
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return readExt(c, t, out);
    default:
      return Status::Malformed;
  }
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

uint64_t Value::AsUint() const {
  if (kind == Kind::Uint) return u;
  if (kind == Kind::Int) return static_cast<uint64_t>(i);
  return 0;
}

int64_t Value::AsInt() const {
  if (kind == Kind::Int) return i;
  if (kind == Kind::Uint) return static_cast<int64_t>(u);
  return 0;
}

bool Value::AsBool() const { return kind == Kind::Bool && b; }

const std::string& Value::AsRaw() const {
  static const std::string empty;
  return kind == Kind::Raw ? raw : empty;
}

Status Decode(std::string_view data, size_t& pos, Value& out) {
  if (pos > data.size()) return Status::Malformed;
  Cursor c{data, pos};
  Status s = decode(c, out, 0);
  if (s == Status::Ok) pos = c.p;
  return s;
}

uint64_t FieldUint(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  return v ? v->AsUint() : 0;
}

bool FieldBool(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  return v && v->AsBool();
}

std::string FieldRaw(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  return v ? v->AsRaw() : std::string();
}

void Writer::be(uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

void Writer::MapHeader(uint32_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(char(0xde));
    be(n, 2);
  } else {
    out_.push_back(char(0xdf));
    be(n, 4);
  }
}

void Writer::ArrayHeader(uint32_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(char(0xdc));
    be(n, 2);
  } else {
    out_.push_back(char(0xdd));
    be(n, 4);
  }
}

void Writer::Raw(std::string_view s) {
  if (s.size() < 32) {
    out_.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xffff) {
    out_.push_back(char(0xda));
    be(s.size(), 2);
  } else {
    out_.push_back(char(0xdb));
    be(s.size(), 4);
  }
  out_.append(s);
}

void Writer::Uint(uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_.push_back(char(0xcc));
    be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(char(0xcd));
    be(v, 2);
  } else if (v <= 0xffffffffu) {
    out_.push_back(char(0xce));
    be(v, 4);
  } else {
    out_.push_back(char(0xcf));
    be(v, 8);
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  if (v >= -32) {
    out_.push_back(static_cast<char>(static_cast<int8_t>(v)));
  } else if (v >= INT8_MIN) {
    out_.push_back(char(0xd0));
    be(static_cast<uint8_t>(v), 1);
  } else if (v >= INT16_MIN) {
    out_.push_back(char(0xd1));
    be(static_cast<uint16_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(char(0xd2));
    be(static_cast<uint32_t>(v), 4);
  } else {
    out_.push_back(char(0xd3));
    be(static_cast<uint64_t>(v), 8);
  }
}

void Writer::Float64(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  out_.push_back(char(0xcb));
  be(b, 8);
}

}  // namespace gossip::msgpack
