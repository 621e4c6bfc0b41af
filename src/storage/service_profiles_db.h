// Service profiles: one per address or prefix, with optional detection
// overrides, source, expiry and the signature that produced it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "models/service_profile.h"
#include "storage/database.h"

namespace torvane::storage {

class ServiceProfileStorer {
 public:
  virtual ~ServiceProfileStorer() = default;
  virtual int64_t Count() = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual std::optional<models::ServiceProfile> Get(const std::string& id) = 0;
  virtual std::optional<models::ServiceProfile> GetByIP(const std::string& ip) = 0;
  virtual std::vector<models::ServiceProfile> List() = 0;
  virtual std::vector<models::ServiceProfile> ListByServiceType(const std::string& serviceType) = 0;
  virtual void Save(const models::ServiceProfile& profile) = 0;
};

class ServiceProfileDBStore final : public ServiceProfileStorer {
 public:
  explicit ServiceProfileDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  int64_t Count() override;
  void Delete(const std::string& id) override;
  std::optional<models::ServiceProfile> Get(const std::string& id) override;
  // The profile whose ip equals the text exactly.
  std::optional<models::ServiceProfile> GetByIP(const std::string& ip) override;
  // Ordered by ip; an unreadable row fails the whole call.
  std::vector<models::ServiceProfile> List() override;
  std::vector<models::ServiceProfile> ListByServiceType(const std::string& serviceType) override;
  // Upsert on ip: a known address keeps its id and created_at and takes
  // every other value from the record, absent overrides and expiry as NULL.
  void Save(const models::ServiceProfile& profile) override;

  // Deletes the profiles whose expiry has passed; the number removed.
  int64_t DeleteExpired();

 private:
  std::vector<models::ServiceProfile> list(const std::string& where, const std::string* arg);

  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
