// BGP-4 message codec: encoders for what the speaker sends and a strict
// decoder for what it receives.
//
// The decoder never throws. A message it cannot accept comes back as a
// DecodeError carrying the NOTIFICATION code, subcode and data to send
// before the session is closed. UPDATE errors that RFC 7606 lets the
// session survive are not errors: the message comes back with
// `treatAsWithdraw` set (its routes count as withdrawn) or with the bad
// attribute dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bgp4/types.h"

namespace bgp4 {

inline constexpr size_t kHeaderSize = 19;
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr uint16_t kAsTrans = 23456;

enum class MessageType : uint8_t {
  Open = 1,
  Update = 2,
  Notification = 3,
  Keepalive = 4,
  RouteRefresh = 5,
};

// NOTIFICATION error codes (RFC 4271 section 4.5).
enum ErrorCode : uint8_t {
  kErrHeader = 1,
  kErrOpen = 2,
  kErrUpdate = 3,
  kErrHoldTimer = 4,
  kErrFsm = 5,
  kErrCease = 6,
};
// Subcodes used by this speaker.
inline constexpr uint8_t kSubNotSynchronized = 1, kSubBadLength = 2, kSubBadType = 3;
inline constexpr uint8_t kSubUnsupportedVersion = 1, kSubBadPeerAs = 2, kSubBadBgpId = 3, kSubUnsupportedParam = 4,
                         kSubBadHoldTime = 6;
inline constexpr uint8_t kSubMalformedAttrList = 1, kSubUnrecognizedWellKnown = 2, kSubOptionalAttrError = 9,
                         kSubInvalidNetwork = 10;
// Cease subcodes (RFC 4486).
inline constexpr uint8_t kSubMaxPrefixes = 1, kSubAdminShutdown = 2, kSubPeerDeconfigured = 3, kSubAdminReset = 4,
                         kSubConnectionRejected = 5, kSubOtherConfigChange = 6, kSubCollision = 7,
                         kSubOutOfResources = 8;

using Bytes = std::vector<uint8_t>;

struct OpenMessage {
  uint8_t version = 4;
  uint32_t as = 0;  // the four-octet AS when the capability is present
  uint16_t holdTime = 0;
  uint32_t bgpId = 0;
  std::vector<Family> families;  // multiprotocol capabilities
  bool as4 = false;              // four-octet AS capability
  bool routeRefresh = false;
};

struct NotificationMessage {
  uint8_t code = 0;
  uint8_t subcode = 0;
  Bytes data;
};

struct KeepaliveMessage {};

struct RouteRefreshMessage {
  Family family;
};

struct UpdateMessage {
  std::vector<Prefix> withdrawn;
  std::vector<Prefix> nlri;
  Attributes attrs;
  std::optional<Family> reachFamily;  // MP_REACH_NLRI
  std::vector<Nlri> reach;
  std::optional<Family> unreachFamily;  // MP_UNREACH_NLRI
  std::vector<Nlri> unreach;
  // A malformed attribute made every route of this message a withdrawal.
  bool treatAsWithdraw = false;
  // Attributes that were malformed but harmless and were dropped.
  int discardedAttributes = 0;
};

using Message = std::variant<OpenMessage, UpdateMessage, NotificationMessage, KeepaliveMessage, RouteRefreshMessage>;

struct DecodeError {
  uint8_t code = 0;
  uint8_t subcode = 0;
  Bytes data;
  std::string text;
};

struct DecodeOptions {
  bool as4 = true;    // AS_PATH carries four-octet AS numbers (both sides have the capability)
  bool ibgp = false;  // LOCAL_PREF is mandatory in announcements
};

// Checks the 19-byte header: marker, length bounds and type. On success
// sets `length` (whole message) and `type`.
std::optional<DecodeError> CheckHeader(std::span<const uint8_t> header, uint16_t& length, uint8_t& type);

// Decodes one whole message (header included).
struct DecodeResult {
  std::optional<Message> message;
  std::optional<DecodeError> error;
};
DecodeResult Decode(std::span<const uint8_t> bytes, const DecodeOptions& options = {});

// Encoded NLRI of one family. Throws base::Error on a value that cannot be
// sent: a prefix longer than 32 bits, FlowSpec components out of order or
// duplicated, a prefix component in a non-prefix slot, an empty rule, an
// item list on a prefix component, or a rule longer than 4,095 bytes.
std::string EncodeNlri(Family family, const Nlri& nlri);
// The largest encoded NLRI that one UPDATE announcing it with these
// attributes can carry within 4,096 bytes.
size_t MaxAnnounceNlriSize(Family family, const Attributes& attrs);
// Decodes one encoded NLRI as written by EncodeNlri (for tests and tools).
std::optional<Nlri> DecodeNlri(Family family, std::span<const uint8_t> bytes);

Bytes EncodeOpen(const OpenMessage& open);
Bytes EncodeKeepalive();
Bytes EncodeNotification(const NotificationMessage& n);
Bytes EncodeRouteRefresh(Family family);

// UPDATE messages announcing encoded NLRIs of one family with one attribute
// set, as many messages as needed to stay within 4,096 bytes each. For
// FlowSpec the NLRIs go into MP_REACH_NLRI with a zero-length next hop.
std::vector<Bytes> EncodeAnnounce(Family family, const Attributes& attrs, std::span<const std::string> nlris, bool as4);
// UPDATE messages withdrawing encoded NLRIs of one family.
std::vector<Bytes> EncodeWithdraw(Family family, std::span<const std::string> nlris);

// Human text of a NOTIFICATION ("hold timer expired"). A Cease for an
// administrative shutdown or reset carries the text of the shutdown
// communication (RFC 9003) in its data: it is shown quoted, with control
// characters escaped, and a malformed one is shown as hex.
std::string NotificationText(uint8_t code, uint8_t subcode, std::span<const uint8_t> data = {});

}  // namespace bgp4
