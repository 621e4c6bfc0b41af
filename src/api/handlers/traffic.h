// Handler families for what the node knows about its own traffic and single
// addresses: the collector's counters, detection's baselines, the traffic
// map, top talkers, one-address summaries, operators' address labels, the
// stored per-address history, bandwidth with its 95th percentile, and the
// stored hit counts of operators' rules.
//
// Live components hand out copies (the trackers select their top N under
// their own locks); JSON is built from those copies with no lock held.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class IPLabelStorer;
class IPTrafficHistoryStore;
class IPBandwidthStorer;
class RuleHitStatsStorer;
}  // namespace torvane::storage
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

namespace torvane::api::handlers {

// The entries of each list of "/flows/top".
inline constexpr int kTopFlowsN = 25;

class LiveStatsHandler {
 public:
  using Snapshot = std::function<std::shared_ptr<const config::Config>()>;
  // Every collaborator may be null; the server registers only the routes
  // whose collaborator it has.
  LiveStatsHandler(Snapshot config, ipfix::Collector* collector, detection::Engine* detector,
                   geoip::Tracker* geo, ipfix::FlowTracker* flows, storage::IPLabelStorer* labels);
  void FlowStats(http::Context& c) const;
  void DetectionStatus(http::Context& c) const;
  void GeoTraffic(http::Context& c) const;
  void TopFlows(http::Context& c) const;
  void IPSummary(http::Context& c) const;

 private:
  Snapshot config_;
  ipfix::Collector* collector_;
  detection::Engine* detector_;
  geoip::Tracker* geo_;
  ipfix::FlowTracker* flows_;
  storage::IPLabelStorer* labels_;
};

class LabelHandler {
 public:
  LabelHandler(logging::Logger logger, storage::IPLabelStorer* store, base::Clock& clock);
  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Resolve(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::IPLabelStorer* store_;
  base::Clock& clock_;
};

class HistoryHandler {
 public:
  HistoryHandler(storage::IPTrafficHistoryStore* store, base::Clock& clock);
  void History(http::Context& c) const;
  void Top(http::Context& c) const;

 private:
  storage::IPTrafficHistoryStore* store_;
  base::Clock& clock_;
};

class BandwidthHandler {
 public:
  BandwidthHandler(storage::IPBandwidthStorer* store, base::Clock& clock);
  void List(http::Context& c) const;
  void ForIP(http::Context& c) const;
  void P95(http::Context& c) const;

 private:
  storage::IPBandwidthStorer* store_;
  base::Clock& clock_;
};

class RuleStatsHandler {
 public:
  RuleStatsHandler(storage::RuleHitStatsStorer* store, base::Clock& clock);
  void ForRule(http::Context& c) const;

 private:
  storage::RuleHitStatsStorer* store_;
  base::Clock& clock_;
};

// The first day of t's month at 00:00 in the node's local time zone.
base::Time StartOfLocalMonth(base::Time t);

}  // namespace torvane::api::handlers
