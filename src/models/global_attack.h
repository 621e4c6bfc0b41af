// The controller's merged view of one target's attack, as reported by
// several sensors over the mesh.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

inline constexpr char GlobalAttackStatusActive[] = "active";
inline constexpr char GlobalAttackStatusEnded[] = "ended";

// One sensor's figures inside a global attack.
struct SensorReport {
  std::string SensorName;
  std::string Region;
  std::string AttackID;  // the sensor's own attack id
  uint64_t CurrentPPS = 0;
  uint64_t CurrentBPS = 0;
  uint64_t PeakPPS = 0;
  uint64_t PeakBPS = 0;
  int64_t Sources = 0;
  double Confidence = 0;
  bool Mitigated = false;
  std::string Status;
  base::Time FirstSeen;
  base::Time LastSeen;

  base::Json ToJson() const;
  static SensorReport FromJson(const base::Json& j);
  friend bool operator==(const SensorReport&, const SensorReport&) = default;
};

struct GlobalAttack {
  std::string ID;
  std::string TargetIP;
  std::string Direction;
  std::string AttackType;
  std::string Status;  // "active" or "ended"
  base::Time FirstDetected;
  base::Time LastUpdated;
  std::optional<base::Time> EndedAt;                  // left out of JSON while absent
  std::map<std::string, SensorReport> SensorReports;  // by sensor name
  uint64_t TotalPPS = 0;
  uint64_t TotalBPS = 0;
  uint64_t PeakTotalPPS = 0;
  uint64_t PeakTotalBPS = 0;
  int64_t SensorCount = 0;

  base::Json ToJson() const;
  static GlobalAttack FromJson(const base::Json& j);
  friend bool operator==(const GlobalAttack&, const GlobalAttack&) = default;
};

void to_json(base::Json& j, const SensorReport& v);
void from_json(const base::Json& j, SensorReport& v);
void to_json(base::Json& j, const GlobalAttack& v);
void from_json(const base::Json& j, GlobalAttack& v);

}  // namespace torvane::models
