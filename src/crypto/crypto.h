// Decryption of "ENC:" configuration values under the node key, and the
// keyed digest that authenticates messages between nodes.
//
// An encrypted value is "ENC:" followed by standard Base64 (with padding) of
// a 12-byte nonce and the AES-256-GCM ciphertext with its 16-byte tag, sealed
// without additional data. The node itself never writes such values; they
// are prepared outside for the node that reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::crypto {

using Key = std::array<uint8_t, 32>;

// Environment variables that replace the built-in key material of the node
// key: the text used when the machine has no identity, and the suffix
// appended to the identity before hashing.
inline constexpr const char* kKeyFallbackEnv = "TORVANE_NODE_KEY_FALLBACK";
inline constexpr const char* kKeySuffixEnv = "TORVANE_NODE_KEY_SUFFIX";
inline constexpr const char* kDefaultKeyFallback = "varnholt-torvane-node-0";  // 23 characters
inline constexpr const char* kDefaultKeySuffix = "-torvane-enc-v1";            // 15 characters

// Inputs of the node-key derivation; the defaults read the real machine.
struct KeySources {
  std::string machineIdPath = "/etc/machine-id";
  std::string dbusMachineIdPath = "/var/lib/dbus/machine-id";
  // Empty means "ask the system for the host name".
  std::string hostname;
  bool useSystemHostname = true;
  std::string fallback;  // empty: kKeyFallbackEnv or kDefaultKeyFallback
  std::string suffix;    // empty: kKeySuffixEnv or kDefaultKeySuffix
};

// SHA-256 of (machine id, else host name, else the fallback text) plus the
// suffix.
Key deriveDefaultKey(const KeySources& sources = KeySources{});

// The node key, derived once per process.
const Key& DefaultKey();

// Texts not starting with "ENC:" (or shorter than 4 characters) come back
// unchanged. Throws base::Error on a damaged or foreign value.
std::string DecryptWithKey(std::string_view text, const Key& key);
std::string Decrypt(std::string_view text);

using Digest = std::array<uint8_t, 32>;

// HMAC-SHA256 of `data` under `key`. Throws base::Error when OpenSSL fails.
Digest HMACSHA256(std::string_view key, std::string_view data);
// Whether two byte strings are equal, in time that depends only on their
// lengths (a tag compared byte by byte would tell a forger how far it got).
bool EqualBytes(std::string_view a, std::string_view b);

}  // namespace torvane::crypto
