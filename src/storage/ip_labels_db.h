// Names and colours of prefixes (`ip_labels`) and the resolution of an
// address to the label of its most specific prefix.
#pragma once

#include <memory>
#include <shared_mutex>

#include "base/clock.h"
#include "base/mutex.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class IPLabelDBStore final : public IPLabelStorer {
 public:
  // How long a read of the label list serves resolution.
  static constexpr base::Duration kCacheTTL = std::chrono::seconds(30);

  explicit IPLabelDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance()) : db_(db), clock_(clock) {}

  void Save(const models::IPLabel& label) override;
  std::optional<models::IPLabel> Get(const std::string& id) override;
  std::optional<models::IPLabel> GetByPrefix(const std::string& prefix) override;
  std::vector<models::IPLabel> List() override;
  void Delete(const std::string& id) override;
  std::optional<models::IPLabel> ResolveLabel(const std::string& ip) override;
  std::unordered_map<std::string, models::IPLabel> ResolveBatch(const std::vector<std::string>& ips) override;

 private:
  std::optional<models::IPLabel> getWhere(const char* where, const std::string& value);
  // The labels to resolve against: the cache while fresh, else a new read
  // (none at all when that read fails).
  std::shared_ptr<const std::vector<models::IPLabel>> labels() ABSL_LOCKS_EXCLUDED(mu_);
  void dropCache() ABSL_LOCKS_EXCLUDED(mu_);

  Database& db_;
  base::Clock& clock_;
  base::Mutex mu_;
  std::shared_ptr<const std::vector<models::IPLabel>> cache_ ABSL_GUARDED_BY(mu_);  // null or non-empty
  base::SteadyTime cacheTime_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace torvane::storage
