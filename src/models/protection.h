// Address lists: protected prefixes, own network prefixes, whitelist and
// labels.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using ProtectionMode = std::string;
inline constexpr char ProtectionModeNone[] = "none";
inline constexpr char ProtectionModeStandard[] = "standard";
inline constexpr char ProtectionModeScrub[] = "scrub";

struct ProtectedPrefix {
  std::string ID;
  std::string Prefix;  // CIDR text; a single host carries "/32" or "/128"
  std::string CustomerID;
  std::string CustomerName;
  std::string ProtectionMode;  // a ProtectionMode value
  std::string Description;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  // ProtectionMode is "standard" or "scrub".
  bool IsProtected() const;
  // Prefix ends with "/32" or "/128".
  bool IsSingleHost() const;
  // The bare address in canonical text for a single host that reads as
  // CIDR; the prefix text otherwise.
  std::string DisplayPrefix() const;

  base::Json ToJson() const;
  static ProtectedPrefix FromJson(const base::Json& j);
  friend bool operator==(const ProtectedPrefix&, const ProtectedPrefix&) = default;
};

struct NetworkPrefix {
  std::string ID;  // random UUID, or "seed-<n>" for prefixes taken from the configuration
  std::string Prefix;
  std::string Name;
  std::string Description;
  bool AutoProtect = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson() const;
  static NetworkPrefix FromJson(const base::Json& j);
  friend bool operator==(const NetworkPrefix&, const NetworkPrefix&) = default;
};

struct WhitelistEntry {
  std::string ID;
  std::string Prefix;  // CIDR text or a bare address
  std::string Description;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson() const;
  static WhitelistEntry FromJson(const base::Json& j);
  friend bool operator==(const WhitelistEntry&, const WhitelistEntry&) = default;
};

struct IPLabel {
  std::string ID;
  std::string IPPrefix;  // CIDR text or a bare address
  std::string Name;
  std::string Description;
  std::string CustomerID;
  std::string Color;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson() const;
  static IPLabel FromJson(const base::Json& j);
  friend bool operator==(const IPLabel&, const IPLabel&) = default;
};

void to_json(base::Json& j, const ProtectedPrefix& v);
void from_json(const base::Json& j, ProtectedPrefix& v);
void to_json(base::Json& j, const NetworkPrefix& v);
void from_json(const base::Json& j, NetworkPrefix& v);
void to_json(base::Json& j, const WhitelistEntry& v);
void from_json(const base::Json& j, WhitelistEntry& v);
void to_json(base::Json& j, const IPLabel& v);
void from_json(const base::Json& j, IPLabel& v);

}  // namespace torvane::models
