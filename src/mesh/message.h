// The mesh's JSON envelope and its payloads.
//
// Every envelope is one JSON object {"type","origin","ts","ttl","payload"};
// the payload is embedded as a JSON value. Decoding takes bytes from the
// network and never throws: anything that is not an object of this shape
// (or is larger than kMaxEnvelopeSize) gives no envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "models/edge_status.h"

namespace torvane::mesh {

using MessageType = std::string;
inline constexpr char MessageTypeAttackDetected[] = "attack_detected";
inline constexpr char MessageTypeAttackUpdated[] = "attack_updated";
inline constexpr char MessageTypeAttackEnded[] = "attack_ended";
inline constexpr char MessageTypeStatusUpdate[] = "status_update";
inline constexpr char MessageTypeBaselineSync[] = "baseline_sync";
inline constexpr char MessageTypeReputationSync[] = "reputation_sync";
inline constexpr char MessageTypeMitigationCommand[] = "mitigation_command";

using NodeRole = std::string;
inline constexpr char RoleController[] = "controller";
inline constexpr char RoleSensor[] = "sensor";
inline constexpr char RoleStandalone[] = "standalone";

// Hop limit written on every envelope made here (nobody forwards).
inline constexpr uint8_t kDefaultTTL = 3;
// Envelopes larger than this are dropped unread.
inline constexpr size_t kMaxEnvelopeSize = 256 * 1024;

struct MeshMessage {
  MessageType Type;
  std::string Origin;
  int64_t Timestamp = 0;  // Unix milliseconds
  uint8_t TTL = 0;        // left out of JSON when 0
  base::Json Payload;

  std::string Encode() const;
};

// An envelope of `type` from `origin` made now, with TTL 3.
MeshMessage NewMeshMessage(const MessageType& type, const std::string& origin, base::Json payload,
                           const base::Clock& clock = base::SystemClock::Instance());
std::optional<MeshMessage> DecodeMeshMessage(std::string_view data);

struct MitigationCommandPayload {
  std::string Action;  // "block" or "unblock"
  std::string TargetIP;
  std::string Mode;                    // left out when empty
  std::vector<std::string> SourceIPs;  // left out when empty
  std::string RequestID;

  base::Json ToJson() const;
  // Nothing for a payload that is not an object with text members.
  static std::optional<MitigationCommandPayload> FromJson(const base::Json& j);
};

// Member metadata as the gossip layer carries it (short keys).
struct NodeMeta {
  std::string Name;        // "n"
  NodeRole Role;           // "r"
  std::string Region;      // "rg", left out when empty
  std::string Datacenter;  // "dc", left out when empty
  int64_t APIPort = 0;     // "ap", left out when 0
  bool BGPActive = false;  // "bg", left out when false
  std::string Version;     // "v", left out when empty

  std::string Encode() const;
  static std::optional<NodeMeta> Decode(std::string_view data);
};

// What a node tells the mesh about itself: the edge status record that the
// peer links carry, written without the router counts (the mesh carries no
// routers).
using StatusUpdatePayload = models::EdgeStatusData;
base::Json StatusUpdateToJson(const StatusUpdatePayload& s);

}  // namespace torvane::mesh
