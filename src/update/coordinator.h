// The rolling update's shared state in Redis: the creation lock
// "update:lock", the state "update:state" and one key per edge
// "update:edge:<name>" (all behind the client's key prefix).
//
// A claim and each report are one Lua script each, so edges that claim or
// report at the same moment never lose each other's change: at most
// max_concurrent edges hold a slot, and a report is accepted once, only
// from an edge on update_order that holds its claim key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "log/logger.h"

namespace torvane::redis {
class RedisClient;
}

namespace torvane::update {

struct UpdateState {
  std::string TargetVersion;
  std::string SourceEdge;
  std::string SourceAddr;
  std::string SHA256;
  int64_t BinarySize = 0;
  std::vector<std::string> UpdateOrder;
  int64_t CurrentSlot = 0;
  int64_t MaxConcurrent = 1;
  std::vector<std::string> Completed;
  std::vector<std::string> Failed;
  std::string Status;  // "pending", "in_progress", "completed", "failed"
  int64_t CreatedAt = 0;

  bool Live() const { return Status == "pending" || Status == "in_progress"; }
};

base::Json ToJson(const UpdateState& s);
// Throws "unmarshal update state: ..." for text that is not a state.
UpdateState UpdateStateFromJson(std::string_view text);

class Coordinator {
 public:
  Coordinator(std::string edgeName, redis::RedisClient* redis, const logging::Logger& logger);

  // False (no error) when another edge holds the lock or a live state exists.
  bool CreateUpdateState(UpdateState state);
  // The stored state; none when no state is stored (or it has expired).
  // Throws "get update state: ..." when Redis cannot be read and
  // "unmarshal update state: ..." when the stored text is not a state.
  std::optional<UpdateState> GetUpdateState();
  // True when this edge is within the window and had no claim yet.
  bool ClaimSlot();
  // False when the report was refused (no claim held, not on the order,
  // already reported, or no state).
  bool ReportSuccess();
  bool ReportFailure(const std::string& error);
  // Whether this edge holds a claim it has not reported yet.
  bool HoldsClaim();

 private:
  bool report(const std::string& status, const std::string& error);
  void releaseLock();

  std::string edgeName_;
  redis::RedisClient* redis_;
  logging::Logger logger_;
};

}  // namespace torvane::update
