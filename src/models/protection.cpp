/*
 * Turns the address-list records into JSON and back, and answers a few questions about a protected
 * prefix from its stored text. Each record has a ToJson and a FromJson that use the same member
 * names, and the free functions at the end forward to them. No record refers to another here, and
 * nothing checks prefix text on the way in or out. Only DisplayPrefix parses an address, and it
 * falls back to the stored text when parsing fails.
 */
#include "models/protection.h"

#include "models/json_fields.h"
#include "netutil/cidr.h"

namespace torvane::models {

using namespace detail;

namespace {
// The length test has to come first: the sizes are unsigned, so a one-character text tested
// against "/32" would wrap 1 - 3 to a huge offset and make substr throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

// Compares the exact text, so "none", an empty mode and an unknown or differently cased word all
// count as unprotected. A new protecting mode must be added here as well as to the header's
// constants.
bool ProtectedPrefix::IsProtected() const {
  return ProtectionMode == ProtectionModeStandard || ProtectionMode == ProtectionModeScrub;
}

// Looks at the text alone and parses nothing. A bare address without a slash therefore gives
// false.
bool ProtectedPrefix::IsSingleHost() const { return endsWith(Prefix, "/32") || endsWith(Prefix, "/128"); }

// Never fails: each step that cannot go on returns the stored text unchanged.
std::string ProtectedPrefix::DisplayPrefix() const {
  if (!IsSingleHost()) return Prefix;
  // The parsed value serves only as a check that the whole text reads as CIDR; the result is built
  // from the address part below.
  auto p = netutil::Prefix::Parse(Prefix);
  // The rfind below always finds a slash, because IsSingleHost has already matched a suffix that
  // starts with one.
  if (!p) return Prefix;
  // The address as written (not the network), in canonical text.
  auto addr = netutil::Addr::Parse(std::string_view(Prefix).substr(0, Prefix.rfind('/')));
  return addr ? addr->String() : Prefix;
}

base::Json ProtectedPrefix::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "prefix", Prefix);
  PutString(j, "customer_id", CustomerID);
  PutString(j, "customer_name", CustomerName, true);
  PutString(j, "protection_mode", ProtectionMode);
  PutString(j, "description", Description, true);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

// Fills a new object, so nothing from an earlier record can carry over. A field added to the
// struct needs a line here and in ToJson, or a round trip loses it.
ProtectedPrefix ProtectedPrefix::FromJson(const base::Json& j) {
  ProtectedPrefix p;
  base::ReadString(j, "id", p.ID);
  base::ReadString(j, "prefix", p.Prefix);
  base::ReadString(j, "customer_id", p.CustomerID);
  base::ReadString(j, "customer_name", p.CustomerName);
  base::ReadString(j, "protection_mode", p.ProtectionMode);
  base::ReadString(j, "description", p.Description);
  base::ReadTime(j, "created_at", p.CreatedAt);
  base::ReadTime(j, "updated_at", p.UpdatedAt);
  return p;
}

base::Json NetworkPrefix::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "prefix", Prefix);
  PutString(j, "name", Name);
  PutString(j, "description", Description, true);
  // Assigned directly, so false is written out just like true.
  j["auto_protect"] = AutoProtect;
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

NetworkPrefix NetworkPrefix::FromJson(const base::Json& j) {
  NetworkPrefix p;
  base::ReadString(j, "id", p.ID);
  base::ReadString(j, "prefix", p.Prefix);
  base::ReadString(j, "name", p.Name);
  base::ReadString(j, "description", p.Description);
  base::ReadBool(j, "auto_protect", p.AutoProtect);
  base::ReadTime(j, "created_at", p.CreatedAt);
  base::ReadTime(j, "updated_at", p.UpdatedAt);
  return p;
}

// Has the same shape as the other lists but no name member; the description is the only free text.
base::Json WhitelistEntry::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "prefix", Prefix);
  PutString(j, "description", Description, true);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

WhitelistEntry WhitelistEntry::FromJson(const base::Json& j) {
  WhitelistEntry w;
  base::ReadString(j, "id", w.ID);
  base::ReadString(j, "prefix", w.Prefix);
  base::ReadString(j, "description", w.Description);
  base::ReadTime(j, "created_at", w.CreatedAt);
  base::ReadTime(j, "updated_at", w.UpdatedAt);
  return w;
}

base::Json IPLabel::ToJson() const {
  base::Json j = base::Json::object();
  PutString(j, "id", ID);
  PutString(j, "ip_prefix", IPPrefix);
  PutString(j, "name", Name);
  PutString(j, "description", Description, true);
  PutString(j, "customer_id", CustomerID, true);
  PutString(j, "color", Color, true);
  PutTime(j, "created_at", CreatedAt);
  PutTime(j, "updated_at", UpdatedAt);
  return j;
}

IPLabel IPLabel::FromJson(const base::Json& j) {
  IPLabel l;
  base::ReadString(j, "id", l.ID);
  base::ReadString(j, "ip_prefix", l.IPPrefix);
  base::ReadString(j, "name", l.Name);
  base::ReadString(j, "description", l.Description);
  base::ReadString(j, "customer_id", l.CustomerID);
  base::ReadString(j, "color", l.Color);
  base::ReadTime(j, "created_at", l.CreatedAt);
  base::ReadTime(j, "updated_at", l.UpdatedAt);
  return l;
}

// They sit in the namespace of the models so that argument-dependent lookup finds them. Both
// directions replace the target as a whole instead of merging into it.
void to_json(base::Json& j, const ProtectedPrefix& v) { j = v.ToJson(); }
void from_json(const base::Json& j, ProtectedPrefix& v) { v = ProtectedPrefix::FromJson(j); }
void to_json(base::Json& j, const NetworkPrefix& v) { j = v.ToJson(); }
void from_json(const base::Json& j, NetworkPrefix& v) { v = NetworkPrefix::FromJson(j); }
void to_json(base::Json& j, const WhitelistEntry& v) { j = v.ToJson(); }
void from_json(const base::Json& j, WhitelistEntry& v) { v = WhitelistEntry::FromJson(j); }
void to_json(base::Json& j, const IPLabel& v) { j = v.ToJson(); }
void from_json(const base::Json& j, IPLabel& v) { v = IPLabel::FromJson(j); }

}  // namespace torvane::models
