// Wire format of the direct peer links.
//
// A frame is a 4-byte big-endian length N followed by N bytes of JSON: one
// Message object. N is at most kMaxFrameSize. Without a key there is no
// handshake: the first bytes on a connection are the first frame, and a reader that fails
// on a frame ends that connection (there is no resynchronisation).
//
// With a shared key (`peer.shared_key`) a connection opens with the
// receiver's challenge, the only bytes the accepting side ever writes:
// kChallengeSize fresh random bytes, one byte of length and the receiver's
// edge name (its first kMaxChallengeName bytes), and the HMAC-SHA256 of
// these under the key. Every frame the dialling side then writes carries,
// after its JSON, its number on that connection (kFrameSeqSize bytes,
// big-endian, from 1) and a tag: the HMAC-SHA256 under the key of the
// challenge, the receiver's name, the length, the JSON and the number. So a
// frame is valid on one connection of one receiver only, and there in one
// place: recorded and played again on another connection, at another edge,
// after the receiver restarted, or again on its own connection, it is
// refused (Unauthenticated, OutOfOrder) before a byte of it is decoded.
// What a receiver remembers of the frames it took is the number of the
// last one per connection. A frame of the other form fails either way, so a
// node with a key and one without never take each other's messages.
//
// Before the challenge the dialling side shows the key in its first bytes,
// its hello: kHelloMagic, kHelloNonceSize fresh random bytes of its own, the
// Unix time in seconds (8 bytes, big-endian), one byte of length and the
// name of the edge it means to reach (empty while it does not know it), and
// the HMAC-SHA256 of these under the key. The receiver checks it as soon as
// the bytes are there, before it holds the connection against any bound,
// takes each nonce once within the clock window and a name only when it is
// its own or empty; a connection whose hello fails is closed before the
// challenge. So a process without the key can open connections but never
// get one held where a key holder's would be. The magic's first byte is one
// no frame header can start with, so other bytes are refused at once.
//
// After each frame it takes, the receiver writes an acknowledgement: the
// frame's number and the HMAC-SHA256 under the key of that number, the
// challenge and its name. The dialling side thus knows which frames were
// taken, and a link whose frames are not taken (sent to another edge,
// refused on the way) is noticed within a heartbeat or two.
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
inline constexpr size_t kFrameSeqSize = 8;
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kMaxChallengeName = 255;
inline constexpr std::string_view kHelloMagic{"\xffTVH", 4};
inline constexpr size_t kHelloNonceSize = 32;
// The hello without its name, and at its largest.
inline constexpr size_t kHelloFixedSize = kHelloMagic.size() + kHelloNonceSize + 8 + 1 + kFrameTagSize;
inline constexpr size_t kMaxHelloSize = kHelloFixedSize + kMaxChallengeName;
inline constexpr size_t kAckSize = kFrameSeqSize + kFrameTagSize;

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
  // Keyed and tagged, but not the next frame of its connection: one taken
  // on it already, played again.
  OutOfOrder,
};

// A frame read or decoded: the message when Ok, else the error text
// ("read length: EOF", "message too large: %d bytes", "unmarshal message: ...").
struct FrameResult {
  FrameStatus status = FrameStatus::Ok;
  Message message;
  std::string error;
  uint64_t seq = 0;  // keyed: the frame's number on its connection

  bool ok() const { return status == FrameStatus::Ok; }
};

// Decodes one payload; never throws. Unknown keys are ignored, missing keys
// and nulls leave fields empty, a value of the wrong type is refused.
FrameResult DecodeMessage(std::string_view payload);

// What the tags of one keyed connection are bound to; an empty key: none
// (frames carry no tag).
struct FrameBinding {
  std::string key;
  std::string challenge;  // kChallengeSize bytes
  std::string receiver;   // the receiver's edge name, at most kMaxChallengeName bytes

  bool keyed() const { return !key.empty(); }
  // A receiver's binding for a new connection: a fresh random challenge
  // (RAND_bytes) and its own name, cut to kMaxChallengeName bytes.
  static FrameBinding Fresh(std::string key, std::string_view receiver);
};

// The challenge as the receiver writes it (see above).
std::string EncodeChallenge(const FrameBinding& b);

// The whole frame (header, payload and, with a key, its number and tag);
// throws "marshal message: ..." or "message too large: %d bytes". A binding
// without a key writes the frame without either.
std::string EncodeFrame(const Message& m, const FrameBinding& b = {}, uint64_t seq = 0);

// Byte stream under the framing: blocking, whole-buffer reads and writes
// that throw base::Error on failure (a clean end of stream included).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void ReadExact(char* data, size_t size) = 0;
  virtual void WriteAll(const char* data, size_t size) = 0;
};

// Writes one frame. The caller holds the connection's write lock for the
// whole call so frames of concurrent senders never interleave (and, keyed,
// their numbers go out in order).
void writeMessage(Stream& conn, const Message& m, const FrameBinding& b = {}, uint64_t seq = 0);
// Reads exactly one frame and decodes it; never throws (a failure of the
// stream is an Ended result). Keyed: the tag is checked first, then that the
// frame's number is lastSeq + 1. A header over maxSize is refused unread
// (TooLarge, "message too large: %d bytes").
FrameResult readMessage(Stream& conn, const FrameBinding& b = {}, uint64_t lastSeq = 0,
                        uint32_t maxSize = kMaxFrameSize);

// The dialling side's read of a keyed connection's challenge: the binding
// its frames are then tagged under, or Unauthenticated when the challenge's
// tag does not match the key, or Ended when the stream fails first.
struct ChallengeResult {
  FrameStatus status = FrameStatus::Ok;
  FrameBinding binding;
  std::string error;
  bool ok() const { return status == FrameStatus::Ok; }
};
ChallengeResult readChallenge(Stream& conn, std::string_view key);

// The dialling side's hello (see above).
struct Hello {
  std::string nonce;  // kHelloNonceSize bytes
  int64_t time = 0;   // Unix seconds
  std::string receiver;
  // A fresh nonce, the time and the name (cut to kMaxChallengeName bytes).
  static Hello Fresh(int64_t unixSeconds, std::string_view receiver);
};
std::string EncodeHello(std::string_view key, const Hello& h);
// A hello read so far: not `complete` while `need` bytes in all are wanted
// (never more than kMaxHelloSize), complete with the hello, or
// Unauthenticated when the bytes cannot be a hello or its tag does not
// match the key.
struct HelloCheck {
  FrameStatus status = FrameStatus::Ok;
  bool complete = false;
  size_t need = 0;
  Hello hello;
  std::string error;
};
HelloCheck CheckHello(std::string_view key, std::string_view bytes);

// The receiver's acknowledgement of frame `seq` on a connection, and its
// check on the dialling side: the number, or nullopt when `bytes` is not
// kAckSize long or its tag does not match the binding.
std::string EncodeAck(const FrameBinding& b, uint64_t seq);
std::optional<uint64_t> DecodeAck(const FrameBinding& b, std::string_view bytes);

}  // namespace torvane::peer
