/*
 * Parses, formats and compares IP addresses and CIDR prefixes, and vets the networks an operator
 * enters. Text of either family is first read into one 128-bit value, and an IPv4-mapped value
 * then becomes plain IPv4, so both spellings of an address compare equal. A prefix stores its
 * network with the host bits cleared, which the containment test relies on. The text helpers
 * further down build on these types, and CanonicalNetwork also consults the table of special
 * ranges.
 */
#include "netutil/cidr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/error.h"
#include "base/text.h"
#include "netutil/addr_class.h"

namespace torvane::netutil {

namespace {

constexpr Uint128 kMappedPrefix = static_cast<Uint128>(0xffff) << 32;

// Compares all upper 96 bits, so the 80 bits before the ffff group must be zero too.
bool isMapped(Uint128 v) { return (v >> 32) == 0xffff; }

Uint128 mask128(int bits) {
  // The early returns are required, since shifting a 128-bit value by 128 is undefined. The same
  // holds for a shift by 32 in mask32.
  if (bits <= 0) return 0;
  if (bits >= 128) return ~static_cast<Uint128>(0);
  return ~static_cast<Uint128>(0) << (128 - bits);
}

uint32_t mask32(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - bits);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal with exactly four parts of 0-255 and no leading zeros.
std::optional<uint32_t> parse4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int val = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      val = val * 10 + (s[i] - '0');
      // Checking after each digit keeps the value below 2560, so a long run of digits cannot
      // overflow.
      if (val > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(val);
    ++parts;
    if (i == s.size()) break;
    // A fifth part is refused here. A trailing dot passes this test but fails on the next round,
    // where no digits are found.
    if (s[i] != '.' || parts == 4) return std::nullopt;
    ++i;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  // Byte offset at which "::" stood, or -1 if there was none. The missing zeros are inserted there
  // once the length of the rest is known.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    int acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexValue(s[off]);
      if (v < 0) break;
      acc = (acc << 4) + v;
      // Refuses a fifth hex digit, which also keeps acc small.
      if (off > 3) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // A dotted tail fills the last four bytes. Without "::" it must therefore start at byte 12;
      // with it, four free bytes are enough. The digits already read as hex are discarded, because
      // parse4 starts again from the beginning of the group.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      ip[i] = static_cast<uint8_t>(*v4 >> 24);
      ip[i + 1] = static_cast<uint8_t>(*v4 >> 16);
      ip[i + 2] = static_cast<uint8_t>(*v4 >> 8);
      ip[i + 3] = static_cast<uint8_t>(*v4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group must be followed by a colon and something more, so "1:2:" is refused.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means too many groups.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the part after "::" to the end and clears the gap. For "1::2", i is 4 and the offset
    // is 2, so n is 12: bytes 2-3 move to 14-15 and bytes 2-13 become zero. Copying from the back
    // keeps overlapping bytes intact.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group of zeros.
    return std::nullopt;
  }
  return ip;
}

Uint128 fromBytes(const std::array<uint8_t, 16>& b) {
  Uint128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// A prefix length: decimal digits only (leading zeros allowed).
std::optional<int> parseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Only guards against overflow; the caller checks the limit of 32 or 128.
    if (n > 0xFFFFFF) return std::nullopt;
  }
  return n;
}

// Reads the address of a CIDR text; keeps whether it was written as IPv4.
struct RawAddr {
  bool written4;
  Uint128 v6;  // mapped form for IPv4
};

std::optional<RawAddr> parseRaw(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      return RawAddr{true, kMappedPrefix | *v4};
    }
    if (c == ':') {
      auto b = parse6(s);
      if (!b) return std::nullopt;
      return RawAddr{false, fromBytes(*b)};
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Addr> Addr::Parse(std::string_view text) {
  auto raw = parseRaw(text);
  if (!raw) return std::nullopt;
  return FromV6(raw->v6);
}

// Decides the family for each 128-bit value, so text, raw bytes and socket addresses all treat
// mapped addresses alike.
Addr Addr::FromV6(Uint128 v6) {
  if (isMapped(v6)) return Addr(true, static_cast<uint32_t>(v6));
  return Addr(false, v6);
}

Addr Addr::From16(const std::array<uint8_t, 16>& bytes) { return FromV6(fromBytes(bytes)); }

// The caller's buffer must be as large as the structure its family implies, since that many bytes
// are copied. The port is ignored, and a null pointer or another family gives no address.
std::optional<Addr> Addr::FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return FromV4(ntohl(in.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return From16(bytes);
  }
  return std::nullopt;
}

// Restores the mapped form for IPv4, giving both families one space to be compared in.
Uint128 Addr::V6() const { return is4_ ? (kMappedPrefix | v_) : v_; }

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b{};
  Uint128 v = V6();
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

std::string Addr::String() const {
  if (is4_) return FormatIPv4(static_cast<uint32_t>(v_));
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(v_ >> (112 - 16 * i));
  // The longest run of at least two zero groups (the first on a tie) becomes "::".
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1". A single zero group is written as 0.
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
    if (j > i) i = j - 1;
  }
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      out += "::";
      i = ze - 1;
      continue;
    }
    // No colon is added at the start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string Addr::SortText() const {
  if (is4_) return SortTextIPv4(static_cast<uint32_t>(v_));
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i) out += ':';
    out += fmt::format("{:04x}", static_cast<uint16_t>(v_ >> (112 - 16 * i)));
  }
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto raw = parseRaw(cidr.substr(0, slash));
  if (!raw) return std::nullopt;
  auto n = parseLength(cidr.substr(slash + 1));
  if (!n) return std::nullopt;
  Prefix p;
  if (raw->written4) {
    if (*n > 32) return std::nullopt;
    p.is4_ = true;
    p.bits_ = *n;
    p.length_ = *n;
    p.net_ = static_cast<uint32_t>(raw->v6) & mask32(*n);
    return p;
  }
  if (*n > 128) return std::nullopt;
  Uint128 net = raw->v6 & mask128(*n);
  p.length_ = *n;
  if (isMapped(net)) {
    // A mapped network (only possible with a length of 96 or more) acts as
    // the IPv4 prefix it spells.
    p.is4_ = true;
    p.bits_ = *n - 96;
    p.net_ = static_cast<uint32_t>(net);
  } else {
    p.is4_ = false;
    p.bits_ = *n;
    p.net_ = net;
  }
  return p;
}

