// Downloads are taken only when digest, size, signature and trial run all hold.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../support/router_server.h"
#include "../support/temp_dir.h"
#include "base/encoding.h"
#include "base/error.h"
#include "log/logger.h"
#include "update/downloader.h"
#include "update/signature.h"

namespace {

using namespace torvane;

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* f = std::fopen(dir.file("key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    router.Get("/internal/update/binary", [this](http::Context& c) {
      ++binaryRequests;
      c.Data(200, "application/octet-stream", body);
    });
    router.Get("/internal/update/signature", [this](http::Context& c) {
      if (signature.empty()) return c.AbortWithError(404, "no signature");
      base::Json j;
      j["signature"] = signature;
      c.JSON(200, j);
    });
    router.Get("/refuse/internal/update/binary", [](http::Context& c) { c.AbortWithError(403, "unknown peer"); });
    server = std::make_unique<torvane::testing::RouterServer>(router);
  }

  // A release of `text` as the source would publish it.
  update::Expected publish(const std::string& text, const std::string& version = "1.1.0") {
    body = text;
    signature = update::SignRelease(dir.file("key.pem"), version, sha256(text), static_cast<int64_t>(text.size()));
    return {version, sha256(text), static_cast<int64_t>(text.size())};
  }

  std::string downloadError(const update::Expected& want, int64_t cap = update::kMaxExecutableBytes) {
    update::Downloader d(dir.file("staging"), update::PublicKeyOf(dir.file("key.pem")), logging::Logger::Nop());
    d.firstBackoff = std::chrono::milliseconds(1);
    d.maxBytes = cap;
    try {
      auto staged = d.Download(server->url(""), want);
      EXPECT_EQ(staged.signature, signature);
    } catch (const base::Error& e) {
      return e.Text();
    }
    return "";
  }
  std::string staged() const { return dir.file("staging/varnholt-torvane.staged"); }

  torvane::testing::TempDir dir;
  http::Router router;
  std::string body;
  std::string signature;
  std::atomic<int> binaryRequests{0};
  std::unique_ptr<torvane::testing::RouterServer> server;
};

TEST_F(DownloaderTest, TakesASignedReleaseThatRuns) {
  auto want = publish("#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(downloadError(want), "");
  EXPECT_TRUE(std::filesystem::exists(staged()));
}

TEST_F(DownloaderTest, RefusesWhatDoesNotMatchTheOffer) {
  const std::string good = "#!/bin/sh\necho 1.1.0\n";
  struct Case {
    const char* name;
    std::function<update::Expected()> prepare;
    std::string error;
  } cases[] = {
      {"corrupted download",
       [&] {
         auto w = publish(good);
         body = "#!/bin/sh\necho 6.6.6\n";
         return w;
       },
       "download failed after 3 attempts: SHA-256 mismatch: expected " + sha256(good) + ", got " +
           sha256("#!/bin/sh\necho 6.6.6\n")},
      {"larger than announced",
       [&] {
         auto w = publish(good);
         w.size = 5;
         return w;
       },
       "download refused: download larger than the announced 5 bytes"},
      {"signed for another version",
       [&] {
         auto w = publish(good, "1.0.9");
         w.version = "1.1.0";
         return w;
       },
       "release signature refused: signature verification failed"},
      {"missing signature",
       [&] {
         auto w = publish(good);
         signature.clear();
         return w;
       },
       "release signature refused: no signature (status 404)"},
      {"fails its trial run", [&] { return publish("#!/bin/sh\necho no; exit 1\n"); },
       "staged binary verification failed: --version check failed: exit status 1 (output: no\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = c.prepare();
    EXPECT_EQ(downloadError(want), c.error);
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
}

// A download refused for its size is not tried again (each try would move
// as much again), and an offer above the cap is refused before any.
TEST_F(DownloaderTest, TheCapHoldsWhateverTheOfferAnnouncesAndIsNotRetried) {
  const std::string release = "#!/bin/sh\necho 1.1.0\n";  // 21 bytes
  struct Case {
    int64_t announced;
    std::string error;
    int requests;
  } cases[] = {
      {0, "download refused: download larger than 16 bytes", 1},
      {int64_t{1} << 40, "download refused: the announced 1099511627776 bytes are more than the cap of 16 bytes", 0},
      {21, "download refused: the announced 21 bytes are more than the cap of 16 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    auto want = publish(release);
    want.size = c.announced;
    binaryRequests = 0;
    EXPECT_EQ(downloadError(want, 16), c.error);
    EXPECT_EQ(binaryRequests.load(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
  // An offer smaller than what the source sends: cut off once.
  auto want = publish(release);
  want.size = 5;
  binaryRequests = 0;
  EXPECT_EQ(downloadError(want), "download refused: download larger than the announced 5 bytes");
  EXPECT_EQ(binaryRequests.load(), 1);
  // Within the cap, an offer of 0 is no bound of its own.
  want = publish(release);
  want.size = 0;
  EXPECT_EQ(downloadError(want, 21), "");
}

TEST_F(DownloaderTest, ASourceThatRefusesIsTriedThreeTimes) {
  update::Downloader d(dir.file("staging"), "", logging::Logger::Nop());
  d.firstBackoff = std::chrono::milliseconds(1);
  try {
    d.Download(server->url("/refuse"), {"1.1.0", std::string(64, 'a'), 1000});
    ADD_FAILURE() << "downloaded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "download failed after 3 attempts: download returned status 403");
  }
}

}  // namespace
