#include "bgp4/types.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace bgp4 {

std::string FamilyName(Family f) {
  if (f == kIPv4Unicast) return "ipv4-unicast";
  if (f == kIPv4FlowSpec) return "ipv4-flowspec";
  return fmt::format("afi-{}/safi-{}", f.afi, f.safi);
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t out = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out = (out << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string FormatPrefix(const Prefix& p) { return fmt::format("{}/{}", FormatIPv4(p.addr), p.len); }

ExtendedCommunity ExtendedCommunity::TrafficRate(uint16_t as, float bytesPerSecond) {
  ExtendedCommunity c;
  c.bytes[0] = 0x80;
  c.bytes[1] = 0x06;
  c.bytes[2] = uint8_t(as >> 8);
  c.bytes[3] = uint8_t(as);
  uint32_t bits = std::bit_cast<uint32_t>(bytesPerSecond);
  for (int i = 0; i < 4; ++i) c.bytes[4 + i] = uint8_t(bits >> (24 - 8 * i));
  return c;
}

float ExtendedCommunity::Rate() const {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | bytes[4 + i];
  return std::bit_cast<float>(bits);
}

}  // namespace bgp4
