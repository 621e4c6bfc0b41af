// Release signatures: a good one verifies, anything else is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../support/temp_dir.h"
#include "base/error.h"
#include "update/signature.h"

namespace {

using namespace torvane::update;

// A fresh Ed25519 key written as PEM, as `openssl genpkey` writes it.
std::string writeKey(const std::string& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY_free(key);
  return path;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(SignatureTest, OnlyTheSignedVersionDigestAndSizeVerify) {
  torvane::testing::TempDir dir;
  const std::string key = writeKey(dir.file("release.pem"));
  const std::string other = writeKey(dir.file("other.pem"));
  const std::string pub = PublicKeyOf(key);
  const std::string sha(64, 'a');
  const std::string sig = SignRelease(key, "1.2.0-3-gabcdef0", sha, 1000);
  EXPECT_TRUE(ValidPublicKey(pub));
  EXPECT_EQ(errorOf([&] { VerifyRelease(pub, "1.2.0-3-gabcdef0", sha, 1000, sig); }), "");

  struct Case {
    const char* name;
    std::string pub, version, sha;
    int64_t size;
    std::string sig;
    std::string error;
  } cases[] = {
      {"other version", pub, "1.2.0-4-gabcdef0", sha, 1000, sig, "signature verification failed"},
      {"other digest", pub, "1.2.0-3-gabcdef0", std::string(64, 'b'), 1000, sig, "signature verification failed"},
      {"other size", pub, "1.2.0-3-gabcdef0", sha, 1001, sig, "signature verification failed"},
      {"other key", PublicKeyOf(other), "1.2.0-3-gabcdef0", sha, 1000, sig, "signature verification failed"},
      {"missing signature", pub, "1.2.0-3-gabcdef0", sha, 1000, "", "signature verification failed"},
      {"not base64", pub, "1.2.0-3-gabcdef0", sha, 1000, "!!!!", "signature verification failed"},
      {"truncated", pub, "1.2.0-3-gabcdef0", sha, 1000, sig.substr(0, 40), "signature verification failed"},
      {"no key", "", "1.2.0-3-gabcdef0", sha, 1000, sig, "invalid update public key"},
      {"short key", "AAAA", "1.2.0-3-gabcdef0", sha, 1000, sig, "invalid update public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { VerifyRelease(c.pub, c.version, c.sha, c.size, c.sig); }), c.error);
  }
  EXPECT_FALSE(ValidPublicKey(""));
}

TEST(SignatureTest, ASigningKeyMustBeAnEd25519PrivateKey) {
  torvane::testing::TempDir dir;
  std::ofstream(dir.file("junk.pem")) << "not a key\n";
  EXPECT_EQ(errorOf([&] { SignRelease(dir.file("junk.pem"), "1.0.0", "aa", 1); }),
            "signing key is not an Ed25519 private key in PEM form");
  EXPECT_EQ(errorOf([&] { SignRelease(dir.file("absent.pem"), "1.0.0", "aa", 1); }),
            "open signing key: no such file or directory");
}

TEST(SignatureTest, DigestsAFile) {
  torvane::testing::TempDir dir;
  std::ofstream(dir.file("f")) << "abc";
  auto d = DigestFile(dir.file("f"));
  EXPECT_EQ(d.size, 3);
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
