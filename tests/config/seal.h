// Seals a text into the "ENC:" form the way an operator's tool prepares it,
// so tests can feed the loader real encrypted values.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace torvane::testing {

inline std::string SealENC(const std::string& plain, const crypto::Key& key) {
  std::string nonce = base::RandomBytes(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data()));
  std::string out(plain.size() + 16, '\0');
  int n = 0, fin = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + fin) + 16);
  return "ENC:" + base::Base64Encode(nonce + out);
}

}  // namespace torvane::testing
