// Protected prefixes, detection rules and service profiles: their lists,
// polled rows and edit actions.
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class ProtectedStorer;
class RuleStorer;
class ServiceProfileStorer;
}  // namespace torvane::storage

namespace torvane::web {

class ProtectionPages {
 public:
  // A null store leaves its pages out.
  struct Deps {
    storage::ProtectedStorer* protectedStore = nullptr;
    storage::RuleStorer* ruleStore = nullptr;
    storage::ServiceProfileStorer* serviceProfileStore = nullptr;
  };

  ProtectionPages(const PageCore& core, Deps deps) : core_(core), deps_(deps) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Protected(http::Context& c) const;
  void CreateProtected(http::Context& c) const;
  void UpdateProtected(http::Context& c) const;
  void DeleteProtected(http::Context& c) const;
  void HTMXProtected(http::Context& c) const;
  void Rules(http::Context& c) const;
  void CreateRule(http::Context& c) const;
  void UpdateRule(http::Context& c) const;
  void DeleteRule(http::Context& c) const;
  void HTMXRules(http::Context& c) const;
  void Services(http::Context& c) const;
  void CreateService(http::Context& c) const;
  void UpdateService(http::Context& c) const;
  void DeleteService(http::Context& c) const;

 private:
  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
