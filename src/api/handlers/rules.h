// Handler families for operators' detection inputs and the announced
// FlowSpec rules: traffic rules, per-address service profiles (with the
// built-in service defaults) and scrub rules.
//
// The handlers only store and read. Detection picks rule and profile edits
// up through its own 30-second refreshes; nothing is pushed from here.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::models {
struct ServiceProfile;
}
namespace torvane::storage {
class RuleStorer;
class ServiceProfileStorer;
class ScrubRuleStorer;
}  // namespace torvane::storage

namespace torvane::api::handlers {

class RuleHandler {
 public:
  RuleHandler(logging::Logger logger, storage::RuleStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::RuleStorer* store_;
  base::Clock& clock_;
};

class ServiceHandler {
 public:
  ServiceHandler(logging::Logger logger, storage::ServiceProfileStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Defaults(http::Context& c) const;
  void Resolve(http::Context& c) const;

 private:
  // Throws when the profile cannot move to its new address.
  void moveProfile(const models::ServiceProfile& old, const models::ServiceProfile& next) const;

  logging::Logger logger_;
  storage::ServiceProfileStorer* store_;
  base::Clock& clock_;
};

class ScrubHandler {
 public:
  ScrubHandler(logging::Logger logger, storage::ScrubRuleStorer* store);
  void ListActive(http::Context& c) const;
  void ListByAttack(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::ScrubRuleStorer* store_;
};

}  // namespace torvane::api::handlers
