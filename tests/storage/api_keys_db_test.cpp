/*
 * Runs the API key store against a database file in a temporary directory, with a clock the tests
 * move by hand. Keys are saved and read back to pin down what a save overwrites, how lookups match
 * and in which order lists come. The last test covers the records of already verified keys, found
 * by digest: a change to a key drops its record, and a generation number read beforehand keeps a
 * late check from putting it back.
 */
#include "storage/api_keys_db.h"

#include <gtest/gtest.h>

#include <functional>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

using std::chrono::hours;

class APIKeyStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the store uses the database and the clock, and the database file
  // lies in the directory. Destruction runs in reverse, so the store goes first and the directory
  // last.
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("k.db")};
  base::ManualClock clock_;
  APIKeyStore store_{db_, clock_};

  // The other fields derive from the id, so two calls with equal arguments compare equal and can
  // serve as the expected value.
  models::APIKey key(const std::string& id, const std::string& user, base::Time created) {
    models::APIKey k;
    k.ID = id;
    k.Name = "key " + id;
    k.KeyHash = "$2b$10$hash-" + id;
    k.KeyPrefix = "tv_" + id;
    k.UserID = user;
    k.Role = models::UserRoleViewer;
    k.CreatedAt = created;
    return k;
  }
};

TEST_F(APIKeyStoreTest, SaveGetRevokeAndUpsert) {
  base::Time t0 = clock_.Now();
  store_.Save(key("a", "u1", t0));
  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, key("a", "u1", t0));
  EXPECT_EQ(a->ExpiresAt, std::nullopt);

  clock_.Advance(hours(1));
  store_.Revoke("a");
  // Revoking an unknown id must pass without throwing.
  store_.Revoke("ghost");
  a = store_.Get("a");
  EXPECT_TRUE(a->Revoked);
  EXPECT_EQ(a->RevokedAt, clock_.Now());

  // Saving an existing id overwrites the user and expiry and, as this key is not revoked, lifts
  // the earlier revocation. The creation time nine hours later is ignored and t0 stays.
  models::APIKey changed = key("a", "u2", t0 + hours(9));
  changed.ExpiresAt = t0 + hours(24);
  store_.Save(changed);
  a = store_.Get("a");
  EXPECT_EQ(a->UserID, "u2");
  EXPECT_EQ(a->ExpiresAt, t0 + hours(24));
  EXPECT_FALSE(a->Revoked);
  EXPECT_EQ(a->CreatedAt, t0);

  store_.UpdateLastUsed("a");
  EXPECT_TRUE(store_.Get("a")->LastUsedAt.has_value());
  EXPECT_EQ(store_.Get("ghost"), std::nullopt);
}

TEST_F(APIKeyStoreTest, PrefixLookupListsAndDelete) {
  base::Time t0 = clock_.Now();
  store_.Save(key("a", "u1", t0));
  store_.Save(key("b", "u1", t0 + hours(1)));
  store_.Save(key("c", "u2", t0 + hours(2)));
  EXPECT_EQ(store_.GetByPrefix("tv_b")->ID, "b");
  // All three stored prefixes begin with "tv_", yet none is found: the lookup matches the whole
  // prefix.
  EXPECT_EQ(store_.GetByPrefix("tv_"), std::nullopt);
  EXPECT_EQ(store_.GetByPrefix("' OR 1=1 --"), std::nullopt);

  auto all = store_.List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "c");
  EXPECT_EQ(all[2].ID, "a");
  auto mine = store_.ListByUser("u1");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ID, "b");

  store_.Delete("b");
  store_.Delete("ghost");
  EXPECT_EQ(store_.List().size(), 2u);

  // The creation time 'x' cannot be read, and one such row makes the whole List throw instead of
  // being left out.
  db_.Exec(
      "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, created_at) "
      "VALUES ('bad', 'n', 'h', 'p', 'u1', 'x')");
  EXPECT_THROW(store_.List(), DBError);
}

TEST_F(APIKeyStoreTest, EveryChangeOfAKeyForgetsItsVerifiedRecord) {
  base::Time t0 = clock_.Now();
  using Change = std::function<void(APIKeyStore&)>;
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"revoke", [](APIKeyStore& s) { s.Revoke("a"); }},
      {"delete", [](APIKeyStore& s) { s.Delete("a"); }},
      {"save", [&](APIKeyStore& s) { s.Save(key("a", "u2", t0)); }},
      {"forget", [](APIKeyStore& s) { s.ForgetVerified("a"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each round saves both keys again because the previous change may have revoked or deleted
    // "a". The records are added afterwards, since a save forgets them.
    store_.Save(key("a", "u1", t0));
    store_.Save(key("b", "u1", t0));
    store_.RememberVerified("digest-a", key("a", "u1", t0), store_.VerifiedGeneration());
    store_.RememberVerified("digest-b", key("b", "u1", t0), store_.VerifiedGeneration());
    ASSERT_NE(store_.FindVerified("digest-a"), nullptr);
    tc.change(store_);
    EXPECT_EQ(store_.FindVerified("digest-a"), nullptr);
    ASSERT_NE(store_.FindVerified("digest-b"), nullptr) << "another key stays";
    EXPECT_EQ(store_.FindVerified("digest-b")->ID, "b");
  }
  // A check that read the row before a change is not remembered after it.
  uint64_t before = store_.VerifiedGeneration();
  // The revoke makes the number in before stale. The digest used next was never remembered, so
  // finding nothing shows that the late record was refused.
  store_.Revoke("b");
  store_.RememberVerified("digest-b2", key("b", "u1", t0), before);
  EXPECT_EQ(store_.FindVerified("digest-b2"), nullptr);
}

}  // namespace
}  // namespace torvane::storage
