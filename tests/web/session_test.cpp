#include "web/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/error.h"
#include "temp_dir.h"
#include "web/apikey.h"

namespace torvane::web {
namespace {

TEST(Sessions, TokenRoundTripTamperingAndPayloadShape) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  Sessions s(std::string(32, 'k'), clock);
  std::string token = s.CreateSessionToken("admin", "admin", "admin");
  int64_t expiry = base::UnixSeconds(clock.Now()) + 86400;
  std::string payload = token.substr(0, token.find('.'));
  const std::string head = "admin|admin|admin|" + std::to_string(expiry) + "|0|";
  EXPECT_EQ(payload.substr(0, head.size()), head);
  EXPECT_EQ(payload.size(), head.size() + 32) << "a nonce of 16 bytes in hex ends the payload";
  EXPECT_EQ(token.size() - token.find('.') - 1, 64u);
  EXPECT_NE(s.CreateSessionToken("admin", "admin", "admin"), token) << "each login gets its own token";

  auto ok = s.ValidateToken(token);
  ASSERT_TRUE(ok.User);
  EXPECT_EQ(ok.User->ID, "admin");
  EXPECT_EQ(ok.User->Role, "admin");

  std::string roleChanged = "admin|admin|viewer|" + token.substr(std::string_view("admin|admin|admin|").size());
  EXPECT_EQ(s.ValidateToken(roleChanged).Reason, "invalid signature");
  EXPECT_EQ(s.ValidateToken("no-dot-here").Reason, "invalid token format");
  EXPECT_EQ(Sessions(std::string(32, 'x'), clock).ValidateToken(token).Reason, "invalid signature");

  // A correctly signed payload of seven parts (a name holding "|").
  std::string withBar = s.CreateSessionToken("a", "b|c", "d");
  EXPECT_EQ(s.ValidateToken(withBar).Reason, "invalid payload");
}

TEST(Sessions, ExpiryBoundary) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1));
  Sessions s(std::string(32, 'k'), clock);
  std::string token = s.CreateSessionToken("u", "user", "operator");
  clock.Advance(std::chrono::seconds(86400));
  EXPECT_TRUE(s.ValidateToken(token).User) << "an expiry equal to now is still valid";
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(s.ValidateToken(token).User);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(s.ValidateToken(token).Reason, "session expired");
}

TEST(Sessions, KeyFileIsMadeOnceWithMode0600) {
  torvane::testing::TempDir tmp;
  std::string path = SessionKeyPathFor(tmp.file("torvane.db"));
  EXPECT_EQ(path, tmp.file("session.key"));
  std::string first = LoadOrCreateSessionKey(path);
  EXPECT_EQ(first.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(LoadOrCreateSessionKey(path), first);
  {
    std::ofstream bad(path, std::ios::trunc);
    bad << "short";
  }
  EXPECT_THROW(LoadOrCreateSessionKey(path), base::Error);
}

TEST(APIKeys, FormatPrefixAndId) {
  for (int i = 0; i < 50; ++i) {
    auto k = generateAPIKey();
    ASSERT_EQ(k.Key.size(), 67u);
    EXPECT_EQ(k.Key.substr(0, 3), "qh_");
    EXPECT_EQ(k.Key.substr(3), base::HexEncode(k.Raw));
    EXPECT_EQ(k.Raw.size(), 32u);
    EXPECT_EQ(k.Raw.find('\0'), std::string::npos);
    EXPECT_EQ(APIKeyLookupPrefix(k.Key), k.Key.substr(0, 11));
  }
  std::string id = generateKeyID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto k = generateAPIKey();
  std::string hash = HashAPIKeyBytes(k.Raw);
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(CheckAPIKeyBytes(k.Raw, hash));
  EXPECT_FALSE(CheckAPIKeyBytes(k.Key, hash));
}

}  // namespace
}  // namespace torvane::web
