// Address and prefix helpers.
//
// Address texts: dotted-decimal IPv4 with no leading zeros, every standard
// IPv6 text form, no zone suffix; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is an IPv4 address. A prefix is such an address, "/"
// and a length in decimal digits within the family's bits.
//
// Hot paths use the integer forms (Addr, Prefix); the text forms are for
// storage, display and the few functions that take operator input.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace torvane::netutil {

__extension__ typedef unsigned __int128 Uint128;

// One IPv4 or IPv6 address. IPv4 addresses (also those read from the
// IPv4-mapped IPv6 form) are kept as IPv4.
class Addr {
 public:
  Addr() = default;
  static std::optional<Addr> Parse(std::string_view text);
  static Addr FromV4(uint32_t v4) { return Addr(true, v4); }
  // A mapped address (::ffff:a.b.c.d) becomes IPv4.
  static Addr FromV6(Uint128 v6);
  static Addr From16(const std::array<uint8_t, 16>& bytes);
  // The address of an AF_INET or AF_INET6 socket address (a mapped one
  // becomes IPv4); none for another family or nullptr.
  static std::optional<Addr> FromSockaddr(const sockaddr* sa);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // The IPv4 address in host order (0 for an IPv6 address).
  uint32_t V4() const { return is4_ ? static_cast<uint32_t>(v_) : 0; }
  // The 128-bit form; an IPv4 address gives its mapped form.
  Uint128 V6() const;
  std::array<uint8_t, 16> As16() const;

  // Canonical text: dotted decimal, or RFC 5952 compressed IPv6.
  std::string String() const;
  // Sortable text: 192.000.002.001, or eight four-digit hex groups.
  std::string SortText() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (a.is4_ != b.is4_) return a.is4_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.v_ == b.v_ ? std::strong_ordering::equal
                        : (a.v_ < b.v_ ? std::strong_ordering::less : std::strong_ordering::greater);
  }

 private:
  Addr(bool is4, Uint128 v) : is4_(is4), v_(v) {}
  bool is4_ = true;
  Uint128 v_ = 0;
};

// A parsed CIDR prefix with its network (host bits cleared).
//
// An IPv6-written prefix whose network is an IPv4-mapped address with a
// length of at least 96 acts as the IPv4 prefix of length - 96 (its addresses
// read as IPv4); every other IPv6 prefix never contains an IPv4 address.
class Prefix {
 public:
  Prefix() = default;
  // nullopt when the text does not read as CIDR.
  static std::optional<Prefix> Parse(std::string_view cidr);
  // Throws base::Error "invalid CIDR address: <text>" when it does not read.
  static Prefix MustParse(std::string_view cidr);
  // An IPv4 prefix from integers; bits above 32 are clamped.
  static Prefix FromV4(uint32_t network, int bits);

  bool Is4() const { return is4_; }
  // Prefix length within its family (0-32 or 0-128).
  int Bits() const { return bits_; }
  // Prefix length as written (for a mapped IPv6 prefix, 96 more than Bits).
  int Length() const { return length_; }

  Addr Network() const;
  Addr First() const { return Network(); }
  Addr Last() const;

  // IPv4 network and mask in host order (0 for an IPv6 prefix).
  uint32_t V4Network() const { return is4_ ? static_cast<uint32_t>(net_) : 0; }
  uint32_t V4Mask() const;

  bool Contains(uint32_t v4) const { return is4_ && (v4 & V4Mask()) == static_cast<uint32_t>(net_); }
  bool Contains(const Addr& a) const;
  // Every address of `inner` is one of this prefix's.
  bool Covers(const Prefix& inner) const {
    return is4_ == inner.is4_ && bits_ <= inner.bits_ && Contains(inner.First());
  }

  // Canonical text of the network: "10.0.0.0/8", "2001:db8::/32".
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  bool is4_ = true;
  int bits_ = 0;
  int length_ = 0;
  Uint128 net_ = 0;
};

