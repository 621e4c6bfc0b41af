#include "records/checks.h"

#include "base/error.h"
#include "models/protection.h"
#include "models/service_profile.h"
#include "netutil/cidr.h"
#include "storage/service_profiles_db.h"

namespace torvane::records {

std::optional<std::string> LengthError(std::initializer_list<LengthCap> caps) {
  for (const auto& cap : caps) {
    if (cap.value->size() > cap.max) {
      return std::string(cap.member) + " is longer than " + std::to_string(cap.max) + " bytes";
    }
  }
  return std::nullopt;
}

bool IsAddress(const std::string& text) { return netutil::Addr::Parse(text).has_value(); }
bool IsPrefix(const std::string& text) { return netutil::Prefix::Parse(text).has_value(); }
bool IsAddressOrPrefix(const std::string& text) { return IsPrefix(text) || IsAddress(text); }

std::optional<std::string> NetworkPrefixLengthsError(const models::NetworkPrefix& p) {
  return LengthError({{"name", &p.Name, kMaxNameBytes}, {"description", &p.Description, kMaxTextBytes}});
}

std::optional<std::string> ProtectedPrefixError(std::string& prefix, std::string_view label) {
  try {
    prefix = netutil::CanonicalNetwork(netutil::ParseIPOrCIDR(prefix), netutil::NetworkUse::Protected);
  } catch (const std::exception& e) {
    return std::string(label) + ": " + e.what();
  }
  return std::nullopt;
}

bool ValidProtectionMode(const std::string& mode) {
  return mode == models::ProtectionModeNone || mode == models::ProtectionModeStandard ||
         mode == models::ProtectionModeScrub;
}

std::optional<std::string> ProtectionModeError(const std::string& mode) {
  if (ValidProtectionMode(mode)) return std::nullopt;
  return "Invalid protection mode";
}

std::optional<std::string> ProtectedLengthsError(const models::ProtectedPrefix& p) {
  return LengthError({{"customer_id", &p.CustomerID, kMaxNameBytes},
                      {"customer_name", &p.CustomerName, kMaxNameBytes},
                      {"protection_mode", &p.ProtectionMode, kMaxNameBytes},
                      {"description", &p.Description, kMaxTextBytes}});
}

std::optional<std::string> WhitelistPrefixError(std::string& prefix) {
  if (!netutil::Prefix::Parse(prefix) && !netutil::Addr::Parse(prefix)) return "Invalid IP or CIDR prefix";
  try {
    prefix = netutil::CanonicalNetwork(prefix, netutil::NetworkUse::Whitelist);
  } catch (const std::exception& err) {
    return std::string("Invalid IP or CIDR prefix: ") + err.what();
  }
  return std::nullopt;
}

std::optional<std::string> WhitelistDescriptionError(const std::string& description) {
  return LengthError({{"description", &description, kMaxTextBytes}});
}

std::optional<std::string> RuleRequestError(const RuleRequest& r) {
  const std::pair<const char*, const std::string*> addrs[] = {{"source_ip", &r.SourceIP}, {"dest_ip", &r.DestIP}};
  for (const auto& [key, v] : addrs) {
    if (!v->empty() && !IsAddress(*v)) return std::string("invalid ") + key + ": " + *v;
  }
  const std::pair<const char*, const std::string*> nets[] = {{"source_cidr", &r.SourceCIDR},
                                                             {"dest_cidr", &r.DestCIDR}};
  for (const auto& [key, v] : nets) {
    if (!v->empty() && !IsPrefix(*v)) return std::string("invalid ") + key + ": " + *v;
  }
  if (auto e = LengthError({{"name", &r.Name, kMaxNameBytes},
                            {"action", &r.Action, kMaxNameBytes},
                            {"protocol", &r.Protocol, kMaxNameBytes},
                            {"direction", &r.Direction, kMaxNameBytes}}))
    return e;
  if (r.DestPort < 0 || r.DestPort > 65535) return "invalid dest_port: " + std::to_string(r.DestPort);
  return std::nullopt;
}

void MoveServiceProfile(storage::ServiceProfileStorer& store, const models::ServiceProfile& old,
                        const models::ServiceProfile& next, const logging::Logger& logger) {
  if (auto other = store.GetByIP(next.IP); other && other->ID != next.ID)
    throw base::Error("a profile for " + next.IP + " exists already");
  store.Delete(old.ID);
  try {
    store.Save(next);
  } catch (const std::exception& e) {
    try {
      store.Save(old);
    } catch (const std::exception& restore) {
      logger.Error("Failed to restore service profile", {logging::String("id", old.ID), logging::Err(restore)});
    }
    throw;
  }
}

}  // namespace torvane::records
