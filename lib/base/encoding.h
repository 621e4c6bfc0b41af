// Byte encodings, random bytes and identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::optional<std::string> HexDecode(std::string_view hex);

// The standard alphabet (RFC 4648, "+/") with "=" padding.
std::string Base64Encode(std::span<const uint8_t> bytes);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::optional<std::string> Base64Decode(std::string_view text);

// Cryptographically secure random bytes; throws base::Error on failure.
std::string RandomBytes(size_t n);

// Random version-4 UUID in 36-character lower-case text form.
std::string NewUUID();

}  // namespace base
