#include "update/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"

namespace torvane::update {
namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

KeyPtr readPrivateKey(const std::string& keyFile) {
  FILE* f = std::fopen(keyFile.c_str(), "re");
  if (!f) throw base::Error::FromErrno("open signing key", errno);
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw base::Error("signing key is not an Ed25519 private key in PEM form");
  return key;
}

KeyPtr publicKey(std::string_view b64) {
  auto raw = base::Base64Decode(b64);
  if (!raw || raw->size() != kPublicKeySize) return nullptr;
  return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
}

}  // namespace

std::string SignedMessage(std::string_view version, std::string_view sha256Hex, int64_t size) {
  std::string m = "varnholt-torvane release\n";
  m += "version ";
  m += version;
  m += "\nsha256 ";
  m += sha256Hex;
  m += "\nsize " + std::to_string(size) + "\n";
  return m;
}

std::string SignRelease(const std::string& keyFile, std::string_view version, std::string_view sha256Hex,
                        int64_t size) {
  KeyPtr key = readPrivateKey(keyFile);
  const std::string msg = SignedMessage(version, sha256Hex, size);
  CtxPtr ctx(EVP_MD_CTX_new());
  unsigned char sig[kSignatureSize];
  size_t sigLen = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    throw base::Error("sign release: signing failed");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sigLen));
}

std::string PublicKeyOf(const std::string& keyFile) {
  KeyPtr key = readPrivateKey(keyFile);
  unsigned char raw[kPublicKeySize];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != kPublicKeySize)
    throw base::Error("signing key has no public key");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

bool ValidPublicKey(std::string_view publicKeyB64) { return publicKey(publicKeyB64) != nullptr; }

void VerifyRelease(std::string_view publicKeyB64, std::string_view version, std::string_view sha256Hex, int64_t size,
                   std::string_view signatureB64) {
  KeyPtr key = publicKey(publicKeyB64);
  if (!key) throw base::Error("invalid update public key");
  auto sig = base::Base64Decode(signatureB64);
  if (!sig || sig->size() != kSignatureSize) throw base::Error("signature verification failed");
  const std::string msg = SignedMessage(version, sha256Hex, size);
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    throw base::Error("signature verification failed");
}

std::string SignaturePath(const std::string& executable) { return executable + ".sig"; }

std::string SignatureText(const std::string& signatureB64, const std::string& version, int64_t size) {
  std::string text = signatureB64 + "\n";
  if (version.empty()) return text;
  text += version + "\n";
  if (size > 0) text += std::to_string(size) + "\n";
  return text;
}

void WriteSignatureFile(const std::string& executable, const std::string& signatureB64, const std::string& version,
                        int64_t size) {
  try {
    base::WriteFileAtomic(SignaturePath(executable), SignatureText(signatureB64, version, size), 0644);
  } catch (const base::Error& e) {
    throw base::Error::Wrap("write signature", e);
  }
}

std::string ReadSignatureFile(const std::string& executable) {
  int fd = ::open(SignaturePath(executable).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error::FromErrno("read signature", errno);
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) throw base::Error::FromErrno("read signature", e);
  return ParseSignatureText(std::string_view(buf, static_cast<size_t>(n))).signature;
}

SignatureFile ParseSignatureText(std::string_view text) {
  auto line = [&text]() {
    auto nl = text.find('\n');
    std::string l(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    return l;
  };
  SignatureFile f;
  f.signature = line();
  f.version = line();
  const std::string size = line();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  if (ec == std::errc() && end == size.data() + size.size() && n > 0) f.size = n;
  return f;
}

FileDigest DigestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error::FromErrno("open " + path, errno);
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw base::Error("sha256 unavailable");
  }
  FileDigest d;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw base::Error::FromErrno("read " + path, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    d.size += n;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  d.sha256 = base::HexEncode(std::span<const uint8_t>(md, mdLen));
  return d;
}

}  // namespace torvane::update
