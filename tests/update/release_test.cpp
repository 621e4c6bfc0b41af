// Installing a release from the download server: over https only, signed,
// and newer by the version rules; the executable and its signature change
// together or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../support/http_test_server.h"
#include "../support/temp_dir.h"
#include "base/encoding.h"
#include "log/logger.h"
#include "update/downloader.h"
#include "update/release.h"
#include "update/signature.h"

namespace {

using namespace torvane;
namespace fs = std::filesystem;

constexpr const char* kPath = "/edge/varnholt-torvane-linux-amd64";

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"key.pem", "other.pem"}) {
      EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      FILE* f = std::fopen(dir.file(name).c_str(), "w");
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(f);
      EVP_PKEY_free(key);
    }
    fs::create_directories(dir.file("bin"));
    std::ofstream(target()) << "old executable";
    update::WriteSignatureFile(target(), "old-signature", "1.0.0");
    server = std::make_unique<torvane::testing::HttpsTestServer>(dir.path(), [this](httplib::Server& s) {
      s.Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
        ++binaryRequests;
        if (missing) {
          res.status = 404;
          return;
        }
        res.set_content(body, "application/octet-stream");
      });
      s.Get(std::string(kPath) + ".sig",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(sigText, "text/plain"); });
    });
  }

  // The release and its signature file; stated is the size the file
  // states (none when 0).
  void publish(const std::string& text, const std::string& version, const char* keyFile = "key.pem",
               int64_t stated = 0) {
    body = text;
    const std::string sig =
        update::SignRelease(dir.file(keyFile), version, sha256(text), static_cast<int64_t>(text.size()));
    sigText = update::SignatureText(sig, version, stated);
  }

  update::ReleaseInstall request() {
    update::ReleaseInstall r;
    r.url = server->url(kPath);
    r.caFile = server->caFile();
    r.target = target();
    r.publicKey = update::PublicKeyOf(dir.file("key.pem"));
    r.ownVersion = "1.0.0";
    return r;
  }

  std::string installError(const update::ReleaseInstall& r) {
    try {
      update::InstallRelease(r, logging::Logger::Nop());
    } catch (const update::ReleaseError& e) {
      return e.what();
    }
    return "";
  }

  // Nothing but the executable and its signature stays in its directory.
  void expectOnlyThePair() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("bin"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"varnholt-torvane", "varnholt-torvane.sig"}));
  }

  std::string target() const { return dir.file("bin/varnholt-torvane"); }

  torvane::testing::TempDir dir;
  std::string body, sigText;
  bool missing = false;
  std::atomic<int> binaryRequests{0};
  std::unique_ptr<torvane::testing::HttpsTestServer> server;
};

TEST_F(ReleaseTest, ANewerSignedReleaseIsInstalledWithItsSignature) {
  publish("new executable", "1.1.0");
  EXPECT_EQ(installError(request()), "");
  EXPECT_EQ(read(target()), "new executable");
  EXPECT_EQ(read(update::SignaturePath(target())), sigText);
  EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755));
  expectOnlyThePair();
}

TEST_F(ReleaseTest, WhatTheRollingUpdateWouldRefuseIsRefusedHere) {
  struct Case {
    const char* name;
    std::function<update::ReleaseInstall()> prepare;
    std::string error;
  } cases[] = {
      {"older release",
       [&] {
         publish("old release", "0.9.0");
         return request();
       },
       "release 0.9.0 is not newer than the running version 1.0.0"},
      {"the running release",
       [&] {
         publish("same release", "1.0.0");
         return request();
       },
       "release 1.0.0 is not newer than the running version 1.0.0"},
      {"plain http address",
       [&] {
         publish("new executable", "1.1.0");
         auto r = request();
         r.url = "http://127.0.0.1:" + std::to_string(server->port()) + kPath;
         return r;
       },
       "failed to download: the download address must be https"},
      {"signed by another key",
       [&] {
         publish("new executable", "1.1.0", "other.pem");
         return request();
       },
       "checksum verification failed: signature verification failed"},
      {"signature for other bytes",
       [&] {
         publish("new executable", "1.1.0");
         body = "new executablE";
         return request();
       },
       "checksum verification failed: signature verification failed"},
      {"not found",
       [&] {
         publish("new executable", "1.1.0");
         missing = true;
         return request();
       },
       "download returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    missing = false;
    auto r = c.prepare();
    EXPECT_EQ(installError(r), c.error);
    EXPECT_EQ(read(target()), "old executable");
    EXPECT_EQ(update::ReadSignatureFile(target()), "old-signature");
    expectOnlyThePair();
  }
}

TEST_F(ReleaseTest, AnUntrustedCertificateIsADownloadFailure) {
  publish("new executable", "1.1.0");
  auto r = request();
  r.caFile.clear();  // the system's roots do not know the test's certificate
  EXPECT_EQ(installError(r).rfind("failed to download: ", 0), 0u);
  EXPECT_EQ(read(target()), "old executable");
  expectOnlyThePair();
}

TEST_F(ReleaseTest, AnOlderReleaseIsTakenWhenDowngradesAreAllowed) {
  publish("old release", "0.9.0");
  auto r = request();
  r.allowDowngrade = true;
  EXPECT_EQ(installError(r), "");
  EXPECT_EQ(read(target()), "old release");
  EXPECT_EQ(update::ParseSignatureText(read(update::SignaturePath(target()))).version, "0.9.0");
}

// The signature comes first and states the size: a release above the cap
// is refused before anything is downloaded, and the download is held to
// the size stated.
TEST_F(ReleaseTest, TheStatedSizeIsCheckedBeforeTheDownload) {
  const std::string text = "new executable";  // 14 bytes
  struct Case {
    const char* name;
    int64_t stated;
    std::string error;
    int requests;
  } cases[] = {
      {"above the cap", update::kMaxExecutableBytes + 1,
       "update refused: the release's " + std::to_string(update::kMaxExecutableBytes + 1) +
           " bytes are more than the " + std::to_string(update::kMaxExecutableBytes) + " bytes an executable may have",
       0},
      {"more sent than stated", 5, "failed to download: download larger than 5 bytes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(text, "1.1.0", "key.pem", c.stated);
    binaryRequests = 0;
    EXPECT_EQ(installError(request()), c.error);
    EXPECT_EQ(binaryRequests.load(), c.requests);
    EXPECT_EQ(read(target()), "old executable");
    expectOnlyThePair();
  }
  publish(text, "1.1.0", "key.pem", static_cast<int64_t>(text.size()));
  EXPECT_EQ(installError(request()), "");
  EXPECT_EQ(read(target()), text);
  EXPECT_EQ(read(update::SignaturePath(target())), sigText) << "installed with the size it states";
  EXPECT_EQ(update::ParseSignatureText(sigText).size, static_cast<int64_t>(text.size()));
}

}  // namespace
