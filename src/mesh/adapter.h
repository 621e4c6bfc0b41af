// Turns this node's attack events into mesh broadcasts. Runs on the
// detection task with the detection engine's lock held: it only builds the
// envelope and queues it; failures are logged and go no further.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "log/logger.h"
#include "models/attack.h"

namespace torvane::mesh {

class Node;

// The payload of "attack_detected", "attack_updated" and "attack_ended".
struct AttackBroadcast {
  std::string AttackID;
  std::string GlobalID;  // left out when empty
  std::string TargetIP;
  std::string Direction;
  std::string AttackType;
  std::string Status;
  uint64_t CurrentPPS = 0;
  uint64_t CurrentBPS = 0;
  uint64_t PeakPPS = 0;
  uint64_t PeakBPS = 0;
  int64_t Sources = 0;
  double Confidence = 0;
  bool Mitigated = false;
  std::string SensorName;
  std::string SensorRegion;
  base::Time DetectedAt;

  base::Json ToJson() const;
  // Nothing when the payload is not an object of this shape.
  static std::optional<AttackBroadcast> FromJson(const base::Json& j);
};

AttackBroadcast AttackToBroadcast(const models::Attack& attack, const std::string& sensor, const std::string& region);

class DetectionAdapter {
 public:
  DetectionAdapter(Node& node, std::string sensorName, std::string region, logging::Logger logger,
                   const base::Clock& clock = base::SystemClock::Instance());

  void BroadcastAttackDetected(const models::Attack& attack);
  void BroadcastAttackUpdated(const models::Attack& attack);
  void BroadcastAttackEnded(const models::Attack& attack);

 private:
  void send(const char* type, AttackBroadcast b, const char* createFailed, const char* broadcastFailed);

  Node& node_;
  std::string sensorName_;
  std::string region_;
  logging::Logger logger_;
  const base::Clock& clock_;
};

}  // namespace torvane::mesh
