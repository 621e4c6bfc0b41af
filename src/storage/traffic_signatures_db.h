// Stored service signatures, one per name.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "models/service_profile.h"
#include "storage/database.h"

namespace torvane::storage {

class TrafficSignatureStorer {
 public:
  virtual ~TrafficSignatureStorer() = default;
  virtual void Delete(const std::string& id) = 0;
  virtual void IncrementMatchCount(const std::string& id) = 0;
  virtual std::vector<models::TrafficSignatureRecord> List() = 0;
  virtual void Save(const models::TrafficSignatureRecord& sig) = 0;
};

class TrafficSignatureDBStore final : public TrafficSignatureStorer {
 public:
  explicit TrafficSignatureDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  void Delete(const std::string& id) override;
  // Adds one match and stamps updated_at; an unknown id is no error.
  void IncrementMatchCount(const std::string& id) override;
  // Ordered by name; an unreadable row fails the whole call.
  std::vector<models::TrafficSignatureRecord> List() override;
  // Upsert on name: a known name keeps its id, match_count and created_at.
  void Save(const models::TrafficSignatureRecord& sig) override;

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