Prefix Prefix::MustParse(std::string_view cidr) {
  auto p = Parse(cidr);
  if (!p) throw base::Error(fmt::format("invalid CIDR address: {}", cidr));
  return *p;
}

Prefix Prefix::FromV4(uint32_t network, int bits) {
  Prefix p;
  p.is4_ = true;
  // An out-of-range length is clamped, not refused: 40 becomes 32 and a negative one 0.
  p.bits_ = bits < 0 ? 0 : (bits > 32 ? 32 : bits);
  p.length_ = p.bits_;
  p.net_ = network & mask32(p.bits_);
  return p;
}

uint32_t Prefix::V4Mask() const { return is4_ ? mask32(bits_) : 0; }

Addr Prefix::Network() const { return is4_ ? Addr::FromV4(static_cast<uint32_t>(net_)) : Addr::FromV6(net_); }

Addr Prefix::Last() const {
  if (is4_) return Addr::FromV4(static_cast<uint32_t>(net_) | ~mask32(bits_));
  return Addr::FromV6(net_ | ~mask128(bits_));
}

// Families do not mix: even ::/0 does not contain an IPv4 address.
bool Prefix::Contains(const Addr& a) const {
  if (is4_) return a.Is4() && Contains(a.V4());
  return a.Is6() && (a.V6() & mask128(bits_)) == net_;
}

std::string Prefix::String() const { return fmt::format("{}/{}", Network().String(), bits_); }

std::string FormatIPv4(uint32_t v4) {
  return fmt::format("{}.{}.{}.{}", v4 >> 24, (v4 >> 16) & 0xff, (v4 >> 8) & 0xff, v4 & 0xff);
}

std::string SortTextIPv4(uint32_t v4) {
  return fmt::format("{:03d}.{:03d}.{:03d}.{:03d}", v4 >> 24, (v4 >> 16) & 0xff, (v4 >> 8) & 0xff, v4 & 0xff);
}

std::optional<uint32_t> ParseIPv4(std::string_view text) { return parse4(text); }

std::string NormalizeIP(std::string_view ip) {
  auto a = Addr::Parse(ip);
  // A text that is no address comes back unchanged, with no error raised.
  if (!a) return std::string(ip);
  return a->SortText();
}

std::pair<std::string, std::string> CIDRToRange(std::string_view cidr) {
  Prefix p = Prefix::MustParse(cidr);
  return {p.First().SortText(), p.Last().SortText()};
}

bool ContainsCIDR(std::string_view cidr, std::string_view ip) {
  auto p = Prefix::Parse(cidr);
  if (!p) return false;
  auto a = Addr::Parse(ip);
  return a && p->Contains(*a);
}

