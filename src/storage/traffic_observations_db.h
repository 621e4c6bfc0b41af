// The auto-profiler's dated classifications of addresses.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "models/service_profile.h"
#include "storage/database.h"

namespace torvane::storage {

class TrafficObservationStorer {
 public:
  virtual ~TrafficObservationStorer() = default;
  virtual void Cleanup(base::Duration age) = 0;
  virtual std::vector<models::TrafficObservation> ListByIP(const std::string& ip, int limit) = 0;
  virtual std::vector<models::TrafficObservation> ListRecent(int limit) = 0;
  virtual void Save(const models::TrafficObservation& obs) = 0;
};

class TrafficObservationDBStore final : public TrafficObservationStorer {
 public:
  explicit TrafficObservationDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  // Deletes the observations older than now - age.
  void Cleanup(base::Duration age) override;
  // Newest first, at most limit rows (0: none, negative: all); an unreadable
  // row fails the whole call.
  std::vector<models::TrafficObservation> ListByIP(const std::string& ip, int limit) override;
  std::vector<models::TrafficObservation> ListRecent(int limit) override;
  // INSERT OR REPLACE: one observation per address and second.
  void Save(const models::TrafficObservation& obs) override;

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
