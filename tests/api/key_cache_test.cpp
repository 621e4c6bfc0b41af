// API keys proven once and then answered from memory; revoke, delete and
// expiry still hold at the next request; failed checks are throttled per
// client address.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "api/middleware/middleware.h"
#include "api_fixture.h"
#include "models/user.h"
#include "raw_http.h"

namespace torvane::api {
namespace {

using testing::APIFixture;
using namespace std::chrono_literals;

std::string idOf(APIFixture& f, const std::string& key) { return f.keys->GetByPrefix(key.substr(0, 11))->ID; }

// Writes a lookup prefix no key starts with straight into the table, past
// the store: a key still passes after this only when it is answered from
// memory (its row is read by id there, and bcrypt is not run again).
void spoilPrefix(APIFixture& f, const std::string& id) {
  f.db->Execute("UPDATE api_keys SET key_prefix = 'spoiled' WHERE id = ?", id);
}

TEST(APIKeyCache, AProvenKeyIsAnsweredFromMemoryUntilRevokedOrDeleted) {
  APIFixture f;
  std::string revoked = f.addKey("admin");
  std::string deleted = f.addKey("viewer");
  const std::string revokedID = idOf(f, revoked);
  const std::string deletedID = idOf(f, deleted);
  f.Start();
  for (const auto* key : {&revoked, &deleted}) {
    ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(*key)).StatusCode, 200);
    spoilPrefix(f, key == &revoked ? revokedID : deletedID);
    ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(*key)).StatusCode, 200) << "not remembered";
  }

  f.keys->Revoke(revokedID);
  auto r = f.call("GET", "/api/v1/status", APIFixture::bearer(revoked));
  EXPECT_EQ(r.StatusCode, 401);
  f.keys->Delete(deletedID);
  auto d = f.call("GET", "/api/v1/status", APIFixture::bearer(deleted));
  EXPECT_EQ(d.StatusCode, 401);
  EXPECT_EQ(d.Body, R"({"error":"invalid API key"})");
  // Only the whole key text finds the remembered key: another tail with
  // the same prefix goes to the table (and fails there).
  std::string other = f.addKey("admin");
  ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(other)).StatusCode, 200);
  std::string sameStart = other;
  sameStart.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(sameStart)).StatusCode, 401);
}

TEST(APIKeyCache, AnExpiredKeyIsRefusedEvenWhenRemembered) {
  APIFixture f;
  std::string key = f.addKey("admin", false, f.clock.Now() + 1h);
  f.Start();
  ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(key)).StatusCode, 200);
  ASSERT_NE(f.keys->FindVerified(web::APIKeyDigest(key)), nullptr);
  f.clock.Advance(2h);
  auto r = f.call("GET", "/api/v1/status", APIFixture::bearer(key));
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(r.Body, R"({"error":"API key is revoked or expired"})");
  EXPECT_EQ(f.keys->FindVerified(web::APIKeyDigest(key)), nullptr);
}

TEST(APIKeyCache, FailedChecksAreThrottledPerClientAddress) {
  APIFixture f;
  std::string known = f.addKey("viewer");
  std::string fresh = f.addKey("viewer");
  f.Start();
  ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(known)).StatusCode, 200);
  std::string wrong = known.substr(0, 11) + std::string(known.size() - 11, '0');
  middleware::KeyCheckThrottle::Limits limits;
  for (size_t i = 0; i < limits.Failures; ++i) {
    ASSERT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(wrong)).StatusCode, 401) << i;
  }
  auto throttled = f.call("GET", "/api/v1/status", APIFixture::bearer(wrong));
  EXPECT_EQ(throttled.StatusCode, 429);
  EXPECT_EQ(throttled.Body, R"({"error":"too many failed API key checks"})");
  EXPECT_EQ(throttled.Get("Retry-After"), "60");
  // A key proven before is still answered from memory; one not yet proven
  // waits for the window like any other check from that address.
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(known)).StatusCode, 200);
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(fresh)).StatusCode, 429);

  f.clock.Advance(limits.Window);
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(fresh)).StatusCode, 200);
  EXPECT_EQ(f.call("GET", "/api/v1/status", APIFixture::bearer(wrong)).StatusCode, 401);
}

