// The attack list (with its polled rows), one attack's detail with the
// mitigate, block-sources and dismiss actions, and the controller's global
// attacks.
#pragma once

#include <string>

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class AttackStorer;
class ProtectedStorer;
}  // namespace torvane::storage
namespace torvane::mitigation {
class Engine;
}
namespace torvane::detection {
class Engine;
}
namespace torvane::mesh {
class AttackCorrelator;
}

namespace torvane::web {

class AttackPages {
 public:
  // attackStore is required; the others may be null.
  struct Deps {
    storage::AttackStorer* attackStore = nullptr;
    storage::ProtectedStorer* protectedStore = nullptr;
    mitigation::Engine* mitigator = nullptr;
    detection::Engine* detector = nullptr;
    mesh::AttackCorrelator* attackCorrelator = nullptr;
  };

  AttackPages(const PageCore& core, Deps deps) : core_(core), deps_(deps) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Attacks(http::Context& c) const;
  void AttackDetail(http::Context& c) const;
  void MitigateAttack(http::Context& c) const;
  void DismissAttack(http::Context& c) const;
  void BlockSources(http::Context& c) const;
  void HTMXAttacks(http::Context& c) const;
  void GlobalAttacks(http::Context& c) const;

 private:
  // The redirect of an attack action: the attack's page with the message.
  void attackAnswer(http::Context& c, const std::string& attackID, const std::string& query) const;

  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
