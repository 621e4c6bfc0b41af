#include "records/checks.h"

#include <algorithm>
#include <cmath>

#include "base/strconv.h"
#include "base/error.h"
#include "models/protection.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "models/webhook.h"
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

std::optional<std::string> OneOfError(std::string_view member, std::string_view value,
                                      std::span<const std::string_view> set) {
  if (std::find(set.begin(), set.end(), value) != set.end()) return std::nullopt;
  std::string out = std::string(member) + ": \"" + std::string(value) + "\" is none of ";
  for (size_t i = 0; i < set.size(); ++i) out += (i ? ", " : "") + std::string(set[i]);
  return out;
}

std::optional<std::string> StoredUnsignedError(std::string_view member, uint64_t value) {
  if (value <= kMaxStoredUnsigned) return std::nullopt;
  return std::string(member) + ": " + std::to_string(value) + " is more than the store holds (at most " +
         std::to_string(kMaxStoredUnsigned) + ")";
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

namespace {

// What a rule record must hold on every road, whatever its addresses.
std::optional<std::string> ruleFieldsError(const std::string& name, const std::string& action,
                                           const std::string& protocol, const std::string& direction, int64_t destPort,
                                           uint64_t pps, uint64_t bps) {
  if (auto e = LengthError({{"name", &name, kMaxNameBytes},
                            {"action", &action, kMaxNameBytes},
                            {"protocol", &protocol, kMaxNameBytes},
                            {"direction", &direction, kMaxNameBytes}}))
    return e;
  if (destPort < 0 || destPort > 65535) return "invalid dest_port: " + std::to_string(destPort);
  if (auto e = OneOfError("action", action, models::RuleActions)) return e;
  if (!direction.empty())
    if (auto e = OneOfError("direction", direction, models::RuleDirections)) return e;
  if (auto e = StoredUnsignedError("threshold_pps", pps)) return e;
  return StoredUnsignedError("threshold_bps", bps);
}

}  // namespace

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
  return ruleFieldsError(r.Name, r.Action, r.Protocol, r.Direction, r.DestPort, r.ThresholdPPS, r.ThresholdBPS);
}

std::optional<std::string> RuleFieldsError(const models::Rule& r) {
  if (r.Direction.empty()) return OneOfError("direction", r.Direction, models::RuleDirections);
  return ruleFieldsError(r.Name, r.Action, r.Protocol, r.Direction, r.DestPort, r.ThresholdPPS, r.ThresholdBPS);
}

std::optional<std::string> ServiceProfileError(const models::ServiceProfile& p) {
  if (auto e = OneOfError("service_type", p.ServiceType, models::ServiceTypes)) return e;
  // NaN fails every comparison, so the tests are written to refuse it.
  if (p.BaselineAlpha && !(*p.BaselineAlpha > 0 && *p.BaselineAlpha <= 1))
    return "baseline_alpha: " + base::ShortestText(*p.BaselineAlpha) + " is not above 0 and at most 1";
  if (p.PacketRateZ && !(*p.PacketRateZ > 0 && std::isfinite(*p.PacketRateZ)))
    return "packet_rate_z: " + base::ShortestText(*p.PacketRateZ) + " is not above 0";
  if (p.MinBaselineSamples && *p.MinBaselineSamples < 0)
    return "min_baseline_samples: " + std::to_string(*p.MinBaselineSamples) + " is not 0 or more";
  if (p.MinPacketRate)
    if (auto e = StoredUnsignedError("min_packet_rate", *p.MinPacketRate)) return e;
  return LengthError({{"description", &p.Description, kMaxTextBytes},
                      {"signature_name", &p.SignatureName, kMaxNameBytes},
                      {"source", &p.Source, kMaxNameBytes}});
}

std::optional<std::string> LabelLengthsError(const models::IPLabel& l) {
  return LengthError({{"name", &l.Name, kMaxNameBytes},
                      {"description", &l.Description, kMaxTextBytes},
                      {"customer_id", &l.CustomerID, kMaxNameBytes},
                      {"color", &l.Color, kMaxNameBytes}});
}

std::optional<std::string> WebhookError(const models::Webhook& w) {
  if (w.Events) {
    for (const auto& ev : *w.Events)
      if (auto e = OneOfError("events", ev, models::WebhookEvents)) return e;
  }
  return LengthError({{"url", &w.URL, kMaxTextBytes}, {"secret", &w.Secret, kMaxNameBytes}});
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