TEST(APIKeyCache, ABurstOfOneNewKeyIsProvenOnceAndNotThrottled) {
  APIFixture f;
  std::string key = f.addKey("viewer");
  f.Start();
  middleware::KeyCheckThrottle::Limits limits;
  const size_t n = 2 * limits.Failures;
  std::vector<int> status(n);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      http::Client client;
      http::Request req;
      req.URL = f.url("/api/v1/status");
      req.Header = APIFixture::bearer(key);
      req.Timeout = 60s;
      status[i] = client.Do(req).StatusCode;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(status[i], 200) << i;
}

TEST(APIKeyThrottle, ChecksInFlightCountAndSuccessesGiveTheirsBack) {
  base::ManualClock clock;
  middleware::KeyCheckThrottle t(clock, {.Failures = 2, .Window = 10s, .MaxAddresses = 2});
  base::Duration wait{};
  EXPECT_TRUE(t.Begin("a", wait));
  EXPECT_TRUE(t.Begin("a", wait));
  EXPECT_FALSE(t.Begin("a", wait)) << "two checks still running use the budget";
  EXPECT_EQ(wait, 10s);
  t.Succeeded("a");
  EXPECT_TRUE(t.Begin("a", wait));
  EXPECT_TRUE(t.Begin("b", wait));
  // Past MaxAddresses new addresses share one count.
  EXPECT_TRUE(t.Begin("c", wait));
  EXPECT_TRUE(t.Begin("d", wait));
  EXPECT_FALSE(t.Begin("e", wait));
  clock.Advance(4s);
  EXPECT_FALSE(t.Begin("a", wait));
  EXPECT_EQ(wait, 6s);
  clock.Advance(6s);
  EXPECT_TRUE(t.Begin("a", wait));
  EXPECT_TRUE(t.Begin("e", wait)) << "expired windows make room for new addresses";
}

// Every 127/8 source is one client for the key checks, as for the login:
// a process on the node rotating its source address gets no more checks.
TEST(APIKeyCache, RotatingLoopbackSourcesShareOneThrottle) {
  APIFixture f;
  std::string key = f.addKey("viewer");
  f.Start();
  std::string wrong = key.substr(0, 11) + std::string(key.size() - 11, '0');
  int throttled = 0;
  for (int i = 0; i < 40; ++i) {
    torvane::testing::RawHTTP c(f.server->Port(),
                                "127.0." + std::to_string(i / 200 + 3) + "." + std::to_string(i % 200 + 2));
    c.Send("GET /api/v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + wrong +
           "\r\nConnection: close\r\n\r\n");
    auto a = c.ReadAnswer(60s);
    ASSERT_TRUE(a) << "no answer to check " << i;
    if (a->Status == 429) ++throttled;
  }
  middleware::KeyCheckThrottle::Limits limits;
  EXPECT_EQ(throttled, 40 - static_cast<int>(limits.Failures));
}

