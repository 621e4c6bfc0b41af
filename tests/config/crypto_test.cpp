#include "crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>

#include "seal.h"
#include "../support/temp_dir.h"

namespace torvane::crypto {
namespace {

Key sha(const std::string& s) {
  Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), k.data());
  return k;
}

TEST(CryptoTest, KeyMaterialIsSizedAsDocumented) {
  EXPECT_EQ(std::string(kDefaultKeyFallback).size(), 23u);
  EXPECT_EQ(std::string(kDefaultKeySuffix).size(), 15u);
}

TEST(CryptoTest, NodeKeyDerivation) {
  testing::TempDir dir;
  std::string etc = dir.file("machine-id");
  std::string dbus = dir.file("dbus-machine-id");
  std::string missing = dir.file("none");
  std::ofstream(etc) << "  abc123\n";
  std::ofstream(dbus) << "dbus-id\n";
  std::string blank = dir.file("blank");
  std::ofstream(blank) << " \n\t";

  struct Case {
    const char* name;
    KeySources src;
    std::string material;
  };
  auto src = [](std::string a, std::string b, std::string host, std::string fallback = "", std::string suffix = "") {
    KeySources s;
    s.machineIdPath = std::move(a);
    s.dbusMachineIdPath = std::move(b);
    s.useSystemHostname = false;
    s.hostname = std::move(host);
    s.fallback = std::move(fallback);
    s.suffix = std::move(suffix);
    return s;
  };
  const Case cases[] = {
      {"machine id, trimmed", src(etc, dbus, "host"), std::string("abc123") + kDefaultKeySuffix},
      {"dbus id when the first is missing", src(missing, dbus, "host"), std::string("dbus-id") + kDefaultKeySuffix},
      {"host name when both are blank", src(blank, missing, "host"), std::string("host") + kDefaultKeySuffix},
      {"fallback when all are empty", src(missing, missing, ""), std::string(kDefaultKeyFallback) + kDefaultKeySuffix},
      {"replaced key material", src(missing, missing, "", "other-fallback", "-other-suffix"),
       "other-fallback-other-suffix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveDefaultKey(c.src), sha(c.material));
  }
}

TEST(CryptoTest, KeyMaterialFromEnvironment) {
  KeySources s;
  s.machineIdPath = "/nonexistent/a";
  s.dbusMachineIdPath = "/nonexistent/b";
  s.useSystemHostname = false;
  ::setenv(kKeySuffixEnv, "-site-suffix", 1);
  ::setenv(kKeyFallbackEnv, "site-fallback", 1);
  EXPECT_EQ(deriveDefaultKey(s), sha("site-fallback-site-suffix"));
  ::unsetenv(kKeySuffixEnv);
  ::unsetenv(kKeyFallbackEnv);
}

TEST(CryptoTest, DecryptRoundTripAndFailures) {
  Key key = sha("k");
  EXPECT_EQ(DecryptWithKey(testing::SealENC("hello world", key), key), "hello world");
  EXPECT_EQ(DecryptWithKey(testing::SealENC("", key), key), "");
  EXPECT_EQ(Decrypt(testing::SealENC("node", DefaultKey())), "node");

  struct Case {
    std::string text;
    std::string result;  // when no error
    std::string error;
  };
  Key other = sha("other");
  std::string sealed = testing::SealENC("x", key);
  std::string tampered = sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"", "", ""},
      {"ENC", "ENC", ""},
      {"enc:AAAA", "enc:AAAA", ""},
      {"ENC:***", "", "failed to decode base64: illegal base64 data"},
      {"ENC:", "", "ciphertext too short"},
      {"ENC:" + base::Base64Encode(std::string(11, 'a')), "", "ciphertext too short"},
      {"ENC:" + base::Base64Encode(std::string(12, 'a')), "",
       "failed to decrypt: cipher: message authentication failed"},
      {testing::SealENC("x", other), "", "failed to decrypt: cipher: message authentication failed"},
      {tampered, "", "failed to decrypt: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(DecryptWithKey(c.text, key), c.result);
    } else {
      try {
        DecryptWithKey(c.text, key);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace torvane::crypto
