// The checks a stored record passes before it is saved, shared by the REST
// handlers and the console so that both refuse the same input with the
// same reason. Each check returns the text of the first fault (the REST
// answer's "error"), or nothing when the input passes; the network checks
// replace the text by its canonical form as they go. Only store steps
// (MoveServiceProfile) throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "netutil/cidr.h"

namespace torvane::models {
struct IPLabel;
struct NetworkPrefix;
struct ProtectedPrefix;
struct Rule;
struct ServiceProfile;
struct Webhook;
}  // namespace torvane::models
namespace torvane::storage {
class ServiceProfileStorer;
}

namespace torvane::records {

// The one rule of text caps, for every record and every road that writes
// one: a name (rule, label, prefix, customer and signature names, ids,
// colours, secrets, enumerated words) takes at most kMaxNameBytes, a free
// text (descriptions, addresses of outside services) at most kMaxTextBytes.
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxTextBytes = 4096;
// The largest unsigned number a stored record holds: the store keeps
// integers as signed 64-bit values.
inline constexpr uint64_t kMaxStoredUnsigned = 9223372036854775807ULL;

// Each (member, value, cap) to check against its cap.
struct LengthCap {
  std::string_view member;
  const std::string* value;
  size_t max;
};
// "<member> is longer than <cap> bytes" for the first value over its cap,
// or nothing.
std::optional<std::string> LengthError(std::initializer_list<LengthCap> caps);

// "<member>: \"<value>\" is none of a, b, c" for a value outside the
// set, or nothing.
std::optional<std::string> OneOfError(std::string_view member, std::string_view value,
                                      std::span<const std::string_view> set);
// "<member>: <value> is more than the store holds (at most
// 9223372036854775807)", or nothing.
std::optional<std::string> StoredUnsignedError(std::string_view member, uint64_t value);

bool IsAddress(const std::string& text);
bool IsPrefix(const std::string& text);
// An address or a CIDR prefix (labels and service profiles are kept by
// either).
bool IsAddressOrPrefix(const std::string& text);

// The own-network prefix check lives with the address helpers, below the
// configuration that checks its file with it.
using netutil::NetworkPrefixEntryError;
using netutil::NetworkPrefixError;
// Name and description of a network prefix within their caps.
std::optional<std::string> NetworkPrefixLengthsError(const models::NetworkPrefix& p);

// A protected prefix from operator input (an address gets its host length)
// that must pass the canonical network check ("<label>: <reason>").
std::optional<std::string> ProtectedPrefixError(std::string& prefix, std::string_view label = "Invalid prefix");
// One of the protection modes none, standard and scrub, spelt exactly so:
// any other word would be stored and then count as unprotected.
bool ValidProtectionMode(const std::string& mode);
// "Invalid protection mode" for a mode ValidProtectionMode refuses.
std::optional<std::string> ProtectionModeError(const std::string& mode);
// Customer id and name, mode and description within their caps.
std::optional<std::string> ProtectedLengthsError(const models::ProtectedPrefix& p);

// A whitelist entry's prefix: a CIDR prefix or a single address ("Invalid IP
// or CIDR prefix"), canonical ("Invalid IP or CIDR prefix: <reason>").
std::optional<std::string> WhitelistPrefixError(std::string& prefix);
std::optional<std::string> WhitelistDescriptionError(const std::string& description);

// The members of a rule that create and update both take.
struct RuleRequest {
  std::string Name, Action, SourceIP, SourceCIDR, DestIP, DestCIDR, Protocol, Direction;
  int64_t DestPort = 0;
  uint64_t ThresholdPPS = 0, ThresholdBPS = 0;
  int64_t Priority = 0;
};
// Addresses, prefixes, text caps, the port, the action (RuleActions), the
// direction (RuleDirections; empty leaves the default) and thresholds the
// store holds, so that a rule the enforcer could never match or act on is
// refused up front.
std::optional<std::string> RuleRequestError(const RuleRequest& r);
// The same rules but those of the addresses on a whole record (a synced
// one, whose addresses may carry prefixes as detection reads them); its
// direction must be set.
std::optional<std::string> RuleFieldsError(const models::Rule& r);

// A service profile the detection settings can use: the service type
// (ServiceTypes), a smoothing factor above 0 and at most 1, a z threshold
// above 0, a sample count not negative, a packet rate the store holds, and
// description and signature name within their caps. The address is the
// caller's to check (IsAddressOrPrefix).
std::optional<std::string> ServiceProfileError(const models::ServiceProfile& p);

// A label's name, description, customer id and colour within their caps.
std::optional<std::string> LabelLengthsError(const models::IPLabel& l);

// A subscription's events, each one the node fires (WebhookEvents; an
// empty list is kept and receives nothing), its URL and secret within
// their caps. The URL's target is the caller's to check.
std::optional<std::string> WebhookError(const models::Webhook& w);

// The store saves profiles by address and cannot move a row to another one:
// the profile leaves its old address and is stored again under its own id.
// An address that another profile holds already is refused (base::Error);
// a failed save puts the old profile back.
void MoveServiceProfile(storage::ServiceProfileStorer& store, const models::ServiceProfile& old,
                        const models::ServiceProfile& next, const logging::Logger& logger);

}  // namespace torvane::records
