// REST API keys: "qh_" and 64 lower-case hex digits of 32 random bytes.
// The store keeps the bcrypt hash (cost 10) of the 32 raw bytes and the
// first 11 characters of the key as its lookup prefix; the key text is
// shown once and never stored or logged.
#pragma once

#include <string>
#include <string_view>

namespace torvane::web {

inline constexpr char kAPIKeyPrefix[] = "qh_";
inline constexpr size_t kAPIKeyRawBytes = 32;
inline constexpr size_t kAPIKeyLookupLength = 11;  // "qh_" + 8 hex digits

struct GeneratedAPIKey {
  std::string Key;  // 67 characters
  std::string Raw;  // the 32 bytes the hex digits encode
};

// bcrypt reads a C string, so raw bytes holding a zero byte are drawn
// again; the hash is always of all 32 bytes. Throws base::Error when the
// random source fails.
GeneratedAPIKey generateAPIKey();
// 32 lower-case hex digits of 16 random bytes.
std::string generateKeyID();
// The key's lookup prefix (its first 11 characters).
std::string APIKeyLookupPrefix(std::string_view key);
// bcrypt (cost 10) of the raw bytes.
std::string HashAPIKeyBytes(const std::string& raw);
// Constant-time bcrypt comparison of raw bytes with a stored hash.
bool CheckAPIKeyBytes(const std::string& raw, const std::string& hash);
// SHA-256 (32 raw bytes) of the whole key text as presented: the name
// under which a proven key is remembered (storage::APIKeyStore).
std::string APIKeyDigest(std::string_view key);

}  // namespace torvane::web
