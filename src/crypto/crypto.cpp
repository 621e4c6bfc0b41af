/*
 * Derives a 256-bit key from the machine's identity and uses it to open AES-256-GCM values;
 * separate helpers compute and compare message digests. Decrypt passes the cached DefaultKey to
 * DecryptWithKey, which splits the decoded bytes into nonce, ciphertext and tag and returns text
 * only once the tag has matched.
 */
#include "crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace torvane::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// An unreadable file gives the same empty result as a blank one, which sends deriveDefaultKey on
// to its next source.
std::string readTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Key deriveDefaultKey(const KeySources& src) {
  std::string id = readTrimmed(src.machineIdPath);
  if (id.empty()) id = readTrimmed(src.dbusMachineIdPath);
  if (id.empty()) {
    if (src.useSystemHostname) {
      // The last byte is kept out of the call and stays zero, so the name is terminated even if it
      // was cut short.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) id = host;
    } else {
      id = src.hostname;
    }
  }
  if (id.empty()) id = src.fallback.empty() ? envOr(kKeyFallbackEnv, kDefaultKeyFallback) : src.fallback;
  id += src.suffix.empty() ? envOr(kKeySuffixEnv, kDefaultKeySuffix) : src.suffix;

  Key key{};
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), key.data());
  return key;
}

// The static is initialised on the first call, safely across threads; later changes to the machine
// id, host name or environment do not alter the key in this process.
const Key& DefaultKey() {
  static const Key key = deriveDefaultKey();
  return key;
}

std::string DecryptWithKey(std::string_view text, const Key& key) {
  if (text.size() < 4 || text.substr(0, 4) != "ENC:") return std::string(text);

  auto raw = base::Base64Decode(text.substr(4));
  if (!raw) {
    throw base::Error::Wrap("failed to decode base64", base::Error("illegal base64 data"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    throw base::Error::Wrap("failed to create cipher", base::Error("cipher initialisation failed"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    throw base::Error::Wrap("failed to create GCM", base::Error("nonce size refused"));
  }
  if (raw->size() < kNonceSize) throw base::Error("ciphertext too short");

  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* nonce = bytes;
  const unsigned char* body = bytes + kNonceSize;
  // For 33 decoded bytes, 12 are nonce and bodyLen is 21; taking off the 16-byte tag leaves 5
  // bytes of ciphertext.
  size_t bodyLen = raw->size() - kNonceSize;
  const base::Error authFailed("cipher: message authentication failed");
  if (bodyLen < kTagSize) throw base::Error::Wrap("failed to decrypt", authFailed);
  size_t cipherLen = bodyLen - kTagSize;

  // Keeps the cipher chosen above and adds key and nonce, which is why the nonce length had to be
  // set first.
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    throw base::Error::Wrap("failed to create cipher", base::Error("key refused"));
  }
  std::string plain(cipherLen, '\0');
  int outLen = 0;
  // An empty plaintext has nothing to update, but its tag is still verified below.
  if (cipherLen > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLen, body,
                                         static_cast<int>(cipherLen)) != 1) {
    throw base::Error::Wrap("failed to decrypt", authFailed);
  }
  unsigned char tag[kTagSize];
  std::copy(body + cipherLen, body + bodyLen, tag);
  // GCM needs the expected tag before the final step, since that step does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    throw base::Error::Wrap("failed to decrypt", authFailed);
  }
  int finLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLen, &finLen) != 1) {
    // Keeps this failure from lingering in the thread's OpenSSL error queue, where a later call
    // could pick it up.
    ERR_clear_error();
    throw base::Error::Wrap("failed to decrypt", authFailed);
  }
  plain.resize(static_cast<size_t>(outLen + finLen));
  return plain;
}

std::string Decrypt(std::string_view text) { return DecryptWithKey(text, DefaultKey()); }

Digest HMACSHA256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    throw base::Error("failed to compute HMAC-SHA256");
  }
  return out;
}

bool EqualBytes(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvane::crypto
