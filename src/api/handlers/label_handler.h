// Operators' labels of addresses and prefixes, and the label an address
// resolves to.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class IPLabelStorer;
}

namespace torvane::api::handlers {

class LabelHandler {
 public:
  LabelHandler(logging::Logger logger, storage::IPLabelStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Resolve(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  storage::IPLabelStorer* store_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
