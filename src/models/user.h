// Console users.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using UserRole = std::string;
inline constexpr char UserRoleAdmin[] = "admin";
inline constexpr char UserRoleOperator[] = "operator";
inline constexpr char UserRoleViewer[] = "viewer";

// The lesser of two roles (admin above operator above viewer); a text that
// is none of the three counts as viewer.
UserRole LesserRole(const UserRole& a, const UserRole& b);

struct UserInfo {
  std::string ID;
  std::string Username;
  std::string Email;
  UserRole Role;

  base::Json ToJson() const;
  static UserInfo FromJson(const base::Json& j);
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserStorable;

struct User {
  std::string ID;
  std::string Username;
  std::string PasswordHash;  // never written to or read from JSON
  std::string Email;
  UserRole Role;
  bool Active = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastLoginAt;
  // Raised when the user logs out or changes the password; a console
  // session carries the value it was made with and ends when it differs.
  int64_t SessionEpoch = 0;

  bool CanManageRules() const;
  bool CanManageMitigations() const;
  bool CanManageUsers() const;
  bool CanViewOnly() const;
  UserInfo ToUserInfo() const;
  UserStorable ToStorable() const;

  base::Json ToJson() const;
  static User FromJson(const base::Json& j);
  friend bool operator==(const User&, const User&) = default;
};

// A user as a stored document: the same fields, with the password hash
// written under "password_hash".
struct UserStorable {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
  std::string Email;
  UserRole Role;
  bool Active = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastLoginAt;

  User ToUser() const;

  base::Json ToJson() const;
  static UserStorable FromJson(const base::Json& j);
  friend bool operator==(const UserStorable&, const UserStorable&) = default;
};

void to_json(base::Json& j, const UserInfo& v);
void from_json(const base::Json& j, UserInfo& v);
void to_json(base::Json& j, const User& v);
void from_json(const base::Json& j, User& v);
void to_json(base::Json& j, const UserStorable& v);
void from_json(const base::Json& j, UserStorable& v);

}  // namespace torvane::models
