// The auto-profiler: turns the traffic classifier's verdicts into stored
// service profiles.
//
// Every 5 minutes (the first cycle 10 minutes after Start) it records one
// observation per classified address, creates a profile for an address that
// no profile governs, refreshes one that an earlier cycle made, and leaves
// alone an address whose governing profile (exact address, else the
// longest prefix) an operator made (source "manual" or empty). Its profiles
// carry the service type's built-in thresholds and expire profileTTL after
// the last cycle that wrote them.
#pragma once

#include <cstdint>
#include <thread>

#include "base/clock.h"
#include "log/logger.h"
#include "models/service_profile.h"

namespace torvane::storage {
class ServiceProfileStorer;
class TrafficObservationStorer;
}  // namespace torvane::storage

namespace torvane::detection {

class TrafficClassifier;
class ProfileIndex;
struct Classification;

// Sets the profile's four overrides from its service type's built-in
// defaults; a type without defaults leaves the profile as it is.
void applyServiceDefaults(models::ServiceProfile& profile);

struct AutoProfilerCycle {
  int64_t Classified = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t SkippedManual = 0;
  int64_t Expired = 0;
};

class AutoProfiler {
 public:
  static constexpr base::Duration kInterval = std::chrono::minutes(5);
  static constexpr base::Duration kObservationAge = std::chrono::hours(24 * 7);

  // observations may be null: then none are written or cleaned.
  AutoProfiler(const TrafficClassifier& classifier, storage::ServiceProfileStorer& profiles,
               storage::TrafficObservationStorer* observations, logging::Logger logger, base::Duration profileTTL,
               base::Clock& clock = base::SystemClock::Instance());
  ~AutoProfiler();
  AutoProfiler(const AutoProfiler&) = delete;
  AutoProfiler& operator=(const AutoProfiler&) = delete;

  void Start();
  void Stop();

  // One cycle; tests call it directly.
  AutoProfilerCycle runCycle();

 private:
  // The steps of a cycle; each logs and counts its own failures.
  void recordObservation(const Classification& v, base::Time now);
  void profileAddress(const Classification& v, const ProfileIndex& governing, base::Time now, AutoProfilerCycle& c);
  void sweepExpired(AutoProfilerCycle& c);

  const TrafficClassifier& classifier_;
  storage::ServiceProfileStorer& profiles_;
  storage::TrafficObservationStorer* observations_;
  logging::Logger logger_;
  const base::Duration ttl_;
  base::Clock& clock_;
  std::jthread task_;
};

// Lifetime of auto-profiles from the setting in days, clamped to a range
// the time arithmetic can hold.
base::Duration ProfileTTLFromDays(int64_t days);

}  // namespace torvane::detection
