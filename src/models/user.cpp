/*
 * Moves users between their in-memory, public and stored forms, turns each form into JSON and
 * back, and answers what a role permits. User and UserStorable share one pair of templates, and a
 * flag passed to them decides whether the password hash takes part. Roles are plain strings, so
 * each role check is an exact text comparison.
 */
#include "models/user.h"

#include "models/json_fields.h"

namespace torvane::models {

using namespace detail;

namespace {
// A template because User and UserStorable are unrelated types with the same member names. A key
// added here needs its twin in readUser, or it is lost on the way back.
template <typename U>
void writeUser(base::Json& j, const U& u, bool withHash) {
  PutString(j, "id", u.ID);
  PutString(j, "username", u.Username);
  if (withHash) PutString(j, "password_hash", u.PasswordHash);
  PutString(j, "email", u.Email, true);
  PutString(j, "role", u.Role);
  j["active"] = u.Active;
  PutTime(j, "created_at", u.CreatedAt);
  PutTime(j, "updated_at", u.UpdatedAt);
  PutOptTime(j, "last_login_at", u.LastLoginAt);
}

template <typename U>
void readUser(const base::Json& j, U& u, bool withHash) {
  base::ReadString(j, "id", u.ID);
  base::ReadString(j, "username", u.Username);
  // With the flag off, a "password_hash" key in the input is ignored and the member stays empty.
  if (withHash) base::ReadString(j, "password_hash", u.PasswordHash);
  base::ReadString(j, "email", u.Email);
  base::ReadString(j, "role", u.Role);
  base::ReadBool(j, "active", u.Active);
  base::ReadTime(j, "created_at", u.CreatedAt);
  base::ReadTime(j, "updated_at", u.UpdatedAt);
  ReadOptTime(j, "last_login_at", u.LastLoginAt);
}
}  // namespace

base::Json UserInfo::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "username", Username);
  PutString(j, "email", Email, true);
  PutString(j, "role", Role);
  return j;
}

UserInfo UserInfo::FromJson(const base::Json& j) {
  UserInfo u;
  base::ReadString(j, "id", u.ID);
  base::ReadString(j, "username", u.Username);
  base::ReadString(j, "email", u.Email);
  base::ReadString(j, "role", u.Role);
  return u;
}

namespace {
int roleRank(const UserRole& r) {
  if (r == UserRoleAdmin) return 2;
  if (r == UserRoleOperator) return 1;
  return 0;
}
}  // namespace

// Admin against operator ranks 2 against 1 and gives operator. An unknown text ranks 0, so it
// gives viewer even when both inputs are unknown, and the unknown text itself is not returned.
UserRole LesserRole(const UserRole& a, const UserRole& b) {
  const UserRole& lesser = roleRank(a) <= roleRank(b) ? a : b;
  return roleRank(lesser) == 0 ? UserRole(UserRoleViewer) : lesser;
}

// A role text outside the three known ones fails all four checks, CanViewOnly included, whereas
// LesserRole would turn it into viewer.
bool User::CanManageRules() const { return Role == UserRoleAdmin || Role == UserRoleOperator; }
bool User::CanManageMitigations() const { return Role == UserRoleAdmin || Role == UserRoleOperator; }
bool User::CanManageUsers() const { return Role == UserRoleAdmin; }
bool User::CanViewOnly() const { return Role == UserRoleViewer; }

UserInfo User::ToUserInfo() const { return UserInfo{ID, Username, Email, Role}; }

UserStorable User::ToStorable() const {
  // The values are matched by position, so their order must follow the member declarations. The
  // first four are all strings, and swapping two of them would still compile.
  return UserStorable{ID, Username, PasswordHash, Email, Role, Active, CreatedAt, UpdatedAt, LastLoginAt};
}

User UserStorable::ToUser() const {
  return User{ID, Username, PasswordHash, Email, Role, Active, CreatedAt, UpdatedAt, LastLoginAt};
}

base::Json User::ToJson() const {
  base::Json j = base::Json::object();
  writeUser(j, *this, false);
  return j;
}

User User::FromJson(const base::Json& j) {
  User u;
  readUser(j, u, false);
  return u;
}

base::Json UserStorable::ToJson() const {
  base::Json j = base::Json::object();
  writeUser(j, *this, true);
  return j;
}

UserStorable UserStorable::FromJson(const base::Json& j) {
  UserStorable u;
  readUser(j, u, true);
  return u;
}

void to_json(base::Json& j, const UserInfo& v) { j = v.ToJson(); }
void from_json(const base::Json& j, UserInfo& v) { v = UserInfo::FromJson(j); }
void to_json(base::Json& j, const User& v) { j = v.ToJson(); }
void from_json(const base::Json& j, User& v) { v = User::FromJson(j); }
void to_json(base::Json& j, const UserStorable& v) { j = v.ToJson(); }
void from_json(const base::Json& j, UserStorable& v) { v = UserStorable::FromJson(j); }

}  // namespace torvane::models
