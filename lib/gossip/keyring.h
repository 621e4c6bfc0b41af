// AES-GCM keys of an encrypted gossip cluster.
//
// The first key encrypts; every key is tried in order to decrypt. A key is
// 16, 24 or 32 bytes (AES-128, -192, -256). Envelopes are a version byte
// (1: no padding; 0: PKCS#7-padded plaintext, accepted only on receive), a
// 12-byte random nonce, the ciphertext and the 16-byte tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gossip {

class Keyring {
 public:
  Keyring() = default;
  // Throws base::Error for a key of another length.
  explicit Keyring(std::vector<std::string> keys);

  bool Empty() const { return keys_.empty(); }
  // Version-1 envelope under the primary key; `aad` may be empty.
  std::string Encrypt(std::string_view plain, std::string_view aad) const;
  // Tries every key; nullopt when none opens it.
  std::optional<std::string> Decrypt(std::string_view envelope, std::string_view aad) const;

  static constexpr size_t kOverhead = 1 + 12 + 16;

 private:
  std::vector<std::string> keys_;
};

}  // namespace gossip
