// The records this edge keeps in Redis and the orders it reads from it.
//
// Names are given before the client's key prefix: the hash "peers" (field:
// the edge name, value: PeerInfo), the string "status:<edge>" (EdgeStatus,
// with an expiry), the hashes "blocks" and "protection" that an outside
// system fills, and the channel "commands" (Command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace torvane::redis {

inline constexpr std::string_view kPeersHash = "peers";
inline constexpr std::string_view kStatusKeyPrefix = "status:";
inline constexpr std::string_view kBlocksHash = "blocks";
inline constexpr std::string_view kProtectionHash = "protection";
inline constexpr std::string_view kCommandsChannel = "commands";

// What Redis holds must not size the node's memory. A registry entry (its
// field name or value) longer than kMaxRegistryEntryBytes is skipped and
// counted, checked on the server before it is read; a registry read takes
// at most kMaxRegistryEntries entries and kMaxRegistryBytes in all. A
// command longer than kMaxCommandBytes is skipped and counted as it streams
// past. Commands waiting for the handler are bounded in count and bytes;
// past either the oldest gives way. Any other reply is bounded by
// kMaxReplyBytes (the command fails).
inline constexpr size_t kMaxRegistryEntryBytes = 4 * 1024;
inline constexpr size_t kMaxRegistryEntries = 16 * 1024;
inline constexpr size_t kMaxRegistryBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxCommandBytes = 8 * 1024;
inline constexpr size_t kMaxQueuedCommands = 10000;
inline constexpr size_t kMaxQueuedCommandBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxReplyBytes = 32 * 1024 * 1024;

// Where other edges reach this edge.
struct PeerInfo {
  std::string Host;
  int64_t Port = 0;
  std::string Region;
  int64_t LastSeen = 0;  // Unix seconds
};
base::Json ToJson(const PeerInfo& p);
// nullopt when the text is not a PeerInfo object.
std::optional<PeerInfo> PeerInfoFromJson(std::string_view text);

// The short-lived status record of an edge.
struct EdgeStatus {
  std::string Name;
  std::string Region;
  bool Online = true;
  int64_t ActiveBlocks = 0;
  bool RouterConnected = false;
  int64_t Uptime = 0;  // whole seconds
  std::string Version;
  int64_t LastSeen = 0;  // Unix seconds
};
base::Json ToJson(const EdgeStatus& s);

// One order on the "commands" channel.
struct Command {
  std::string Action;
  std::string TargetIP;
  std::string Mode;
  std::vector<std::string> SourceIPs;
  std::string RequestID;
  int64_t Timestamp = 0;  // Unix seconds; not read
};

// Decodes a command: a JSON object whose missing or null members stay
// empty and whose unknown members are ignored. Throws base::Error when the
// text is not JSON, not an object, or a known member has the wrong type.
Command ParseCommand(std::string_view payload);

// The host part of a public address: the host of host:port (an IPv6 host
// without its brackets), otherwise the whole value.
std::string PublicHost(std::string_view publicAddr);

// Outside text as it may appear in a log line: at most `max` bytes, and a
// note of the full length when it was cut.
inline constexpr size_t kMaxLoggedText = 256;
std::string LogText(std::string_view text, size_t max = kMaxLoggedText);

}  // namespace torvane::redis
