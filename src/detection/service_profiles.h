// Service profiles as detection applies them.
//
// ProfileIndex answers which stored profile governs an address: the one
// whose IP text equals the address, else the longest CIDR prefix that
// contains it (of equal lengths the first in the store's order); a plain
// address entry governs only that exact text. The prefixes are parsed once
// when the index is built.
//
// ServiceProfileCache keeps an index of all stored profiles, rebuilt from
// the store every 30 seconds, and resolves the thresholds of an address
// for the detection engine: the global detection settings, replaced by the
// built-in defaults of the profile's service type, replaced in turn by the
// profile's own overrides. Its lookup takes no lock (one atomic load of an
// immutable index) and allocates nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "config/config.h"
#include "detection/companions.h"
#include "log/logger.h"
#include "models/service_profile.h"
#include "netutil/cidr.h"

namespace torvane::storage {
class ServiceProfileStorer;
}

namespace torvane::detection {

class ProfileIndex {
 public:
  explicit ProfileIndex(std::vector<models::ServiceProfile> profiles = {});

  const models::ServiceProfile* Find(const std::string& ip) const;
  size_t Size() const { return profiles_.size(); }

 private:
  struct PrefixEntry {
    netutil::Prefix prefix;
    size_t index;  // into profiles_
  };
  std::vector<models::ServiceProfile> profiles_;
  absl::flat_hash_map<std::string, size_t> exact_;  // the first entry of each text
  std::vector<PrefixEntry> prefixes_;               // longest first, then store order
};

// The live detection settings (read at every lookup).
using DetectionSettings = std::function<std::shared_ptr<const config::DetectionConfig>()>;

class ServiceProfileCache final : public ProfileResolver {
 public:
  static constexpr base::Duration kRefreshInterval = std::chrono::seconds(30);

  // Loads the profiles once before returning; a failed load leaves none.
  ServiceProfileCache(storage::ServiceProfileStorer& store, DetectionSettings settings, logging::Logger logger);
  ~ServiceProfileCache() override;
  ServiceProfileCache(const ServiceProfileCache&) = delete;
  ServiceProfileCache& operator=(const ServiceProfileCache&) = delete;

  void Start();
  void Stop();
  // Reloads the list; on a store error logs "Failed to refresh service
  // profiles" and keeps the previous one.
  void refresh();

  ResolvedProfile GetProfileForIP(const std::string& ip) override;

 private:
  storage::ServiceProfileStorer& store_;
  DetectionSettings settings_;
  logging::Logger logger_;
  const models::ServiceDefaultsTable defaults_;
  std::atomic<std::shared_ptr<const ProfileIndex>> index_;
  std::jthread task_;
};

}  // namespace torvane::detection
