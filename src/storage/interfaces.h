// What the rest of the system sees of the incident, address and account
// stores.
//
// Every operation runs on the shared Database and throws the database's
// DBError unchanged when a statement fails. A lookup of one record that finds
// nothing returns std::nullopt. Lists are fresh copies owned by the caller;
// "none found" is an empty vector.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "models/attack.h"
#include "models/global_attack.h"
#include "models/mitigation.h"
#include "models/protection.h"
#include "models/user.h"
#include "models/webhook.h"

namespace torvane::storage {

class AttackStorer {
 public:
  virtual ~AttackStorer() = default;
  // Inserts the attack; an id that exists fails with the key error.
  virtual void Save(const models::Attack& attack) = 0;
  virtual std::optional<models::Attack> Get(const std::string& id) = 0;
  // By id, every column but id and detected_at; an unknown id is no error.
  virtual void Update(const models::Attack& attack) = 0;
  // Each non-empty text filters by equality, a non-zero since keeps attacks
  // detected at or after it; newest detected first; limit > 0 caps the rows.
  // Unreadable rows are skipped.
  virtual std::vector<models::Attack> List(const std::string& status, const std::string& targetIP,
                                           const std::string& direction, base::Time since, int limit) = 0;
  // Every attack, whatever its status.
  virtual std::vector<models::Attack> ListActive() = 0;
  // Attacks whose status is "pending" or "active".
  virtual int64_t CountActive() = 0;
  virtual void Delete(const std::string& id) = 0;
};

class MitigationStorer {
 public:
  virtual ~MitigationStorer() = default;
  // Upsert by id; an existing row keeps its created_at.
  virtual void SaveActive(const models::MitigationAction& m) = 0;
  // The row with that id while its status is "active".
  virtual std::optional<models::MitigationAction> GetActive(const std::string& id) = 0;
  virtual std::vector<models::MitigationAction> GetActiveByTargetIP(const std::string& targetIP) = 0;
  virtual std::vector<models::MitigationAction> GetActiveByAttackID(const std::string& attackID) = 0;
  // Active rows, newest created first.
  virtual std::vector<models::MitigationAction> ListActive() = 0;
  virtual void DeleteActive(const std::string& id) = 0;
  // Status "removed", RemovedAt now, then SaveActive. The caller's record is
  // left as it was.
  virtual void MoveToHistory(const models::MitigationAction& m) = 0;
  // Rows of any status with start <= created_at <= end, newest first; a
  // limit of 0 gives no rows, a negative one all.
  virtual std::vector<models::MitigationAction> GetHistory(base::Time start, base::Time end, int limit) = 0;
  virtual int64_t CountActive() = 0;
  // Active rows whose expiry is set and has passed.
  virtual std::vector<models::MitigationAction> GetExpired() = 0;
  virtual void UpdateStatus(const std::string& id, const std::string& status) = 0;
  // Deletes rows that are not active and were created longer ago than age.
  virtual void CleanupOldHistory(base::Duration age) = 0;
};

class ScrubRuleStorer {
 public:
  virtual ~ScrubRuleStorer() = default;
  // Inserts; an existing id fails.
  virtual void Save(const models::ScrubRule& rule) = 0;
  // By id, every column but id and created_at.
  virtual void Update(const models::ScrubRule& rule) = 0;
  virtual std::vector<models::ScrubRule> ListActive() = 0;
  virtual std::vector<models::ScrubRule> ListByAttack(const std::string& attackID) = 0;
  virtual std::vector<models::ScrubRule> ListByTarget(const std::string& targetIP) = 0;
  // Active rules whose expiry has passed, earliest expiry first.
  virtual std::vector<models::ScrubRule> GetExpired() = 0;
  virtual void Delete(const std::string& id) = 0;
};

// What the controller's attack correlator needs of the global-attack store.
class GlobalAttackStorer {
 public:
  virtual ~GlobalAttackStorer() = default;
  // Inserts the row of the attack's id, or updates the changing members of
  // an existing one.
  virtual void SaveGlobalAttack(const models::GlobalAttack& attack) = 0;
};

class ProtectedStorer {
 public:
  virtual ~ProtectedStorer() = default;
  virtual void Save(const models::ProtectedPrefix& p) = 0;
  virtual std::optional<models::ProtectedPrefix> Get(const std::string& id) = 0;
  // An exact stored prefix, then the text plus "/32", then for an address
  // the most specific stored prefix that contains it.
  virtual std::optional<models::ProtectedPrefix> GetByIP(const std::string& ipOrPrefix) = 0;
  virtual std::vector<models::ProtectedPrefix> List() = 0;
  virtual std::vector<models::ProtectedPrefix> ListByCustomer(const std::string& customerID) = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual bool Exists(const std::string& id) = 0;
  virtual int64_t Count() = 0;
  // The mode of GetByIP's record, "none" when there is none. Never throws:
  // a failed lookup answers "none" (an unprotected address) and, when error
  // is given, leaves the failure's text there (empty on success).
  virtual std::string GetProtectionMode(const std::string& ip, std::string* error = nullptr) = 0;
  // Mode "standard" or "scrub"; false on a failed lookup, as above.
  virtual bool IsProtected(const std::string& ip, std::string* error = nullptr) = 0;
};

class NetworkPrefixStorer {
 public:
  virtual ~NetworkPrefixStorer() = default;
  virtual void Save(const models::NetworkPrefix& p) = 0;
  virtual std::optional<models::NetworkPrefix> Get(const std::string& id) = 0;
  virtual std::optional<models::NetworkPrefix> GetByPrefix(const std::string& prefix) = 0;
  virtual std::vector<models::NetworkPrefix> List() = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual int64_t Count() = 0;
  // False, without a query, when the text is not an address.
  virtual bool ContainsIP(const std::string& ip) = 0;
};

class WhitelistStorer {
 public:
  virtual ~WhitelistStorer() = default;
  // Replaces every row with the same id or the same prefix.
  virtual void Save(const models::WhitelistEntry& e) = 0;
  virtual std::optional<models::WhitelistEntry> Get(const std::string& id) = 0;
  virtual std::vector<models::WhitelistEntry> List() = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual bool Contains(const std::string& ip) = 0;
};

class IPLabelStorer {
 public:
  virtual ~IPLabelStorer() = default;
  virtual void Save(const models::IPLabel& label) = 0;
  virtual std::optional<models::IPLabel> Get(const std::string& id) = 0;
  virtual std::optional<models::IPLabel> GetByPrefix(const std::string& prefix) = 0;
  // Ordered by name.
  virtual std::vector<models::IPLabel> List() = 0;
  virtual void Delete(const std::string& id) = 0;
  // The label of the longest prefix that contains the address; never throws.
  virtual std::optional<models::IPLabel> ResolveLabel(const std::string& ip) = 0;
  // One entry per address that has a label; never throws.
  virtual std::unordered_map<std::string, models::IPLabel> ResolveBatch(const std::vector<std::string>& ips) = 0;
};

class UserStorer {
 public:
  virtual ~UserStorer() = default;
  virtual void Save(const models::User& user) = 0;
  virtual std::optional<models::User> Get(const std::string& id) = 0;
  virtual std::optional<models::User> GetByUsername(const std::string& username) = 0;
  virtual std::vector<models::User> List() = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual bool Exists(const std::string& id) = 0;
  virtual bool UsernameExists(const std::string& username) = 0;
  virtual int64_t Count() = 0;
  // The user when the name is stored, the account active and the password
  // matches; none otherwise, with no hint which of the three failed.
  virtual std::optional<models::User> ValidateCredentials(const std::string& username, const std::string& password) = 0;
  virtual void UpdatePassword(const std::string& id, const std::string& newPassword) = 0;
  virtual void UpdateLastLogin(const std::string& id) = 0;
  // Ends every console session of the user made so far (raises its
  // SessionEpoch); a password change does so too.
  virtual void EndSessions(const std::string& id) = 0;
  // Creates the admin account unless the name exists already (then none).
  virtual std::optional<models::User> CreateDefaultAdmin(const std::string& username, const std::string& password) = 0;
  virtual models::User ResetAdminPassword(const std::string& username, const std::string& password) = 0;
};

// Whether the node's first-run setup was completed. The mark is kept for
// good: nothing clears it.
class SetupStateStorer {
 public:
  virtual ~SetupStateStorer() = default;
  virtual bool IsSetupComplete() = 0;
  // Marks the setup complete; a second mark keeps the first time.
  virtual void MarkSetupComplete(base::Time at) = 0;
};

class WebhookStorer {
 public:
  virtual ~WebhookStorer() = default;
  // Inserts; an existing id fails.
  virtual void Save(const models::Webhook& w) = 0;
  virtual std::optional<models::Webhook> Get(const std::string& id) = 0;
  // URL, secret, events, enabled and updated_at of the row with that id.
  virtual void Update(const models::Webhook& w) = 0;
  virtual std::vector<models::Webhook> List() = 0;
  // Deletes the webhook; its deliveries stay.
  virtual void Delete(const std::string& id) = 0;
  virtual void SaveDelivery(const models::WebhookDelivery& d) = 0;
  // Adds one delivery and one success or failure in a single statement.
  virtual void IncrementCounters(const std::string& id, bool success) = 0;
};

}  // namespace torvane::storage