std::string ParseIPOrCIDR(std::string_view input) {
  std::string_view s = base::TrimSpace(input);
  if (s.find('/') == std::string_view::npos) {
    auto a = Addr::Parse(s);
    if (!a) throw base::Error(fmt::format("invalid IP address: {}", s));
    // An IPv4-mapped address is stored in its IPv4 form: "::ffff:a.b.c.d/32"
    // would read back as an IPv6 prefix covering a huge range.
    if (a->Is4()) return a->String() + "/32";
    return std::string(s) + "/128";
  }
  if (!Prefix::Parse(s)) {
    throw base::Error::Wrap("invalid CIDR", base::Error(fmt::format("invalid CIDR address: {}", s)));
  }
  return std::string(s);
}

namespace {

// Ranges no operator's network may overlap, in the order their refusals
// are named: multicast and broadcast for every use, and loopback,
// link-local and unspecified space also for a protected prefix (customer
// space only).
constexpr AddrClass kRefusedEveryUse[] = {AddrClass::Multicast, AddrClass::Broadcast};
constexpr AddrClass kRefusedProtected[] = {AddrClass::Loopback, AddrClass::LinkLocal, AddrClass::Unspecified,
                                           AddrClass::ThisNetwork};

// Two prefixes are either nested or disjoint, so testing each network address against the other
// prefix is enough.
bool overlaps(const Prefix& a, const Prefix& b) { return a.Contains(b.Network()) || b.Contains(a.Network()); }

}  // namespace

std::string CanonicalNetwork(std::string_view input, NetworkUse use) {
  std::optional<Prefix> p;
  std::string bare;
  // Only a whitelist entry may be a bare address, and it is returned without a length. The prefix
  // built from it serves the overlap checks.
  if (input.find('/') == std::string_view::npos && use == NetworkUse::Whitelist) {
    auto a = Addr::Parse(input);
    if (!a) throw base::Error(fmt::format("invalid IP address: {}", input));
    bare = a->String();
    p = Prefix::Parse(bare + (a->Is4() ? "/32" : "/128"));
  } else {
    p = Prefix::Parse(input);
    if (!p) throw base::Error(fmt::format("invalid CIDR address: {}", input));
    auto written = Addr::Parse(input.substr(0, input.find('/')));
    if (!written || written->V6() != p->Network().V6())
      throw base::Error(fmt::format("{} has host bits set (the network is {})", input, p->String()));
    if (p->Bits() == 0) throw base::Error(fmt::format("{} is a default route", input));
  }
  auto refuseOverlap = [&](AddrClass cls) {
    for (const auto& r : SpecialRanges()) {
      if (r.cls == cls && overlaps(*p, Prefix::MustParse(r.cidr)))
        throw base::Error(fmt::format("{} overlaps {} space ({})", input, r.name, r.cidr));
    }
  };
  for (AddrClass cls : kRefusedEveryUse) refuseOverlap(cls);
  if (use == NetworkUse::Protected) {
    for (AddrClass cls : kRefusedProtected) refuseOverlap(cls);
  }
  return bare.empty() ? p->String() : bare;
}

namespace detail {
int MatchBits(const Addr& addr, std::string_view ipText, std::string_view prefix) {
  // Returns the length as written, or -1 for no match. A /0 that matches gives 0, so callers must
  // not take 0 for a failure.
  if (auto p = Prefix::Parse(prefix)) return p->Contains(addr) ? p->Length() : -1;
  // A prefix that is not a CIDR matches only as identical text, and then counts as a full-length
  // host entry.
  if (prefix == ipText) return addr.Is4() ? 32 : 128;
  return -1;
}
}  // namespace detail

std::optional<std::string> NetworkPrefixError(std::string& prefix) {
  if (!Prefix::Parse(prefix).has_value()) return "Invalid CIDR format";
  try {
    // The caller's string is replaced only on success; when CanonicalNetwork throws, it keeps its
    // old value and the reason becomes the returned message.
    prefix = CanonicalNetwork(prefix, NetworkUse::Own);
  } catch (const std::exception& e) {
    return std::string("Invalid CIDR format: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> NetworkPrefixEntryError(const std::string& entry) {
  // Works on a copy because NetworkPrefixError rewrites its argument, and the message must quote
  // the entry as given.
  std::string text = entry;
  if (auto e = NetworkPrefixError(text)) return entry + ": " + *e;
  return std::nullopt;
}

}  // namespace torvane::netutil
