// Wire format of the direct peer links.
//
// A frame is a 4-byte big-endian length N followed by N bytes of JSON: one
// Message object. N is at most kMaxFrameSize. There is no handshake: the
// first bytes on a connection are the first frame, and a reader that fails
// on a frame ends that connection (there is no resynchronisation).
//
// With a shared key (`peer.shared_key`) the JSON is followed by
// kFrameNonceSize random bytes and then kFrameTagSize bytes of tag: the
// HMAC-SHA256, under that key, of the length, the JSON and the nonce. A
// reader with the key refuses a frame whose tag does not match before it
// decodes a byte of it (Unauthenticated); a frame of the other form fails
// either way, so a node with a key and one without never take each
// other's messages. The nonce makes every frame's tag its own, also for two
// sends of the same message in the same second, so that a receiver can
// tell a frame played again (the same tag) from a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "models/edge_status.h"

namespace torvane::peer {

inline constexpr uint32_t kMaxFrameSize = 4194304;
inline constexpr size_t kFrameTagSize = 32;
inline constexpr size_t kFrameNonceSize = 16;

// The fifteen message types.
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeEdgeStatus = "edge_status";
inline constexpr std::string_view kTypeBlock = "block";
inline constexpr std::string_view kTypeUnblock = "unblock";
inline constexpr std::string_view kTypeAttackDetected = "attack_detected";
inline constexpr std::string_view kTypeAttackEnded = "attack_ended";
inline constexpr std::string_view kTypeUpdateAvailable = "update_available";
inline constexpr std::string_view kTypeProxyRequest = "proxy_request";
inline constexpr std::string_view kTypeSyncRequest = "sync_request";
inline constexpr std::string_view kTypeSyncRules = "sync_rules";
inline constexpr std::string_view kTypeSyncLabels = "sync_labels";
inline constexpr std::string_view kTypeSyncProtected = "sync_protected";
inline constexpr std::string_view kTypeSyncBaselines = "sync_baselines";
inline constexpr std::string_view kTypeSyncPatterns = "sync_patterns";
inline constexpr std::string_view kTypeSyncReputation = "sync_reputation";

// A node's status as it reports it to its peers; every key is always written.
using EdgeStatusData = models::EdgeStatusData;

struct Message {
  std::string Type;
  std::string Origin;
  std::string TargetIP;
  std::string Mode;
  std::vector<std::string> SourceIPs;
  std::string RequestID;
  int64_t Timestamp = 0;
  std::map<std::string, std::string> Blocks;
  std::string Version;
  std::string SHA256;
  int64_t BinarySize = 0;
  std::string UpdateAddr;
  // Raw JSON texts, embedded as JSON values on the wire; empty when absent.
  std::string SyncData;
  int64_t SyncChunk = 0;
  int64_t SyncTotal = 0;
  std::optional<EdgeStatusData> EdgeStatus;
  std::string ProxyID;
  std::string ProxyPath;
  std::string ProxyMethod;
  std::string ProxyBody;
  int64_t ProxyStatus = 0;

  // Set by the receiving manager and never on the wire: the dialled address
  // of the peer the message is attributed to, that is the link whose peer
  // goes by the message's origin (the name the registry gives that address,
  // or the one its host first reported) when the message came over a
  // connection from that link's host or over the link itself. Empty when
  // the sender could not be attributed to a link; what such a message says
  // of its own name proves nothing.
  std::string Link;
  // Set by a reader with the shared key and never on the wire: the frame's
  // verified tag, which names that one frame.
  std::string Tag;

  bool operator==(const Message&) const = default;
};

// One entry of the peer manager's edge status table.
struct KnownPeer {
  std::string Address;
  std::optional<EdgeStatusData> Status;
  base::Time LastSeen{};
};

using models::EdgeStatusToJson;
base::Json KnownPeerToJson(const KnownPeer& p);

// JSON text of a message; throws base::Error "marshal message: ..." when a
// raw JSON field is not valid JSON or a number cannot be written.
std::string EncodeMessage(const Message& m);

// How reading or decoding one frame ended.
enum class FrameStatus {
  Ok,
  Ended,      // the stream failed or ended before a whole frame
  TooLarge,   // the header promised more than kMaxFrameSize
  Malformed,  // the payload is not a message
  // A shared key is set and the frame's tag is missing or does not match.
  Unauthenticated,
};

// A frame read or decoded: the message when Ok, else the error text
// ("read length: EOF", "message too large: %d bytes", "unmarshal message: ...").
struct FrameResult {
  FrameStatus status = FrameStatus::Ok;
  Message message;
  std::string error;

  bool ok() const { return status == FrameStatus::Ok; }
};

// Decodes one payload; never throws. Unknown keys are ignored, missing keys
// and nulls leave fields empty, a value of the wrong type is refused.
FrameResult DecodeMessage(std::string_view payload);

// The whole frame (header, payload and, with a key, its tag); throws
// "marshal message: ..." or "message too large: %d bytes". An empty key
// writes the frame without a tag.
std::string EncodeFrame(const Message& m, std::string_view key = {});

// Byte stream under the framing: blocking, whole-buffer reads and writes
// that throw base::Error on failure (a clean end of stream included).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void ReadExact(char* data, size_t size) = 0;
  virtual void WriteAll(const char* data, size_t size) = 0;
};

// Writes one frame. The caller holds the connection's write lock for the
// whole call so frames of concurrent senders never interleave.
void writeMessage(Stream& conn, const Message& m, std::string_view key = {});
// Reads exactly one frame and decodes it; never throws (a failure of the
// stream is an Ended result). With a key the tag is checked first.
FrameResult readMessage(Stream& conn, std::string_view key = {});

}  // namespace torvane::peer
