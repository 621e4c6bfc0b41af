// Bandwidth pages (per-address volumes the bandwidth recorder stores every
// five minutes, with the month's 95th percentile) and the classification
// pages (what the traffic classifier made of the watched addresses).
#pragma once

#include "base/json.h"
#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class AttackStorer;
class IPBandwidthStorer;
class TrafficObservationStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class TrafficClassifier;
}

namespace torvane::web {

class ServiceSummaries;

class BandwidthPages {
 public:
  // A null bandwidth store or classifier leaves its pages out.
  struct Deps {
    storage::IPBandwidthStorer* ipBandwidthStore = nullptr;
    storage::AttackStorer* attackStore = nullptr;
    detection::TrafficClassifier* trafficClassifier = nullptr;
    storage::TrafficObservationStorer* obsStore = nullptr;
  };

  BandwidthPages(const PageCore& core, Deps deps, const ServiceSummaries& summaries)
      : core_(core), deps_(deps), summaries_(summaries) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Bandwidth(http::Context& c) const;
  void BandwidthDetail(http::Context& c) const;
  void Classifications(http::Context& c) const;
  void HTMXClassifications(http::Context& c) const;
  void HTMXServiceDistribution(http::Context& c) const;

 private:
  base::Json classificationData() const;

  const PageCore& core_;
  Deps deps_;
  const ServiceSummaries& summaries_;
};

}  // namespace torvane::web