// Dotted-decimal text of an IPv4 address in host order.
std::string FormatIPv4(uint32_t v4);
// Sortable text of an IPv4 address in host order ("010.001.002.003").
std::string SortTextIPv4(uint32_t v4);
// Reads dotted-decimal IPv4 (no leading zeros) into host order.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// The sortable text of an address; text that is no address comes back
// unchanged.
std::string NormalizeIP(std::string_view ip);

// Sortable texts of the first and the last address of a prefix. Throws
// base::Error "invalid CIDR address: <text>" when the text does not read.
std::pair<std::string, std::string> CIDRToRange(std::string_view cidr);

// True when both texts read and the prefix contains the address.
bool ContainsCIDR(std::string_view cidr, std::string_view ip);

// Operator input in prefix form: a bare address gets "/32" or "/128"; a
// CIDR comes back as typed (host bits are kept). Surrounding white space
// is removed. Throws base::Error "invalid IP address: <text>" or
// "invalid CIDR: <parser error>".
std::string ParseIPOrCIDR(std::string_view input);

// What an operator's network names, for CanonicalNetwork.
enum class NetworkUse {
  Own,        // a prefix of the own network
  Protected,  // a protected customer prefix: customer space only
  Whitelist,  // a whitelist entry: a bare address stays an address
};

// Operator input of a network in its canonical text ("10.0.0.0/24",
// "2001:db8::/32", and for a whitelist a bare address as "192.0.2.7"). The
// text must already read as CIDR (or, for a whitelist, as an address); it
// is refused with a base::Error naming the reason when its host bits are set
// (10.0.0.5/24: the network is 10.0.0.0/24; refused rather than widened, so
// nothing covers more than was typed), when it is a default route (/0), and
// when it overlaps multicast or the limited broadcast address. A protected
// prefix also may not overlap loopback, link-local or the unspecified range
// (0.0.0.0/8, ::/128).
std::string CanonicalNetwork(std::string_view input, NetworkUse use);

// A prefix of the own network as every writer of one checks it (the
// Prefixes page, REST, the configuration file, the setup wizard): it must
// read as CIDR ("Invalid CIDR format") and pass CanonicalNetwork for
// NetworkUse::Own ("Invalid CIDR format: <reason>"). On success the text is
// made canonical in place.
std::optional<std::string> NetworkPrefixError(std::string& prefix);
// One entry of a list of own-network prefixes (the configuration's
// network.prefixes, the setup wizard's rows): "<entry>: " and the fault of
// NetworkPrefixError, or nothing. The entry itself is left as it is.
std::optional<std::string> NetworkPrefixEntryError(const std::string& entry);

// One candidate of a longest-prefix match; Prefix is CIDR text or a bare
// address, Label is whatever the caller wants back.
template <typename L>
struct PrefixEntry {
  std::string Prefix;
  L Label{};
};

namespace detail {
// Matched length of one entry against a parsed address, or -1.
int MatchBits(const Addr& addr, std::string_view ipText, std::string_view prefix);
}  // namespace detail

// The entry whose prefix contains the address with the longest length;
// the earlier entry wins a tie. A bare-address entry matches only the
// identical text. nullopt when the address does not read or none matches.
template <typename L>
std::optional<PrefixEntry<L>> MatchLongestPrefix(std::string_view ip, std::span<const PrefixEntry<L>> entries) {
  auto addr = Addr::Parse(ip);
  if (!addr) return std::nullopt;
  const PrefixEntry<L>* best = nullptr;
  int bestBits = -1;
  for (const auto& e : entries) {
    int bits = detail::MatchBits(*addr, ip, e.Prefix);
    if (bits > bestBits) {
      best = &e;
      bestBits = bits;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

template <typename L>
std::optional<PrefixEntry<L>> MatchLongestPrefix(std::string_view ip, const std::vector<PrefixEntry<L>>& entries) {
  return MatchLongestPrefix(ip, std::span<const PrefixEntry<L>>(entries));
}

}  // namespace torvane::netutil
