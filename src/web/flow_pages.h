// Flows (collector and baseline figures, top talkers, top flows) and the IP
// search (one address, a range, the top bar's quick search, one address's
// detail and live rates).
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::ipfix {
class Collector;
class FlowTracker;
}  // namespace torvane::ipfix
namespace torvane::detection {
class Engine;
}
namespace torvane::geoip {
class Tracker;
}
namespace torvane::storage {
class AttackStorer;
class IPLabelStorer;
}  // namespace torvane::storage

namespace torvane::web {

class SharedIPTable;

class FlowPages {
 public:
  // Each may be null; the search pages need the flow tracker.
  struct Deps {
    ipfix::Collector* collector = nullptr;
    detection::Engine* detector = nullptr;
    ipfix::FlowTracker* flowTracker = nullptr;
    storage::IPLabelStorer* ipLabelStore = nullptr;
    storage::AttackStorer* attackStore = nullptr;
    // Where AS numbers and names are looked up (its ASN database).
    const geoip::Tracker* geoTracker = nullptr;
  };

  FlowPages(const PageCore& core, Deps deps, SharedIPTable& ipTable) : core_(core), deps_(deps), ipTable_(ipTable) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Flows(http::Context& c) const;
  void IPSearch(http::Context& c) const;
  void HTMXFlowStats(http::Context& c) const;
  void HTMXTopTalkers(http::Context& c) const;
  void HTMXTopFlows(http::Context& c) const;
  void HTMXIPSearch(http::Context& c) const;
  void HTMXIPDetail(http::Context& c) const;
  void HTMXIPLive(http::Context& c) const;
  void HTMXTopBarIPSearch(http::Context& c) const;

 private:
  // The two answers of an IP search: one address, or the addresses of a
  // range. `w` is the tracker's window in seconds (0 when unknown).
  void searchAddress(http::Context& c, const std::string& q, double w, base::Json& data) const;
  void searchRange(http::Context& c, const std::string& q, double w, base::Json& data) const;
  const PageCore& core_;
  Deps deps_;
  SharedIPTable& ipTable_;
};

}  // namespace torvane::web
