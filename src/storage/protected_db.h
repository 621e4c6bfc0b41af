// Protected customer prefixes in `protected_ips`, with the lookup that tells
// which prefix and protection mode apply to an address.
#pragma once

#include <functional>
#include <shared_mutex>
#include <utility>

#include "base/mutex.h"
#include "netutil/cidr.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class ProtectedDBStore final : public ProtectedStorer {
 public:
  explicit ProtectedDBStore(Database& db) : db_(db) {}

  // Called after every successful Save and Delete, on the caller's task and
  // outside the store's locks (it may read the store), so that tables built
  // from the stored prefixes follow every writer. Must not throw. Set once,
  // before the store is shared between tasks.
  void SetChangeListener(std::function<void()> listener) { onChange_ = std::move(listener); }

  void Save(const models::ProtectedPrefix& p) override;
  std::optional<models::ProtectedPrefix> Get(const std::string& id) override;
  // Exact stored text, then the text with "/32", then (for an address) the
  // longest stored prefix containing it; among equally long ones the first
  // in prefix text order.
  std::optional<models::ProtectedPrefix> GetByIP(const std::string& ipOrPrefix) override;
  std::vector<models::ProtectedPrefix> List() override;
  std::vector<models::ProtectedPrefix> ListByCustomer(const std::string& customerID) override;
  void Delete(const std::string& id) override;
  bool Exists(const std::string& id) override;
  int64_t Count() override;
  std::string GetProtectionMode(const std::string& ip, std::string* error = nullptr) override;
  bool IsProtected(const std::string& ip, std::string* error = nullptr) override;

 private:
  using CacheEntry = std::pair<netutil::Prefix, models::ProtectedPrefix>;

  std::optional<models::ProtectedPrefix> getWhere(const char* where, const std::string& value);
  std::optional<models::ProtectedPrefix> longestContaining(const netutil::Addr& addr)
      ABSL_LOCKS_EXCLUDED(prefixCacheMu_);
  void dropCache() ABSL_LOCKS_EXCLUDED(prefixCacheMu_);

  Database& db_;
  std::function<void()> onChange_;
  // The parsed stored prefixes in prefix text order; built on first need,
  // dropped by every successful Save and Delete.
  base::Mutex prefixCacheMu_;
  std::vector<CacheEntry> prefixCache_ ABSL_GUARDED_BY(prefixCacheMu_);
  bool cacheLoaded_ ABSL_GUARDED_BY(prefixCacheMu_) = false;
};

}  // namespace torvane::storage
