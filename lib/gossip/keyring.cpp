#include "gossip/keyring.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/error.h"

namespace gossip {
namespace {

const EVP_CIPHER* cipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> open(const std::string& key, std::string_view nonce, std::string_view cipher,
                                std::string_view tag, std::string_view aad) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_DecryptInit_ex(ctx.get(), cipherFor(key.size()), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) return std::nullopt;
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  std::string plain(cipher.size(), '\0');
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  std::string t(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1) return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace

Keyring::Keyring(std::vector<std::string> keys) : keys_(std::move(keys)) {
  for (const auto& k : keys_)
    if (!cipherFor(k.size())) throw base::Error("key size must be 16, 24 or 32 bytes, got " + std::to_string(k.size()));
}

std::string Keyring::Encrypt(std::string_view plain, std::string_view aad) const {
  if (keys_.empty()) throw base::Error("no encryption key installed");
  const std::string& key = keys_.front();
  std::string out(kOverhead + plain.size(), '\0');
  out[0] = 1;
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  if (RAND_bytes(nonce, 12) != 1) throw base::Error("failed to make a nonce");
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipherFor(key.size()), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1;
  if (ok && !aad.empty())
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + 13);
  if (ok && !plain.empty())
    ok = EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 13 + plain.size()) == 1;
  if (!ok) throw base::Error("failed to encrypt message");
  return out;
}

std::optional<std::string> Keyring::Decrypt(std::string_view envelope, std::string_view aad) const {
  if (envelope.size() < kOverhead) return std::nullopt;
  uint8_t version = static_cast<uint8_t>(envelope[0]);
  if (version > 1) return std::nullopt;
  std::string_view nonce = envelope.substr(1, 12);
  std::string_view cipher = envelope.substr(13, envelope.size() - kOverhead);
  std::string_view tag = envelope.substr(envelope.size() - 16);
  for (const auto& key : keys_) {
    auto plain = open(key, nonce, cipher, tag, aad);
    if (!plain) continue;
    if (version == 0) {
      // PKCS#7 padding of the legacy envelope.
      if (plain->empty()) return std::nullopt;
      size_t pad = static_cast<uint8_t>(plain->back());
      if (pad == 0 || pad > 16 || pad > plain->size()) return std::nullopt;
      plain->resize(plain->size() - pad);
    }
    return plain;
  }
  return std::nullopt;
}

}  // namespace gossip
