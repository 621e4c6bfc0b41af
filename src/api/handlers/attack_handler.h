// The stored attacks: filtered lists, the active and pending ones, one by id.
// An active attack that detection still tracks is answered with its live
// figures (the store keeps those of its detection).
#pragma once

#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class AttackStorer;
}
namespace torvane::detection {
class Engine;
}

namespace torvane::api::handlers {

class AttackHandler {
 public:
  AttackHandler(logging::Logger logger, storage::AttackStorer* store, const detection::Engine* detector = nullptr);
  void List(http::Context& c) const;
  void ListActive(http::Context& c) const;
  void Get(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::AttackStorer* store_;
  const detection::Engine* detector_;  // null: the stored figures stand
};

}  // namespace torvane::api::handlers
