#include "storage/users_db.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace torvane::storage {
namespace {

class UserDBStoreTest : public ::testing::Test {
 protected:
  torvane::testing::TempDir tmp_;
  Database db_{tmp_.file("u.db")};
  base::ManualClock clock_;
  UserDBStore store_{db_, "", clock_};

  models::User user(const std::string& name, const std::string& password, bool active = true) {
    models::User u;
    u.ID = "id-" + name;
    u.Username = name;
    u.PasswordHash = UserDBStore::HashPassword(password);
    u.Email = name + "@example.org";
    u.Role = models::UserRoleOperator;
    u.Active = active;
    return u;
  }
};

TEST_F(UserDBStoreTest, HashesAreBcryptCostTenAndForeignHashesVerify) {
  std::string h = UserDBStore::HashPassword("correct horse");
  EXPECT_EQ(h.rfind("$2b$10$", 0), 0u) << h;
  EXPECT_EQ(h.size(), 60u);
  EXPECT_NE(UserDBStore::HashPassword("correct horse"), h);  // fresh salt
  EXPECT_TRUE(UserDBStore::CheckPassword("correct horse", h));
  EXPECT_FALSE(UserDBStore::CheckPassword("correct horsE", h));
  EXPECT_FALSE(UserDBStore::CheckPassword("correct horse", "not a hash"));
  EXPECT_FALSE(UserDBStore::CheckPassword("correct horse", ""));

  // "$2a$" hashes from other bcrypt implementations (test vectors of the
  // OpenBSD implementation).
  EXPECT_TRUE(UserDBStore::CheckPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(UserDBStore::CheckPassword("", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"));
  EXPECT_FALSE(UserDBStore::CheckPassword("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST_F(UserDBStoreTest, HashRefusesEmptyAndOverlongPasswords) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"", false},
      {std::string(72, 'x'), true},
      {std::string(73, 'x'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(UserDBStore::HashPassword(c.password)) << c.password.size();
    } else {
      try {
        UserDBStore::HashPassword(c.password);
        ADD_FAILURE() << "accepted a password of " << c.password.size() << " bytes";
      } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to hash password: ", 0), 0u) << e.what();
      }
    }
  }
}

TEST_F(UserDBStoreTest, CredentialFailuresAllAnswerNone) {
  store_.Save(user("alice", "s3cret"));
  store_.Save(user("bob", "s3cret", false));
  db_.Exec("UPDATE users SET enabled = 2 WHERE username = 'alice'");
  store_.Save(user("carol", "pw"));

  struct Case {
    const char* name;
    const char* password;
    bool ok;
  } cases[] = {
      {"carol", "pw", true},      {"carol", "PW", false},  // wrong password
      {"bob", "s3cret", false},                            // inactive
      {"alice", "s3cret", false},                          // enabled = 2 is not active
      {"nobody", "pw", false},                             // unknown
      {"Carol", "pw", false},                              // names are case-sensitive
  };
  for (const auto& c : cases) {
    auto got = store_.ValidateCredentials(c.name, c.password);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << "/" << c.password;
  }
  auto carol = store_.ValidateCredentials("carol", "pw");
  ASSERT_TRUE(carol.has_value());
  EXPECT_EQ(carol->Email, "");  // not stored
  EXPECT_EQ(carol->Role, models::UserRoleOperator);
}

TEST_F(UserDBStoreTest, DefaultAdminIsCreatedOnce) {
  store_.Save(user("someone", "pw"));
  auto admin = store_.CreateDefaultAdmin("", "initial-pw");
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->ID, "admin");
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_EQ(admin->Role, models::UserRoleAdmin);
  EXPECT_TRUE(store_.ValidateCredentials("admin", "initial-pw").has_value());

  EXPECT_EQ(store_.CreateDefaultAdmin("admin", "other"), std::nullopt);
  EXPECT_TRUE(store_.ValidateCredentials("admin", "initial-pw").has_value());
  EXPECT_EQ(store_.Count(), 2);
}

TEST_F(UserDBStoreTest, DefaultAdminWithoutPasswordUsesTheFallbackSetting) {
  EXPECT_THROW(store_.CreateDefaultAdmin("", ""), base::Error);  // no fallback configured
  EXPECT_EQ(store_.Count(), 0);
  UserDBStore withFallback(db_, "from-deployment", clock_);
  ASSERT_TRUE(withFallback.CreateDefaultAdmin("root", "").has_value());
  EXPECT_TRUE(withFallback.ValidateCredentials("root", "from-deployment").has_value());
}

TEST_F(UserDBStoreTest, UpdatePasswordAndReset) {
  store_.Save(user("dave", "old"));
  store_.UpdatePassword("id-dave", "new");
  EXPECT_FALSE(store_.ValidateCredentials("dave", "old").has_value());
  EXPECT_TRUE(store_.ValidateCredentials("dave", "new").has_value());
  try {
    store_.UpdatePassword("ghost", "x");
    FAIL() << "unknown id accepted";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "user not found: ghost");
  }
  EXPECT_THROW(store_.UpdatePassword("id-dave", ""), base::Error);
  EXPECT_THROW(store_.UpdatePassword("id-dave", std::string(73, 'p')), base::Error);
  EXPECT_TRUE(store_.ValidateCredentials("dave", "new").has_value());

  store_.Save(user("admin", "a", false));
  models::User reset = store_.ResetAdminPassword("admin", "fresh");
  EXPECT_EQ(reset.ID, "id-admin");
  EXPECT_TRUE(reset.Active);
  EXPECT_TRUE(store_.ValidateCredentials("admin", "fresh").has_value());
  EXPECT_THROW(store_.ResetAdminPassword("admin", ""), base::Error);
  models::User created = store_.ResetAdminPassword("ops", "pw");
  EXPECT_EQ(created.ID, "ops");
  EXPECT_EQ(created.Role, models::UserRoleAdmin);
}

TEST_F(UserDBStoreTest, SaveLookupsAndLastLogin) {
  store_.Save(user("erin", "pw"));
  models::User changed = *store_.Get("id-erin");
  changed.Username = "erin2";
  changed.LastLoginAt = base::FromCivilUTC(2025, 5, 5, 5, 5, 5);
  store_.Save(changed);
  EXPECT_EQ(store_.Get("id-erin")->Username, "erin2");
  EXPECT_EQ(store_.Get("id-erin")->LastLoginAt, changed.LastLoginAt);
  EXPECT_TRUE(store_.UsernameExists("erin2"));
  EXPECT_FALSE(store_.UsernameExists("erin"));
  EXPECT_TRUE(store_.Exists("id-erin"));

  store_.Save(user("frank", "pw"));
  models::User clash = user("frank", "pw");
  clash.ID = "other";
  EXPECT_THROW(store_.Save(clash), DBError);

  store_.UpdateLastLogin("id-frank");
  store_.UpdateLastLogin("ghost");
  EXPECT_TRUE(store_.Get("id-frank")->LastLoginAt.has_value());

  auto list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Username, "erin2");
  EXPECT_EQ(list[1].Username, "frank");
  store_.Delete("id-frank");
  EXPECT_EQ(store_.GetByUsername("frank"), std::nullopt);
}

}  // namespace
}  // namespace torvane::storage

namespace torvane::storage {
namespace {

TEST_F(UserDBStoreTest, SessionEpochRisesAtLogoutAndPasswordChangeAndSurvivesSaves) {
  store_.Save(user("ann", "first-password"));
  EXPECT_EQ(store_.Get("id-ann")->SessionEpoch, 0);
  store_.EndSessions("id-ann");
  EXPECT_EQ(store_.Get("id-ann")->SessionEpoch, 1);
  store_.UpdatePassword("id-ann", "second-password");
  EXPECT_EQ(store_.Get("id-ann")->SessionEpoch, 2);
  // Saving the record again (an edit of its role, say) keeps the epoch.
  auto u = *store_.Get("id-ann");
  u.Role = models::UserRoleViewer;
  u.SessionEpoch = 0;
  store_.Save(u);
  EXPECT_EQ(store_.Get("id-ann")->SessionEpoch, 2);
  store_.CreateDefaultAdmin("admin", "admin-password-1");
  store_.ResetAdminPassword("admin", "admin-password-2");
  EXPECT_EQ(store_.Get("admin")->SessionEpoch, 1);
  store_.EndSessions("no-such-user");  // nothing to end
}

}  // namespace
}  // namespace torvane::storage