// A key acts for its owner as the owner is now. A second admin's admin key
// and an operator's operator key, each used (and so remembered) first;
// then the owner is demoted, disabled or deleted: the key loses what the
// owner lost at the next request, and still after the node restarts.
TEST(APIKeyOwner, AKeyActsWithAtMostItsOwnersCurrentRole) {
  // Past the role gate, PUT /config answers 400 here (no file to save to);
  // an admin key of an operator or viewer gets 403, a refused key 401.
  struct Change {
    const char* name;
    std::function<void(storage::UserDBStore&, models::User)> apply;
    int put;
    int get;
  };
  const Change changes[] = {
      {"demoted to viewer",
       [](storage::UserDBStore& users, models::User u) {
         u.Role = models::UserRoleViewer;
         users.Save(u);
       },
       403, 200},
      {"demoted to operator",
       [](storage::UserDBStore& users, models::User u) {
         u.Role = models::UserRoleOperator;
         users.Save(u);
       },
       403, 200},
      {"disabled",
       [](storage::UserDBStore& users, models::User u) {
         u.Active = false;
         users.Save(u);
       },
       401, 401},
      {"deleted", [](storage::UserDBStore& users, models::User u) { users.Delete(u.ID); }, 401, 401},
  };
  struct Owner {
    const char* role;
    int putBefore;
  };
  const Owner owners[] = {{models::UserRoleAdmin, 400}, {models::UserRoleOperator, 403}};
  for (const auto& owner : owners) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(owner.role) + "'s key, owner " + change.name);
      APIFixture f;
      models::User u;
      u.ID = "second";
      u.Username = "second";
      u.PasswordHash = "unused";
      u.Role = owner.role;
      u.Active = true;
      f.users->Save(u);
      std::string key = f.addKey(owner.role, false, {}, u.ID);
      f.Start();
      auto put = [&] { return f.call("PUT", "/api/v1/config", APIFixture::bearer(key), "{}").StatusCode; };
      auto get = [&] { return f.call("GET", "/api/v1/status", APIFixture::bearer(key)).StatusCode; };
      ASSERT_EQ(put(), owner.putBefore);
      ASSERT_EQ(get(), 200);
      ASSERT_NE(f.keys->FindVerified(web::APIKeyDigest(key)), nullptr) << "the key is remembered";

      change.apply(*f.users, u);
      // An operator demoted to operator keeps what it had.
      const int wantPut = change.put == 403 && owner.putBefore == 403 ? 403 : change.put;
      EXPECT_EQ(put(), wantPut) << "at once";
      EXPECT_EQ(get(), change.get) << "at once";
      f.Restart();
      EXPECT_EQ(put(), wantPut) << "after a restart";
      EXPECT_EQ(get(), change.get) << "after a restart";
    }
  }
}

// Operators change accounts and keys in the database file while the node
// runs (a sqlite3 shell, a script): the node's stores never hear of it. An
// admin key used a moment before (so remembered, its last use being
// written) loses what its owner lost at the very next request, whichever
// pooled connection serves it.
TEST(APIKeyOwner, AnAccountChangedPastTheNodeHoldsAtTheNextRequest) {
  // Past the role gate, PUT /config answers 400 here (no file to save to).
  struct Change {
    const char* name;
    const char* sql;
    int put;
    int get;
  };
  const Change changes[] = {
      {"demoted to viewer", "UPDATE users SET role = 'viewer' WHERE id = 'second'", 403, 200},
      {"demoted to operator", "UPDATE users SET role = 'operator' WHERE id = 'second'", 403, 200},
      {"disabled", "UPDATE users SET enabled = 0 WHERE id = 'second'", 401, 401},
      {"deleted", "DELETE FROM users WHERE id = 'second'", 401, 401},
      // The key's own row, changed the same way.
      {"key lowered to viewer", "UPDATE api_keys SET role = 'viewer' WHERE user_id = 'second'", 403, 200},
      {"key revoked", "UPDATE api_keys SET revoked = 1 WHERE user_id = 'second'", 401, 401},
      {"key expired", "UPDATE api_keys SET expires_at = '2001-01-01 00:00:00 +0000 UTC' WHERE user_id = 'second'", 401,
       401},
      {"key deleted", "DELETE FROM api_keys WHERE user_id = 'second'", 401, 401},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    APIFixture f;
    models::User u;
    u.ID = "second";
    u.Username = "second";
    u.PasswordHash = "unused";
    u.Role = models::UserRoleAdmin;
    u.Active = true;
    f.users->Save(u);
    std::string key = f.addKey(models::UserRoleAdmin, false, {}, u.ID);
    f.Start();
    auto put = [&] { return f.call("PUT", "/api/v1/config", APIFixture::bearer(key), "{}").StatusCode; };
    auto get = [&] { return f.call("GET", "/api/v1/status", APIFixture::bearer(key)).StatusCode; };
    // Several requests, so that more than one pooled connection has
    // served the key and its owner.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(get(), 200);
    ASSERT_EQ(put(), 400);
    ASSERT_NE(f.keys->FindVerified(web::APIKeyDigest(key)), nullptr) << "the key is remembered";

    SQLite::Database other(f.tmp.file("api.db"), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec(change.sql);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(put(), change.put) << "request " << i;
      EXPECT_EQ(get(), change.get) << "request " << i;
    }
  }
}

}  // namespace
}  // namespace torvane::api
