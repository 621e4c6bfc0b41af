// Messages of the memberlist gossip protocol (protocol versions 2 to 5) and
// the layers around them: compound packets, CRC-32 wrapper, LZW-compressed
// messages and AES-GCM envelopes.
//
// Every decoder here takes untrusted bytes and never throws: it returns
// false (or std::nullopt) for anything malformed, and callers count and drop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gossip/msgpack.h"

namespace gossip {

enum class MsgType : uint8_t {
  Ping = 0,
  IndirectPing = 1,
  Ack = 2,
  Suspect = 3,
  Alive = 4,
  Dead = 5,
  PushPull = 6,
  Compound = 7,
  User = 8,
  Compress = 9,
  Encrypt = 10,
  Nack = 11,
  HasCrc = 12,
  Err = 13,
};

enum class NodeState : uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };
std::string_view NodeStateName(NodeState s);

// The six version bytes: memberlist min/max/current, delegate min/max/current.
using Vsn = std::array<uint8_t, 6>;
// A protocol range a member may announce: both ends set, lowest first.
inline bool ValidVsn(const Vsn& v) { return v[0] != 0 && v[1] != 0 && v[0] <= v[1]; }

struct Ping {
  std::string node;  // intended target name; empty for "anyone"
  uint32_t seqNo = 0;
  std::string sourceAddr;  // 4 or 16 raw bytes
  std::string sourceNode;
  uint16_t sourcePort = 0;
};

struct IndirectPing {
  bool nack = false;
  std::string node;
  uint16_t port = 0;
  uint32_t seqNo = 0;
  std::string sourceAddr;
  std::string sourceNode;
  uint16_t sourcePort = 0;
  std::string target;  // raw IP bytes
};

struct Ack {
  std::string payload;
  uint32_t seqNo = 0;
};

struct Nack {
  uint32_t seqNo = 0;
};

// Suspect and dead share one layout.
struct Accusation {
  std::string from;
  uint32_t incarnation = 0;
  std::string node;
};

struct Alive {
  std::string addr;  // raw IP bytes
  uint32_t incarnation = 0;
  std::string meta;
  std::string node;
  uint16_t port = 0;
  Vsn vsn{};
};

struct PushNodeState {
  std::string addr;
  uint32_t incarnation = 0;
  std::string meta;
  std::string name;
  uint16_t port = 0;
  NodeState state = NodeState::Alive;
  Vsn vsn{};
};

struct PushPullHeader {
  bool join = false;
  uint64_t nodes = 0;
  uint64_t userStateLen = 0;
};

// Encoders: the type byte followed by the body.
std::string Encode(const Ping& m);
std::string Encode(const IndirectPing& m);
std::string Encode(const Ack& m);
std::string Encode(const Nack& m);
std::string EncodeSuspect(const Accusation& m);
std::string EncodeDead(const Accusation& m);
std::string Encode(const Alive& m);
std::string EncodeErr(std::string_view error);
// A user message over UDP: the type byte and the opaque payload.
std::string EncodeUserPacket(std::string_view payload);
// A push/pull stream message (type byte included).
std::string EncodePushPull(bool join, const std::vector<PushNodeState>& nodes, std::string_view userState);
// A reliable (stream) user message.
std::string EncodeUserStream(std::string_view payload);
// Up to 127 parts (the peers' decoder misreads more); each part at most 65,535 bytes.
std::string EncodeCompound(const std::vector<std::string>& parts);

// Decoders of a body (the bytes after the type byte).
bool Decode(std::string_view body, Ping& m);
bool Decode(std::string_view body, IndirectPing& m);
bool Decode(std::string_view body, Ack& m);
bool Decode(std::string_view body, Nack& m);
bool Decode(std::string_view body, Accusation& m);
bool Decode(std::string_view body, Alive& m);
bool DecodeErr(std::string_view body, std::string& error);

// Splits a compound body into its parts. Returns false when the header is
// malformed; parts that would run past the end are left off and `truncated`
// is set.
bool SplitCompound(std::string_view body, std::vector<std::string_view>& parts, bool& truncated);

// CRC-32/IEEE (the zlib polynomial).
uint32_t Crc32(std::string_view data);
std::string WrapCrc(std::string_view msg);
// Checks and strips the CRC header of a type-12 packet (whole packet given).
std::optional<std::string_view> UnwrapCrc(std::string_view packet);

// LZW as the gossip peers use it (GIF variant: LSB-first, literal width 8). The decoder bounds its
// output to `maxOut` bytes.
std::optional<std::string> LzwDecompress(std::string_view data, size_t maxOut);
std::string LzwCompress(std::string_view data);
// Decodes a compress message body ({Algo, Buf}) into the inner message.
std::optional<std::string> DecodeCompress(std::string_view body, size_t maxOut);
std::string EncodeCompress(std::string_view msg);

// Stream framing: where the stream message in `buf` (type byte first) ends.
// Returns Ok with `len` set, Incomplete when more bytes are needed, or
// Malformed.
msgpack::Status StreamMessageLength(std::string_view buf, size_t& len);

// Parses a complete push/pull stream message (type byte included).
bool DecodePushPull(std::string_view msg, PushPullHeader& header, std::vector<PushNodeState>& nodes,
                    std::string& userState);
// Parses a complete stream user message (type byte included).
bool DecodeUserStream(std::string_view msg, std::string& payload);

// Raw IP bytes <-> text ("127.0.0.1", "::1"); empty on failure.
std::string IpToText(std::string_view raw);
std::string IpFromText(std::string_view text);

}  // namespace gossip
