// Per-address bandwidth, with its 95th percentile over the month so far.
#pragma once

#include "base/clock.h"
#include "base/time.h"
#include "http/router.h"

namespace torvane::storage {
class IPBandwidthStorer;
}

namespace torvane::api::handlers {

class BandwidthHandler {
 public:
  BandwidthHandler(storage::IPBandwidthStorer* store, base::Clock& clock);
  void List(http::Context& c) const;
  void ForIP(http::Context& c) const;
  void P95(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  storage::IPBandwidthStorer* store_;
  base::Clock& clock_;
};

using base::StartOfLocalMonth;

}  // namespace torvane::api::handlers
